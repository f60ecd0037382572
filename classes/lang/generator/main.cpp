// Checks the translation tables and writes the C++ source that compiles them into quorvex_lang.
//
//   quorvex_lang_generator TABLES_DIR OUTPUT.cpp   check every TABLES_DIR/<code>.tsv against
//                                                  en.tsv and write the source; a key a language
//                                                  lacks is a warning (the English text serves)
//   quorvex_lang_generator --strict TABLES_DIR     only check, and a missing key is an error too:
//                                                  the shipped languages must be complete
//
// Either fails (status 1, nothing written) on a malformed line, a key en.tsv does not have, or a
// text whose %N placeholders differ from the English text's.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tables.h"

namespace {

namespace fs = std::filesystem;

int usage() {
  std::fprintf(stderr,
               "usage: quorvex_lang_generator TABLES_DIR OUTPUT.cpp\n"
               "       quorvex_lang_generator --strict TABLES_DIR\n");
  return 2;
}

bool readFile(const fs::path& path, std::string& contents) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  contents = bytes.str();
  return static_cast<bool>(file);
}

// Writes beside the output and renames, so an interrupted build leaves no half-written source.
bool writeFile(const fs::path& path, const std::string& contents) {
  const fs::path partial = path.string() + ".partial";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file << contents;
    if (!file.flush()) return false;
  }
  std::error_code error;
  fs::rename(partial, path, error);
  return !error;
}

std::vector<langtables::Table> readTables(const fs::path& folder, langtables::Findings& findings) {
  std::vector<fs::path> paths;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".tsv") paths.push_back(entry.path());
  }
  if (error) findings.errors.push_back(folder.string() + ": " + error.message());
  std::sort(paths.begin(), paths.end());
  std::vector<langtables::Table> tables;
  for (const fs::path& path : paths) {
    const std::string language = path.stem().string();
    std::string contents;
    if (!langtables::isLanguageCode(language)) {
      findings.errors.push_back(path.filename().string() + ": the name is not a language code (de, pt_BR)");
    } else if (!readFile(path, contents)) {
      findings.errors.push_back(path.string() + ": cannot be read");
    } else {
      tables.push_back(langtables::parse(language, contents, findings));
    }
  }
  return tables;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const bool strict = !arguments.empty() && arguments[0] == "--strict";
  if (strict ? arguments.size() != 2 : arguments.size() != 2 || arguments[0].starts_with("--")) return usage();
  const fs::path folder = strict ? arguments[1] : arguments[0];

  langtables::Findings findings;
  const std::vector<langtables::Table> tables = readTables(folder, findings);
  langtables::check(tables, strict, findings);
  for (const std::string& warning : findings.warnings) {
    std::fprintf(stderr, "quorvex_lang_generator: warning: %s\n", warning.c_str());
  }
  for (const std::string& error : findings.errors) {
    std::fprintf(stderr, "quorvex_lang_generator: error: %s\n", error.c_str());
  }
  if (!findings.errors.empty()) {
    std::fprintf(stderr, "quorvex_lang_generator: %zu error(s) in %s\n", findings.errors.size(), folder.c_str());
    return 1;
  }
  if (strict) {
    std::printf("%zu tables complete, every key of en.tsv in each with the English placeholders\n", tables.size());
    return 0;
  }
  if (!writeFile(arguments[1], langtables::source(tables))) {
    std::fprintf(stderr, "quorvex_lang_generator: cannot write %s\n", arguments[1].c_str());
    return 1;
  }
  return 0;
}

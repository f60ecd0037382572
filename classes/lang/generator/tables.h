// The translation tables of resources/translations as the build reads them: parsed, checked
// against the English table, and written out as the C++ source that compiles them into
// quorvex_lang. Plain C++, for the generator and its tests.
#pragma once

#include <string>
#include <vector>

namespace langtables {

struct Row {
  std::string key;   // as written, a plural row with its "[category]"
  std::string text;  // UTF-8, \n and \t turned into the characters
  int line = 0;
};

struct Table {
  std::string language;  // the file's name without .tsv: "de", "pt_BR"
  std::vector<Row> rows;
};

struct Findings {
  std::vector<std::string> errors;    // each fails the build
  std::vector<std::string> warnings;  // a key of en.tsv a language lacks: the English text serves
};

// The rows of one table file's contents. A malformed line (not key, one tab, text; a key that
// is not a name, a plural category not known, a key twice, an empty text, bytes that are not
// UTF-8) is an error named "<language>.tsv:<line>: ...".
Table parse(const std::string& language, const std::string& contents, Findings& findings);

// Checks the tables (English among them) against English: a key English lacks, a plural row of
// a category the language does not have, and a text whose %N placeholders differ from the
// English text's are errors; a key of English missing from a language is a warning, or with
// strict an error. English's own plural rows must give every category of English.
void check(const std::vector<Table>& tables, bool strict, Findings& findings);

// The C++ source of lang::builtInTables() over the tables, each sorted by key, by language code.
std::string source(std::vector<Table> tables);

// Whether the name can be a table's language code ("de", "pt_BR").
bool isLanguageCode(const std::string& name);

}  // namespace langtables

#include "tables.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "plural.h"

namespace langtables {
namespace {

using lang::Plural;

// A key split into its name and, for a plural row, its category.
struct Key {
  std::string name;
  std::optional<Plural> category;
};

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

std::optional<Key> parseKey(std::string_view written) {
  Key key;
  std::string_view name = written;
  if (const auto open = written.find('['); open != std::string_view::npos) {
    if (written.back() != ']') return std::nullopt;
    key.category = lang::pluralFromName(written.substr(open + 1, written.size() - open - 2));
    if (!key.category) return std::nullopt;
    name = written.substr(0, open);
  }
  if (name.empty() || name.front() == '.' || name.back() == '.') return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), isNameCharacter)) return std::nullopt;
  key.name = std::string(name);
  return key;
}

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isUtf8(std::string_view bytes) {
  std::size_t index = 0;
  while (index < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[index]);
    int following = 0;
    unsigned int low = 0x80, high = 0xBF;  // the range of the byte after the lead
    if (lead < 0x80) {
      ++index;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      following = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      following = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      following = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (index + following >= bytes.size()) return false;
    for (int step = 1; step <= following; ++step) {
      const auto next = static_cast<unsigned char>(bytes[index + step]);
      if (next < (step == 1 ? low : 0x80) || next > (step == 1 ? high : 0xBF)) return false;
    }
    index += following + 1;
  }
  return true;
}

// The text with \n and \t turned into a line break and a tab; any other backslash stays.
std::string unescaped(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] == '\\' && index + 1 < text.size() && (text[index + 1] == 'n' || text[index + 1] == 't')) {
      result += text[index + 1] == 'n' ? '\n' : '\t';
      ++index;
    } else {
      result += text[index];
    }
  }
  return result;
}

// The placeholders QString::arg fills (%1 to %99, %L1 for a localised number), as written and
// sorted, so two texts compare equal when they hold the same ones the same number of times.
std::vector<std::string> placeholdersOf(std::string_view text) {
  std::vector<std::string> found;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] != '%') continue;
    std::size_t end = index + 1;
    if (end < text.size() && text[end] == 'L') ++end;
    const std::size_t digits = end;
    while (end < text.size() && end - digits < 2 && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == digits || text[digits] == '0') continue;
    found.emplace_back(text.substr(index, end - index));
    index = end - 1;
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string joined(const std::vector<std::string>& words) {
  if (words.empty()) return "none";
  std::string result;
  for (const std::string& word : words) result += (result.empty() ? "" : " ") + word;
  return result;
}

std::string bracketed(Plural category) { return "[" + std::string(lang::pluralName(category)) + "]"; }

std::string where(const std::string& language, int line) { return language + ".tsv:" + std::to_string(line) + ": "; }

// The categories a plural key's rows take in a language: the ordinal key's by the ordinal rule.
std::vector<Plural> categoriesOf(const std::string& language, const std::string& name) {
  return name == lang::kOrdinalKey ? lang::ordinalCategories(language) : lang::cardinalCategories(language);
}

// French, Spanish, Italian and Portuguese many takes only round millions, which no count here
// reaches: a table may leave it out and its [other] row serves.
bool mayBeLeftOut(const std::string& language, const std::string& name, Plural category) {
  if (name == lang::kOrdinalKey || category != Plural::Many) return false;
  const std::string base = language.substr(0, language.find('_'));
  return base == "fr" || base == "es" || base == "it" || base == "pt";
}

bool contains(const std::vector<Plural>& categories, Plural category) {
  return std::find(categories.begin(), categories.end(), category) != categories.end();
}

// English as the reference: its plain rows by key, its plural rows by name and category.
struct English {
  std::map<std::string, const Row*> plain;
  std::map<std::string, std::map<Plural, const Row*>> plural;

  // The English row a translated row is held against: the same key, else its [other] form.
  const Row* referenceFor(const Key& key) const {
    if (!key.category) {
      const auto found = plain.find(key.name);
      return found != plain.end() ? found->second : nullptr;
    }
    const auto forms = plural.find(key.name);
    if (forms == plural.end()) return nullptr;
    for (const Plural category : {*key.category, Plural::Other}) {
      if (const auto form = forms->second.find(category); form != forms->second.end()) return form->second;
    }
    return nullptr;
  }
};

English englishOf(const Table& table, Findings& findings) {
  English english;
  for (const Row& row : table.rows) {
    const Key key = *parseKey(row.key);
    if (key.category) {
      english.plural[key.name][*key.category] = &row;
    } else {
      english.plain[key.name] = &row;
    }
  }
  for (const auto& [name, forms] : english.plural) {
    if (english.plain.count(name)) findings.errors.push_back("en.tsv: " + name + " is both a plain and a plural key");
    const std::vector<Plural> categories = categoriesOf("en", name);
    for (const auto& [category, row] : forms) {
      if (!contains(categories, category)) {
        findings.errors.push_back(where("en", row->line) + bracketed(category) + " is not a category of en");
      }
    }
    for (const Plural category : categories) {
      if (!forms.count(category)) findings.errors.push_back("en.tsv: " + name + bracketed(category) + " is missing");
    }
  }
  return english;
}

void checkRow(const Table& table, const Row& row, const English& english, Findings& findings) {
  const Key key = *parseKey(row.key);
  const Row* reference = english.referenceFor(key);
  if (reference == nullptr) {
    findings.errors.push_back(where(table.language, row.line) + row.key + " is not a key of en.tsv");
    return;
  }
  if (key.category && !contains(categoriesOf(table.language, key.name), *key.category)) {
    findings.errors.push_back(where(table.language, row.line) + row.key + ": " + bracketed(*key.category) +
                              " is not a plural category of " + table.language);
    return;
  }
  const auto own = placeholdersOf(row.text);
  const auto expected = placeholdersOf(reference->text);
  if (own != expected) {
    findings.errors.push_back(where(table.language, row.line) + row.key + " has the placeholders " + joined(own) +
                              ", English has " + joined(expected));
  }
}

void checkMissing(const Table& table, const English& english, bool strict, Findings& findings) {
  std::set<std::string> present;
  for (const Row& row : table.rows) present.insert(row.key);
  auto report = [&](const std::string& key, const char* serves) {
    const std::string message = table.language + ".tsv: " + key + " is missing" +
                                (strict ? std::string() : std::string(" (") + serves + " serves)");
    (strict ? findings.errors : findings.warnings).push_back(message);
  };
  for (const auto& [name, row] : english.plain) {
    if (!present.count(name)) report(name, "the English text");
  }
  for (const auto& [name, forms] : english.plural) {
    const bool hasOther = present.count(name + bracketed(Plural::Other)) > 0;
    for (const Plural category : categoriesOf(table.language, name)) {
      const std::string key = name + bracketed(category);
      if (present.count(key) || mayBeLeftOut(table.language, name, category)) continue;
      report(key, hasOther && category != Plural::Other ? "its [other] row" : "the English text");
    }
  }
}

// The text as a C++ string literal: printable ASCII as it is, every other byte as a three-digit
// octal escape (which cannot run on into a following digit), so the source is plain ASCII.
std::string cLiteral(std::string_view text) {
  static const char kOctal[] = "01234567";
  std::string literal = "\"";
  for (const char byte : text) {
    const auto code = static_cast<unsigned char>(byte);
    if (code >= 0x20 && code < 0x7F && byte != '"' && byte != '\\' && byte != '?') {
      literal += byte;
    } else {
      literal += {'\\', kOctal[code >> 6], kOctal[(code >> 3) & 7], kOctal[code & 7]};
    }
  }
  return literal + '"';
}

}  // namespace

bool isLanguageCode(const std::string& name) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const std::size_t split = name.find('_');
  const std::string language = name.substr(0, split);
  if (language.size() < 2 || language.size() > 3 || !std::all_of(language.begin(), language.end(), lower)) return false;
  if (split == std::string::npos) return true;
  const std::string territory = name.substr(split + 1);
  return territory.size() == 2 && std::all_of(territory.begin(), territory.end(), upper);
}

Table parse(const std::string& language, const std::string& contents, Findings& findings) {
  Table table{language, {}};
  std::set<std::string> seen;
  std::size_t start = 0;
  for (int number = 1; start <= contents.size(); ++number) {
    std::size_t end = contents.find('\n', start);
    if (end == std::string::npos) end = contents.size();
    std::string_view line(contents.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') continue;

    auto fail = [&](const std::string& what) { findings.errors.push_back(where(language, number) + what); };
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos) {
      fail("not key<TAB>text with exactly one tab");
      continue;
    }
    const std::string key(line.substr(0, tab));
    const std::string_view text = line.substr(tab + 1);
    if (!parseKey(key)) {
      fail("\"" + key + "\" is not a key (name, or name[zero|one|two|few|many|other])");
    } else if (text.empty()) {
      fail(key + " has no text");
    } else if (!isUtf8(text)) {
      fail(key + ": the text is not UTF-8");
    } else if (!seen.insert(key).second) {
      fail(key + " is given twice");
    } else {
      table.rows.push_back({key, unescaped(text), number});
    }
  }
  return table;
}

void check(const std::vector<Table>& tables, bool strict, Findings& findings) {
  const auto englishTable =
      std::find_if(tables.begin(), tables.end(), [](const Table& table) { return table.language == "en"; });
  if (englishTable == tables.end()) {
    findings.errors.push_back("en.tsv, the source table, is missing");
    return;
  }
  const English english = englishOf(*englishTable, findings);
  for (const Table& table : tables) {
    if (&table == &*englishTable) continue;
    for (const Row& row : table.rows) checkRow(table, row, english, findings);
    checkMissing(table, english, strict, findings);
  }
}

std::string source(std::vector<Table> tables) {
  std::sort(tables.begin(), tables.end(), [](const Table& a, const Table& b) { return a.language < b.language; });
  std::string out =
      "// Written by quorvex_lang_generator from resources/translations/*.tsv; do not edit.\n"
      "#include \"catalog.h\"\n\n"
      "namespace lang {\nnamespace {\n";
  for (Table& table : tables) {
    if (table.rows.empty()) continue;  // an array of no rows would not compile: its Table gets {}
    std::sort(table.rows.begin(), table.rows.end(), [](const Row& a, const Row& b) { return a.key < b.key; });
    out += "\nconstexpr Entry kRows_" + table.language + "[] = {\n";
    for (const Row& row : table.rows) out += "    {" + cLiteral(row.key) + ", " + cLiteral(row.text) + "},\n";
    out += "};\n";
  }
  out += "\nconstexpr Table kTables[] = {\n";
  for (const Table& table : tables) {
    const std::string rows = table.rows.empty() ? "{}" : "kRows_" + table.language;
    out += "    {\"" + table.language + "\", " + rows + "},\n";
  }
  out +=
      "};\n\n}  // namespace\n\n"
      "std::span<const Table> builtInTables() { return kTables; }\n\n"
      "}  // namespace lang\n";
  return out;
}

}  // namespace langtables

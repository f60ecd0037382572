// The program's texts in the language chosen for it. Every table of resources/translations is
// compiled in by the build (see generator/), each as an array of key and text views sorted by
// key, so choosing a language copies nothing and a lookup is a binary search in one table.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

namespace lang {

// One row of a table: the key as the table writes it (a plural row with its "[category]") and
// the text in UTF-8, its \n and \t already turned into the characters.
struct Entry {
  std::string_view key;
  std::string_view text;
};

// A language's rows, sorted by key in byte order, under the code its file is named by ("pt_BR").
struct Table {
  std::string_view language;
  std::span<const Entry> entries;
};

// The shipped tables, sorted by code; written at build time by quorvex_lang_generator.
std::span<const Table> builtInTables();

// The texts of a set of tables, English among them, read in one chosen language at a time. The
// chosen language may be changed while other threads read texts.
class Catalog {
 public:
  explicit Catalog(std::span<const Table> tables);
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Chooses the table of that code; a code without a table chooses English and returns false.
  bool setLanguage(const QString& code);
  QString language() const;
  // The codes of the tables, in their order.
  QStringList languages() const;

  // The chosen language's text of the key, else the English text, else the key itself (so a
  // missing text shows up on screen as its key rather than as nothing).
  QString text(std::string_view key) const;
  // The form of key[category] for the count n by the chosen language's cardinal rule, else its
  // [other] form, else English's form for n, with %1 replaced by n as the language of the text
  // found writes numbers (German 1.000, English 1,000). Other placeholders are left to arg().
  QString plural(std::string_view key, std::int64_t n) const;
  // n as an ordinal ("2nd", "2e", "2."), from the rows of kOrdinalKey by the ordinal rule.
  QString ordinal(std::int64_t n) const;

 private:
  const Table* tableOf(std::string_view code) const;
  QString countedForm(std::string_view key, std::int64_t n, bool ordinalRule) const;

  std::span<const Table> tables_;
  const Table* english_ = nullptr;
  std::atomic<const Table*> chosen_{nullptr};
};

// The program's catalog over the built-in tables: English until a language is set.
bool setLanguage(const QString& code);
QString language();
QStringList languages();
QString text(std::string_view key);
QString plural(std::string_view key, std::int64_t n);
QString ordinal(std::int64_t n);

}  // namespace lang

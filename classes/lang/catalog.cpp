/*
 * Looks texts up by key in the chosen language's table, falls back to the English table, and in
 * the end returns the key itself. Counted texts first pick a plural category for the number,
 * search for the key with that category in brackets, and then put the number into the form found.
 * The chosen table is one atomic pointer, so a language change is a single store that readers on
 * other threads pick up at their next lookup. The free functions at the end forward to one shared
 * catalog.
 */
#include "catalog.h"

#include <QLocale>

#include <algorithm>
#include <string>

#include "plural.h"

namespace lang {
namespace {

const Entry* findEntry(const Table* table, std::string_view key) {
  // Null stands for a set of tables without English, so lookups end at the key instead of failing.
  if (table == nullptr) return nullptr;
  const auto entries = table->entries;
  // The search relies on rows sorted by key in byte order; a row out of order could be missed.
  const auto found = std::lower_bound(entries.begin(), entries.end(), key,
                                      [](const Entry& entry, std::string_view wanted) { return entry.key < wanted; });
  return found != entries.end() && found->key == key ? &*found : nullptr;
}

std::string pluralKey(std::string_view key, Plural category) {
  std::string composed(key);
  composed += '[';
  composed += pluralName(category);
  composed += ']';
  return composed;
}

// The row of key for n in one table: its category's form, else its [other] form.
const Entry* formFor(const Table* table, std::string_view key, std::int64_t n, bool ordinalRule) {
  if (table == nullptr) return nullptr;
  const Plural category = ordinalRule ? ordinal(table->language, n) : cardinal(table->language, n);
  if (const Entry* entry = findEntry(table, pluralKey(key, category))) return entry;
  return findEntry(table, pluralKey(key, Plural::Other));
}

QString fromView(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The form with each "%1" (not "%10") replaced by the number. Only %1 is touched, so a form
// that also holds %2 keeps it for the caller's arg().
QString withNumber(const QString& form, const QString& number) {
  QString result;
  result.reserve(form.size() + number.size());
  for (qsizetype index = 0; index < form.size(); ++index) {
    // With 5 for the number, "%1 of %10" becomes "5 of %10": the digit after %1 marks a different
    // placeholder.
    const bool placeholder = form[index] == u'%' && index + 1 < form.size() && form[index + 1] == u'1' &&
                             !(index + 2 < form.size() && form[index + 2].isDigit());
    if (placeholder) {
      result += number;
      ++index;
    } else {
      result += form[index];
    }
  }
  return result;
}

}  // namespace

// tableOf reads tables_, so tables_ must stay declared before english_ in the class.
Catalog::Catalog(std::span<const Table> tables) : tables_(tables), english_(tableOf("en")) { chosen_.store(english_); }

const Table* Catalog::tableOf(std::string_view code) const {
  for (const Table& table : tables_) {
    if (table.language == code) return &table;
  }
  return nullptr;
}

bool Catalog::setLanguage(const QString& code) {
  const Table* table = tableOf(code.toStdString());
  chosen_.store(table != nullptr ? table : english_);
  return table != nullptr;
}

QString Catalog::language() const {
  const Table* chosen = chosen_.load();
  return chosen != nullptr ? fromView(chosen->language) : QStringLiteral("en");
}

QStringList Catalog::languages() const {
  QStringList codes;
  for (const Table& table : tables_) codes += fromView(table.language);
  return codes;
}

QString Catalog::text(std::string_view key) const {
  const Entry* entry = findEntry(chosen_.load(), key);
  if (entry == nullptr) entry = findEntry(english_, key);
  return fromView(entry != nullptr ? entry->text : key);
}

QString Catalog::countedForm(std::string_view key, std::int64_t n, bool ordinalRule) const {
  // Loaded once, so the plural rule, the row and the number format agree even if the language
  // changes meanwhile.
  const Table* table = chosen_.load();
  const Entry* entry = formFor(table, key, n, ordinalRule);
  if (entry == nullptr) {
    // The table moves along with the entry: an English fallback under German shows 1,000, not
    // 1.000.
    table = english_;
    entry = formFor(table, key, n, ordinalRule);
  }
  if (entry == nullptr) return fromView(key);
  const QLocale locale(fromView(table->language));
  return withNumber(fromView(entry->text), locale.toString(static_cast<qlonglong>(n)));
}

QString Catalog::plural(std::string_view key, std::int64_t n) const { return countedForm(key, n, false); }

QString Catalog::ordinal(std::int64_t n) const { return countedForm(kOrdinalKey, n, true); }

namespace {

Catalog& builtIn() {
  // Built on the first call, which the language makes safe when several threads arrive together.
  static Catalog catalog(builtInTables());
  return catalog;
}

}  // namespace

bool setLanguage(const QString& code) { return builtIn().setLanguage(code); }
QString language() { return builtIn().language(); }
QStringList languages() { return builtIn().languages(); }
QString text(std::string_view key) { return builtIn().text(key); }
QString plural(std::string_view key, std::int64_t n) { return builtIn().plural(key, n); }
QString ordinal(std::int64_t n) { return builtIn().ordinal(n); }

}  // namespace lang

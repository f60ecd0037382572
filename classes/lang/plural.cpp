#include "plural.h"

#include <array>
#include <utility>

namespace lang {
namespace {

constexpr std::array<std::pair<Plural, std::string_view>, 6> kNames{{{Plural::Zero, "zero"},
                                                                     {Plural::One, "one"},
                                                                     {Plural::Two, "two"},
                                                                     {Plural::Few, "few"},
                                                                     {Plural::Many, "many"},
                                                                     {Plural::Other, "other"}}};

// The rules go by the language alone: "pt_BR" is ruled as "pt", which is Brazil's Portuguese
// (0 and 1 are one); Portugal's would differ, but it is not shipped.
std::string_view baseLanguage(std::string_view language) { return language.substr(0, language.find('_')); }

// CLDR rules read the absolute value; counts are never negative, but stay defined if they are.
std::int64_t magnitude(std::int64_t n) { return n >= 0 ? n : n == INT64_MIN ? INT64_MAX : -n; }

bool inRange(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

// French, Spanish, Italian and Portuguese say "1 000 000 de clés": CLDR gives round millions
// their own category, many.
bool isRoundMillion(std::int64_t n) { return n != 0 && n % 1000000 == 0; }

// Polish: 1 klucz, 2–4 klucze (not 12–14), every other whole number kluczy.
Plural polish(std::int64_t n) {
  if (n == 1) return Plural::One;
  if (inRange(n % 10, 2, 4) && !inRange(n % 100, 12, 14)) return Plural::Few;
  return Plural::Many;
}

// Russian and Ukrainian: 1, 21, 31… (not 11) one; 2–4, 22–24… (not 12–14) few; the rest many.
Plural eastSlavic(std::int64_t n) {
  if (n % 10 == 1 && n % 100 != 11) return Plural::One;
  if (inRange(n % 10, 2, 4) && !inRange(n % 100, 12, 14)) return Plural::Few;
  return Plural::Many;
}

// Czech: 1 one, 2–4 few, 0 and 5 on other (many is for fractions only).
Plural czech(std::int64_t n) {
  if (n == 1) return Plural::One;
  if (inRange(n, 2, 4)) return Plural::Few;
  return Plural::Other;
}

}  // namespace

std::string_view pluralName(Plural category) {
  for (const auto& [value, name] : kNames) {
    if (value == category) return name;
  }
  return {};
}

std::optional<Plural> pluralFromName(std::string_view name) {
  for (const auto& [value, known] : kNames) {
    if (known == name) return value;
  }
  return std::nullopt;
}

Plural cardinal(std::string_view language, std::int64_t n) {
  n = magnitude(n);
  const std::string_view base = baseLanguage(language);
  if (base == "en" || base == "de" || base == "nl" || base == "sv") return n == 1 ? Plural::One : Plural::Other;
  if (base == "es" || base == "it") {
    if (n == 1) return Plural::One;
    return isRoundMillion(n) ? Plural::Many : Plural::Other;
  }
  if (base == "fr" || base == "pt") {
    if (n == 0 || n == 1) return Plural::One;
    return isRoundMillion(n) ? Plural::Many : Plural::Other;
  }
  if (base == "pl") return polish(n);
  if (base == "ru" || base == "uk") return eastSlavic(n);
  if (base == "cs") return czech(n);
  return Plural::Other;
}

Plural ordinal(std::string_view language, std::int64_t n) {
  n = magnitude(n);
  const std::string_view base = baseLanguage(language);
  if (base == "en") {
    // 1st 2nd 3rd, but 11th 12th 13th, and again 21st 22nd 23rd, 111th.
    if (inRange(n % 100, 11, 13)) return Plural::Other;
    if (n % 10 == 1) return Plural::One;
    if (n % 10 == 2) return Plural::Two;
    if (n % 10 == 3) return Plural::Few;
    return Plural::Other;
  }
  if (base == "fr") return n == 1 ? Plural::One : Plural::Other;  // 1re, 2e
  if (base == "sv") {
    // 1:a 2:a 3:e, 11:e 12:e, 21:a 22:a.
    return (n % 10 == 1 || n % 10 == 2) && n % 100 != 11 && n % 100 != 12 ? Plural::One : Plural::Other;
  }
  return Plural::Other;
}

std::vector<Plural> cardinalCategories(std::string_view language) {
  const std::string_view base = baseLanguage(language);
  if (base == "en" || base == "de" || base == "nl" || base == "sv") return {Plural::One, Plural::Other};
  if (base == "es" || base == "it" || base == "fr" || base == "pt") return {Plural::One, Plural::Many, Plural::Other};
  if (base == "pl" || base == "ru" || base == "uk" || base == "cs") {
    return {Plural::One, Plural::Few, Plural::Many, Plural::Other};
  }
  return {Plural::Other};
}

std::vector<Plural> ordinalCategories(std::string_view language) {
  const std::string_view base = baseLanguage(language);
  if (base == "en") return {Plural::One, Plural::Two, Plural::Few, Plural::Other};
  if (base == "fr" || base == "sv") return {Plural::One, Plural::Other};
  return {Plural::Other};
}

}  // namespace lang

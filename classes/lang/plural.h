// The CLDR plural categories of whole numbers in the languages Quorvex2 ships: which form of a
// counted text ("1 key", "2 keys"; Polish "2 klucze", "5 kluczy") a number takes, and which
// ordinal suffix ("1st", "2nd"). Plain C++, so the build's table generator uses the same rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lang {

enum class Plural { Zero, One, Two, Few, Many, Other };

// The category's name as the tables write it in `key[name]`, and back; an unknown name is nullopt.
std::string_view pluralName(Plural category);
std::optional<Plural> pluralFromName(std::string_view name);

// The key whose rows follow the ordinal categories, not the cardinal ones.
inline constexpr std::string_view kOrdinalKey = "keysscene.ordinal";

// The category of the count n (its absolute value) in a language given by its table code
// ("de", "pt_BR"). A language without rules here has CLDR's root rule: everything is other.
Plural cardinal(std::string_view language, std::int64_t n);

// The ordinal category of n: English, French and Swedish by CLDR, every other language other.
Plural ordinal(std::string_view language, std::int64_t n);

// The categories CLDR defines for the language, in the order of the enum, fractions' ones
// included (Czech many, Polish other): the rows a complete plural entry of that language has.
std::vector<Plural> cardinalCategories(std::string_view language);
std::vector<Plural> ordinalCategories(std::string_view language);

}  // namespace lang

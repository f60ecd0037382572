// The language layer: the language chosen from the locale environment as gettext chooses, the
// CLDR plural and ordinal categories, the catalog's lookups and fallbacks, numbers written as
// each language writes them, the built-in tables, and the generator's checks of the tables.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "catalog.h"
#include "language.h"
#include "plural.h"
#include "tables.h"

namespace {

// QStrings compared as their UTF-8, so that a failure shows the texts.
std::string utf8(const QString& text) { return text.toStdString(); }

// --- Choosing the language ------------------------------------------------------------------

struct ChoiceCase {
  const char* name;
  // A colon-separated list such as sr:cs:pl, tried from left to right. An empty string in any of
  // the four variable fields stands for a variable that is not set.
  const char* language;  // LANGUAGE
  const char* lcAll;
  const char* lcMessages;
  const char* lang;  // LANG
  // The code of a shipped table, territory included where the table has one: pt_BR stays pt_BR,
  // while de_AT comes down to de.
  const char* chosen;
};

// Googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of its type. Without it a failing case would be printed as the raw bytes of the struct, pointers
// included.
void PrintTo(const ChoiceCase& choice, std::ostream* out) { *out << choice.name; }

class LanguageChoiceTest : public testing::TestWithParam<ChoiceCase> {};

// The expected side is a plain C string, but the comparison is by contents, because utf8() gives a
// std::string on the left.
TEST_P(LanguageChoiceTest, FollowsGettextsRules) {
  const ChoiceCase& choice = GetParam();
  EXPECT_EQ(utf8(lang::chooseLanguage(choice.language, choice.lcAll, choice.lcMessages, choice.lang)), choice.chosen);
}

// The locale is the first non-empty one of LC_ALL, LC_MESSAGES and LANG, and it decides whether
// LANGUAGE counts at all. With sr:cs:pl and en_US.UTF-8, sr has no table and is passed over, so cs
// is chosen before pl is reached. With POSIX in LC_ALL the list is dropped even though LANG names
// German. The name of each case becomes part of the test's name, so names must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Environments, LanguageChoiceTest,
    testing::Values(ChoiceCase{"TerritoryAndCodesetDropped", "", "", "", "de_AT.UTF-8", "de"},
                    ChoiceCase{"ModifierDropped", "", "", "", "de_DE@euro", "de"},
                    ChoiceCase{"CodesetAndModifierDropped", "", "", "", "de_DE.ISO-8859-15@euro", "de"},
                    ChoiceCase{"LanguageAloneAsLocale", "", "", "", "uk", "uk"},
                    ChoiceCase{"LanguageListBeforeLocale", "fr:de", "", "", "de_DE", "fr"},
                    ChoiceCase{"FirstShippedEntryOfTheList", "sr:cs:pl", "", "", "en_US.UTF-8", "cs"},
                    ChoiceCase{"EmptyListEntriesSkipped", ":ru:", "", "", "de_DE.UTF-8", "ru"},
                    ChoiceCase{"EnglishInTheListWins", "en_GB:de", "", "", "de_DE.UTF-8", "en"},
                    ChoiceCase{"NothingShippedInTheListFallsToTheLocale", "sr:ja", "", "", "pl_PL.UTF-8", "pl"},
                    // gettext ignores LANGUAGE when the locale is C: the program is not translated.
                    ChoiceCase{"ListIgnoredInTheCLocale", "de", "", "", "C", "en"},
                    ChoiceCase{"ListIgnoredInCUtf8", "de", "", "", "C.UTF-8", "en"},
                    ChoiceCase{"ListIgnoredInPosix", "de", "POSIX", "", "de_DE.UTF-8", "en"},
                    ChoiceCase{"ListIgnoredWithoutALocale", "de", "", "", "", "en"},
                    ChoiceCase{"EverythingEmpty", "", "", "", "", "en"},
                    ChoiceCase{"LcAllOverLang", "", "fr_FR.UTF-8", "", "de_DE.UTF-8", "fr"},
                    ChoiceCase{"LcAllOverLcMessages", "", "it_IT.UTF-8", "de_DE.UTF-8", "", "it"},
                    ChoiceCase{"LcMessagesOverLang", "", "", "sv_SE.UTF-8", "de_DE.UTF-8", "sv"},
                    ChoiceCase{"BrazilAsItIs", "", "", "", "pt_BR.UTF-8", "pt_BR"},
                    ChoiceCase{"PortugalFindsBrazil", "", "", "", "pt_PT.UTF-8", "pt_BR"},
                    ChoiceCase{"PortugueseAloneFindsBrazil", "pt", "", "", "de_DE.UTF-8", "pt_BR"},
                    ChoiceCase{"NotShipped", "", "", "", "sr_RS.UTF-8", "en"}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

// The process's own variables reach the choice each in its place.
TEST(LanguageFromEnvironmentTest, ReadsTheFourVariables) {
  // The order here must be that of the values array in choiceWith and of the restoring loop, since
  // all of them pair up by index.
  const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  // Each variable is kept with a flag for whether it was set, so that one which was set but empty
  // goes back as empty, and one which was not set is removed again.
  std::vector<std::pair<QByteArray, bool>> saved;
  for (const char* name : names) saved.emplace_back(qgetenv(name), qEnvironmentVariableIsSet(name));
  // All four variables are written on every call, so neither the environment the tests were
  // started in nor the call before can reach the result. A variable that should not count is set
  // to the empty string, not removed.
  const auto choiceWith = [&](const char* language, const char* lcAll, const char* lcMessages, const char* lang) {
    const char* values[] = {language, lcAll, lcMessages, lang};
    for (int index = 0; index < 4; ++index) qputenv(names[index], values[index]);
    return utf8(lang::languageFromEnvironment());
  };
  // Each call adds one stronger variable and leaves the weaker ones in place with other languages:
  // LANG gives nl, LC_MESSAGES then overrides it with sv, LC_ALL with it, and LANGUAGE with cs.
  // Two variables read in each other's place would change at least one of the answers.
  EXPECT_EQ(choiceWith("", "", "", "nl_NL.UTF-8"), "nl");
  EXPECT_EQ(choiceWith("", "", "sv_SE.UTF-8", "nl_NL.UTF-8"), "sv");
  EXPECT_EQ(choiceWith("", "it_IT.UTF-8", "sv_SE.UTF-8", "nl_NL.UTF-8"), "it");
  EXPECT_EQ(choiceWith("cs", "it_IT.UTF-8", "sv_SE.UTF-8", "nl_NL.UTF-8"), "cs");
  // The environment belongs to the whole process, so later tests would see what is left here. The
  // checks above are EXPECT and not ASSERT: a failed ASSERT would return from the test before this
  // loop had put the variables back.
  for (int index = 0; index < 4; ++index) {
    if (saved[index].second) {
      qputenv(names[index], saved[index].first);
    } else {
      qunsetenv(names[index]);
    }
  }
}

// --- Plural categories ----------------------------------------------------------------------

const std::vector<std::int64_t> kCounts = {0, 1, 2, 3, 4, 5, 11, 12, 21, 22, 25, 101, 111};

// Joins the category names at the given numbers with single spaces, so that a whole row of a
// language's rule is compared as one string. The rule is a function pointer, which lets the
// cardinal and ordinal tests share this. For en at 0, 1, 2 the cardinal rule gives "other one
// other".
std::string categoriesAt(const std::vector<std::int64_t>& numbers, lang::Plural (*rule)(std::string_view, std::int64_t),
                         std::string_view language) {
  std::string names;
  for (const std::int64_t n : numbers) {
    // The separator goes before each name except the first, so the result has no space at either
    // end. A stray one would make every expected row differ.
    names += (names.empty() ? "" : " ") + std::string(lang::pluralName(rule(language, n)));
  }
  return names;
}

struct CategoryCase {
  // Also the name of the test case through caseName, so a language may appear just once in each
  // instantiation, and a code with a hyphen would not be a valid name.
  const char* language;
  const char* categories;  // at each of kCounts, or of the case's own numbers
};

void PrintTo(const CategoryCase& row, std::ostream* out) { *out << row.language; }

std::string caseName(const testing::TestParamInfo<CategoryCase>& info) { return info.param.language; }

class CardinalTest : public testing::TestWithParam<CategoryCase> {};

// The words of the expected string stand in the order of kCounts. A count added there needs a word
// at the same place in every row below, and in the failure message.
TEST_P(CardinalTest, GivesCldrsCategoryOfEachCount) {
  EXPECT_EQ(categoriesAt(kCounts, lang::cardinal, GetParam().language), GetParam().categories)
      << "at 0 1 2 3 4 5 11 12 21 22 25 101 111";
}

// The counts are picked where the rules part. In Russian and Ukrainian 21 and 101 are one, as they
// end in 1, but 11 and 111 are many, as they end in 11. Polish takes one for 1 alone, so 21 is
// many, while 22 is few. Czech has few for 2 to 4 and not for 22. French and Brazilian Portuguese
// count 0 as one.
INSTANTIATE_TEST_SUITE_P(
    Languages, CardinalTest,
    testing::Values(CategoryCase{"en", "other one other other other other other other other other other other other"},
                    CategoryCase{"de", "other one other other other other other other other other other other other"},
                    CategoryCase{"nl", "other one other other other other other other other other other other other"},
                    CategoryCase{"sv", "other one other other other other other other other other other other other"},
                    CategoryCase{"it", "other one other other other other other other other other other other other"},
                    CategoryCase{"es", "other one other other other other other other other other other other other"},
                    CategoryCase{"fr", "one one other other other other other other other other other other other"},
                    CategoryCase{"pt_BR", "one one other other other other other other other other other other other"},
                    CategoryCase{"pl", "many one few few few many many many many few many many many"},
                    CategoryCase{"cs", "other one few few few other other other other other other other other"},
                    CategoryCase{"uk", "many one few few few many many many one few many one many"},
                    CategoryCase{"ru", "many one few few few many many many one few many one many"},
                    CategoryCase{"ja",
                                 "other other other other other other other other other other other other other"}),
    caseName);

// French, Spanish, Italian and Portuguese give round millions a category of their own.
class LargeCountTest : public testing::TestWithParam<CategoryCase> {};

// These numbers are not kCounts, so the expected strings have four words. 1000 and 1000001 stand
// beside the round millions to show that neither a large number nor one just past a million is
// enough.
TEST_P(LargeCountTest, GivesCldrsCategory) {
  EXPECT_EQ(categoriesAt({1000, 1000000, 2000000, 1000001}, lang::cardinal, GetParam().language), GetParam().categories)
      << "at 1000 1000000 2000000 1000001";
}

// Spanish gives many at 1000000 and 2000000, but other at 1000001, which is not a multiple of a
// million. Polish and Russian are here because their many comes from the last digits instead:
// 1000001 ends in 01, so Russian goes back to one, while Polish stays at many.
INSTANTIATE_TEST_SUITE_P(
    Languages, LargeCountTest,
    testing::Values(CategoryCase{"fr", "other many many other"}, CategoryCase{"es", "other many many other"},
                    CategoryCase{"it", "other many many other"}, CategoryCase{"pt_BR", "other many many other"},
                    CategoryCase{"en", "other other other other"}, CategoryCase{"pl", "many many many many"},
                    CategoryCase{"ru", "many many many one"}, CategoryCase{"cs", "other other other other"}),
    caseName);

// A rule that took the remainder of the signed number would get -1 for -21 % 10 and miss the
// category one, since the remainder in C++ takes the sign of the dividend.
TEST(PluralTest, NegativeCountsTakeTheCategoryOfTheirMagnitude) {
  EXPECT_EQ(lang::cardinal("ru", -21), lang::Plural::One);
  EXPECT_EQ(lang::cardinal("pl", -3), lang::Plural::Few);
  // INT64_MIN has no positive counterpart in the same type, so negating it as a signed number
  // would overflow. Its magnitude ends in 08 and INT64_MAX ends in 07, and Russian puts both in
  // many, which makes the two comparable.
  EXPECT_EQ(lang::cardinal("ru", INT64_MIN), lang::cardinal("ru", INT64_MAX));
  EXPECT_EQ(lang::ordinal("en", -2), lang::Plural::Two);
}

class OrdinalTest : public testing::TestWithParam<CategoryCase> {};

// Holds 1, 2 and 3 again with a ten and a hundred before them, and the teens 11 to 13 and 111 to
// 113, where the last digit alone would mislead. As with kCounts, the expected rows follow this
// order word by word.
const std::vector<std::int64_t> kRanks = {1, 2, 3, 4, 11, 12, 13, 21, 22, 23, 101, 111, 112, 113};

TEST_P(OrdinalTest, GivesCldrsOrdinalCategory) {
  EXPECT_EQ(categoriesAt(kRanks, lang::ordinal, GetParam().language), GetParam().categories)
      << "at 1 2 3 4 11 12 13 21 22 23 101 111 112 113";
}

// In English 1, 21 and 101 are one, 2 and 22 two, 3 and 23 few, but 11, 12, 13 and 111 to 113 are
// other. Swedish has one for numbers ending in 1 or 2 except those ending in 11 or 12, so 22 is
// one and 112 is other. French sets apart just 1. German and Russian have the single category
// other.
INSTANTIATE_TEST_SUITE_P(
    Languages, OrdinalTest,
    testing::Values(
        CategoryCase{"en", "one two few other other other other one two few one other other other"},
        CategoryCase{"fr", "one other other other other other other other other other other other other other"},
        CategoryCase{"sv", "one one other other other other other one one other one other other other"},
        CategoryCase{"de", "other other other other other other other other other other other other other other"},
        CategoryCase{"ru", "other other other other other other other other other other other other other other"}),
    caseName);

// --- The catalog over a small set of tables ------------------------------------------------

// English has every text; German lacks one plain text and the [one] row of "keys"; Polish has
// no [many] row; Russian has no "keys" at all.
constexpr lang::Entry kEnglish[] = {
    {"free[one]", "%1 free of %2"},
    {"free[other]", "%1 free of %2"},
    {"greeting", "Hello"},
    {"keys[one]", "%1 key"},
    {"keys[other]", "%1 keys"},
    {"keysscene.ordinal[few]", "%1rd"},
    {"keysscene.ordinal[one]", "%1st"},
    {"keysscene.ordinal[other]", "%1th"},
    {"keysscene.ordinal[two]", "%1nd"},
    {"onlyEnglish", "Only in English"},
};
// Rows stand in byte order of their keys, as in each of these small tables: "keys[other]" comes
// before "keysscene" because the bracket sorts before the letter s. The word "(viele)" marks the
// [other] row, so a test can tell that it was this row which served for a count of 1.
constexpr lang::Entry kGerman[] = {
    {"greeting", "Hallo"},
    {"keys[other]", "%1 Schl\xC3\xBCssel (viele)"},
    {"keysscene.ordinal[other]", "%1."},
};
// Besides [many], this table has no greeting and no ordinal rows, which is what the ordinal test
// uses to reach the English ones.
constexpr lang::Entry kPolish[] = {
    {"keys[few]", "%1 klucze"},
    {"keys[one]", "%1 klucz"},
    {"keys[other]", "%1 klucza"},
};
constexpr lang::Entry kRussian[] = {
    {"greeting", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
};
// The catalog lists its languages in the order of this array, which is the order
// UnknownLanguageChoosesEnglish expects.
constexpr lang::Table kTables[] = {{"de", kGerman}, {"en", kEnglish}, {"pl", kPolish}, {"ru", kRussian}};

class CatalogTest : public testing::Test {
 protected:
  // Googletest builds a new fixture for each test, so every test begins with a catalog on which no
  // language has been chosen yet, and no choice carries over to the next.
  lang::Catalog catalog{kTables};
};

// Three keys show the three steps: "greeting" is in the German table, "onlyEnglish" is just in the
// English one, and "nowhere.atAll" is in neither and comes back as it was asked for. A missing
// text therefore shows on the screen as its key and not as an empty string.
TEST_F(CatalogTest, TextFallsBackToEnglishThenToTheKey) {
  ASSERT_TRUE(catalog.setLanguage("de"));
  EXPECT_EQ(utf8(catalog.text("greeting")), "Hallo");
  EXPECT_EQ(utf8(catalog.text("onlyEnglish")), "Only in English");
  EXPECT_EQ(utf8(catalog.text("nowhere.atAll")), "nowhere.atAll");
  ASSERT_TRUE(catalog.setLanguage("ru"));
  EXPECT_EQ(utf8(catalog.text("greeting")), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
}

TEST_F(CatalogTest, UnknownLanguageChoosesEnglish) {
  ASSERT_TRUE(catalog.setLanguage("de"));
  // A refused language is not without effect: false is returned and the catalog moves to English.
  // German is chosen first so that this can be told apart from keeping the language as it was.
  EXPECT_FALSE(catalog.setLanguage("sr"));
  EXPECT_EQ(utf8(catalog.language()), "en");
  EXPECT_EQ(utf8(catalog.text("greeting")), "Hello");
  EXPECT_EQ(utf8(catalog.languages().join(u' ')), "de en pl ru");
}

struct FormCase {
  const char* name;
  const char* language;
  // The count, which both picks the row and is written in place of %1.
  std::int64_t n;
  const char* form;
};

void PrintTo(const FormCase& form, std::ostream* out) { *out << form.name; }

// CatalogTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring a second testing::Test base and make the fixture
// ambiguous.
class CatalogPluralTest : public CatalogTest, public testing::WithParamInterface<FormCase> {};

TEST_P(CatalogPluralTest, PicksTheFormByTheLanguagesCategory) {
  ASSERT_TRUE(catalog.setLanguage(GetParam().language));
  EXPECT_EQ(utf8(catalog.plural("keys", GetParam().n)), GetParam().form);
}

// The category is worked out anew for the language whose rows are used. Russian puts 21 in one,
// but as the Russian table has no "keys", English is asked and puts 21 in other: "21 keys", not
// "21 key". Polish puts 5 in many, which has no row, and stays Polish with its [other] row, since
// mixing in an English form would be worse than a wrong ending.
INSTANTIATE_TEST_SUITE_P(Forms, CatalogPluralTest,
                         testing::Values(FormCase{"EnglishOne", "en", 1, "1 key"},
                                         FormCase{"EnglishOther", "en", 0, "0 keys"},
                                         FormCase{"PolishFew", "pl", 22, "22 klucze"},
                                         FormCase{"PolishOne", "pl", 1, "1 klucz"},
                                         // A category the language's rows lack takes the language's own [other] row,
                                         // not the English row of that category.
                                         FormCase{"PolishManyMissingTakesOther", "pl", 5, "5 klucza"},
                                         FormCase{"GermanOneMissingTakesOther", "de", 1, "1 Schl\xC3\xBCssel (viele)"},
                                         // A key the language lacks altogether is English, by English's category of n.
                                         FormCase{"RussianWithoutTheKeyTakesEnglishOne", "ru", 1, "1 key"},
                                         FormCase{"RussianWithoutTheKeyTakesEnglishOther", "ru", 21, "21 keys"}),
                         [](const testing::TestParamInfo<FormCase>& info) { return info.param.name; });

TEST_F(CatalogTest, PluralFillsOnlyTheCountAndLeavesTheOtherPlaceholders) {
  // QString::arg replaces the lowest-numbered placeholder left in the text. plural() has already
  // put 3 in place of %1, so the 7 goes to %2; had the count been left open, the 7 would have
  // landed in its place.
  EXPECT_EQ(utf8(catalog.plural("free", 3).arg(7)), "3 free of 7");
  EXPECT_EQ(utf8(catalog.plural("nowhere", 3)), "nowhere") << "a counted key found nowhere shows as the key";
}

TEST_F(CatalogTest, OrdinalFollowsTheOrdinalRule) {
  QStringList english;
  // No language has been chosen on this catalog yet, so these ordinals also show that it starts
  // out in English.
  for (const int n : {1, 2, 3, 4, 11, 12, 13, 21, 22, 23, 111}) english += catalog.ordinal(n);
  EXPECT_EQ(utf8(english.join(u' ')), "1st 2nd 3rd 4th 11th 12th 13th 21st 22nd 23rd 111th");
  ASSERT_TRUE(catalog.setLanguage("de"));
  // The German table has just an [other] ordinal row, and German puts every rank there, so 2
  // becomes "2." by the ordinary path and without a fallback.
  EXPECT_EQ(utf8(catalog.ordinal(2)), "2.");
  ASSERT_TRUE(catalog.setLanguage("pl"));
  // The English rule must come with the English rows: 2 is two in English and gives "2nd". With
  // the Polish category, other, the same rows would give "2th".
  EXPECT_EQ(utf8(catalog.ordinal(2)), "2nd") << "a language without ordinal rows speaks English";
}

// --- Numbers written as each language writes them -----------------------------------------

constexpr lang::Entry kCountOnly[] = {{"n[other]", "%1"}};
// Every language shares the one row "%1", so a difference between two results can come just from
// how the number is written. The single [other] row serves for all counts: 1000 is many in Polish
// and Russian and falls back to it.
constexpr lang::Table kCountTables[] = {{"de", kCountOnly}, {"en", kCountOnly},    {"fr", kCountOnly},
                                        {"pl", kCountOnly}, {"pt_BR", kCountOnly}, {"ru", kCountOnly},
                                        {"sv", kCountOnly}};

struct NumberCase {
  const char* name;
  const char* language;
  std::int64_t n;
  // The expected text as UTF-8 bytes, so that a no-break space can be told from an ordinary one.
  const char* written;
};

void PrintTo(const NumberCase& number, std::ostream* out) { *out << number.name; }

class NumberTest : public testing::TestWithParam<NumberCase> {};

// What Qt's locale data gives here (Qt 6.4): French, Russian and Swedish group with a no-break
// space (U+00A0), and Polish does not group four digits.
TEST_P(NumberTest, CountIsWrittenAsTheLanguageWritesNumbers) {
  // A catalog of its own over kCountTables, so that the texts of the shipped tables have no part
  // in these results.
  lang::Catalog catalog(kCountTables);
  ASSERT_TRUE(catalog.setLanguage(GetParam().language));
  EXPECT_EQ(utf8(catalog.plural("n", GetParam().n)), GetParam().written);
}

// The literals with a no-break space are cut in two before the zeros because a hexadecimal escape
// takes in every hexadecimal digit that follows it: written in one piece, the three zeros would be
// read as part of the escape. Polish appears twice, as it leaves 1000 whole but writes 10000 with
// a separator.
INSTANTIATE_TEST_SUITE_P(Locales, NumberTest,
                         testing::Values(NumberCase{"English", "en", 1000, "1,000"},
                                         NumberCase{"German", "de", 1000, "1.000"},
                                         NumberCase{"GermanMillions", "de", 1234567, "1.234.567"},
                                         NumberCase{"Brazilian", "pt_BR", 1000, "1.000"},
                                         NumberCase{"French", "fr", 1000,
                                                    "1\xE2\x80\xAF"
                                                    "000"},
                                         NumberCase{"Swedish", "sv", 1000,
                                                    "1\xC2\xA0"
                                                    "000"},
                                         NumberCase{"Russian", "ru", 1000,
                                                    "1\xC2\xA0"
                                                    "000"},
                                         NumberCase{"Polish", "pl", 1000, "1000"},
                                         NumberCase{"PolishTenThousand", "pl", 10000,
                                                    "10\xC2\xA0"
                                                    "000"}),
                         [](const testing::TestParamInfo<NumberCase>& info) { return info.param.name; });

// --- The built-in tables --------------------------------------------------------------------

TEST(BuiltInTablesTest, EveryShippedLanguageIsBuiltIn) {
  // The order counts as well as the set, so a language that is added or dropped has to be changed
  // in this string too.
  EXPECT_EQ(utf8(lang::languages().join(u' ')), "cs de en es fr it nl pl pt_BR ru sv uk");
}

// Each table must be sorted as the lookup searches it, or rows go missing at run time.
TEST(BuiltInTablesTest, EveryRowIsFoundByItsKey) {
  lang::Catalog catalog(lang::builtInTables());
  for (const lang::Table& table : lang::builtInTables()) {
    // The size is passed along with the pointer, so the name need not end in a null character. The
    // ASSERT stops the test if a table cannot be chosen, because its rows would then be compared
    // with those of another language.
    ASSERT_TRUE(catalog.setLanguage(QString::fromUtf8(table.language.data(), table.language.size())));
    for (const lang::Entry& entry : table.entries) {
      // The key is the full one with its category, such as "count[one]", and text() gives the row
      // as it stands with %1 still open. A row that the search misses would come back as the
      // English text or as the key, and so show up as a difference.
      EXPECT_EQ(utf8(catalog.text(entry.key)), entry.text) << table.language << " " << entry.key;
    }
  }
}

struct ShippedTextCase {
  const char* name;
  const char* language;
  const char* key;
  std::int64_t n;  // -1: a plain text; the ordinal key's rows are read as ordinals
  const char* text;
};

void PrintTo(const ShippedTextCase& text, std::ostream* out) { *out << text.name; }

class ShippedTextTest : public testing::TestWithParam<ShippedTextCase> {
 protected:
  // The free functions of lang share one chosen language for the process. TearDown runs even when
  // an ASSERT has ended the test body early, so a case that fails does not leave its language to
  // the tests after it.
  void TearDown() override { lang::setLanguage("en"); }
};

// Texts as the tables write them, through the generated source: line breaks, letters beyond
// ASCII, the count's form and its number.
TEST_P(ShippedTextTest, ReadsAsTheTableWritesIt) {
  const ShippedTextCase& shipped = GetParam();
  ASSERT_TRUE(lang::setLanguage(shipped.language));
  EXPECT_EQ(utf8(lang::language()), shipped.language);
  // The sign is looked at first, so -1 is taken as the mark of a plain text and never reaches the
  // plural rules. Counts from 0 up go to ordinal() or plural(), depending on the key.
  const QString text = shipped.n < 0                      ? lang::text(shipped.key)
                       : shipped.key == lang::kOrdinalKey ? lang::ordinal(shipped.n)
                                                          : lang::plural(shipped.key, shipped.n);
  EXPECT_EQ(utf8(text), shipped.text);
}

// Some cases take three steps at once: German 1000 picks [other] and is written "1.000". Russian
// 21 is one and 11 is many, which changes both the verb and the noun. Czech 3 is few; its last
// literal is cut before the e, which would otherwise be read as part of the hexadecimal escape.
// Swedish 22 is one and gives "22:a". The texts are copies of the table rows, so rewording a row
// means changing it here as well.
INSTANTIATE_TEST_SUITE_P(
    Texts, ShippedTextTest,
    testing::Values(
        ShippedTextCase{"EnglishLineBreak", "en", "img.noSensorCaption", -1,
                        "This security key has no fingerprint sensor\nthat Quorvex2 can manage."},
        ShippedTextCase{"GermanUmlautAndLineBreak", "de", "img.noSensorCaption", -1,
                        "Dieser Schl\xC3\xBCssel hat keinen Fingerabdrucksensor,\nden Quorvex2 verwalten kann."},
        ShippedTextCase{"UkrainianCyrillic", "uk", "img.cancelNormal", -1,
                        "\xD0\xA1\xD0\xBA\xD0\xB0\xD1\x81\xD1\x83\xD0\xB2\xD0\xB0\xD1\x82\xD0\xB8"},
        ShippedTextCase{"GermanThousand", "de", "passkeysscene.stored", 1000, "1.000 Passkeys gespeichert"},
        ShippedTextCase{
            "RussianOne", "ru", "keysscene.moreKeys", 21,
            "\xD0\x9F\xD0\xBE\xD0\xB4\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87\xD1\x91\xD0\xBD \xD0\xB5\xD1\x89\xD1\x91 "
            "21 \xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87"},
        ShippedTextCase{
            "RussianMany", "ru", "keysscene.moreKeys", 11,
            "\xD0\x9F\xD0\xBE\xD0\xB4\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87\xD0\xB5\xD0\xBD\xD0\xBE \xD0\xB5\xD1\x89\xD1\x91 "
            "11 \xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87\xD0\xB5\xD0\xB9"},
        ShippedTextCase{"CzechFew", "cs", "keysscene.moreKeys", 3,
                        "P\xC5\x99ipojeny je\xC5\xA1t\xC4\x9B 3 kl\xC3\xAD\xC4\x8D"
                        "e"},
        ShippedTextCase{"FrenchFirst", "fr", "keysscene.ordinal", 1, "1re"},
        ShippedTextCase{"SwedishTwentySecond", "sv", "keysscene.ordinal", 22, "22:a"},
        ShippedTextCase{"EnglishTwelfth", "en", "keysscene.ordinal", 12, "12th"}),
    [](const testing::TestParamInfo<ShippedTextCase>& info) { return info.param.name; });

// --- The generator's checks -----------------------------------------------------------------

const char kEnglishTable[] =
    "# English\n"
    "greeting\tHello\n"
    "\n"
    "count[one]\t%1 key\n"
    "count[other]\t%1 keys\n"
    "pair\t%1 of %2\n"
    "keysscene.ordinal[one]\t%1st\n"
    "keysscene.ordinal[two]\t%1nd\n"
    "keysscene.ordinal[few]\t%1rd\n"
    "keysscene.ordinal[other]\t%1th\n";

struct ParseCase {
  const char* name;
  const char* contents;
  // Compared as a part of the message, so the wording around it is free, but the file name and
  // line number at its front are held fast.
  const char* error;  // a part of the one error expected, naming the line; empty: none
};

void PrintTo(const ParseCase& parse, std::ostream* out) { *out << parse.name; }

class TableParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(TableParseTest, RefusesMalformedLines) {
  langtables::Findings findings;
  // The language given here is what the messages turn into the file name de.tsv; the contents come
  // from the string, and no file is read.
  const langtables::Table table = langtables::parse("de", GetParam().contents, findings);
  const std::string expected = GetParam().error;
  if (expected.empty()) {
    EXPECT_TRUE(findings.errors.empty()) << findings.errors.front();
    // The one case without an error holds two rows, greeting and count[one], between its comments
    // and blank lines. Another valid case would need two rows as well, or a count of its own in
    // ParseCase.
    EXPECT_EQ(table.rows.size(), 2u);
    return;
  }
  // An ASSERT, because front() on an empty vector is undefined. It also holds each bad line to a
  // single error, so one mistake is not reported twice.
  ASSERT_EQ(findings.errors.size(), 1u);
  EXPECT_NE(findings.errors.front().find(expected), std::string::npos) << findings.errors.front();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TableParseTest,
    testing::Values(
        ParseCase{"CommentsAndBlankLines", "# a comment\n\n   \ngreeting\tHallo\r\n# another\ncount[one]\t%1\n", ""},
        ParseCase{"NoTab", "greeting\tHallo\ncount[one] %1 Schl\xC3\xBCssel\n", "de.tsv:2: not key<TAB>text"},
        ParseCase{"TwoTabs", "greeting\tHallo\tWelt\n", "de.tsv:1: not key<TAB>text"},
        ParseCase{"SpaceInTheKey", "greeting \tHallo\n", "de.tsv:1: \"greeting \" is not a key"},
        ParseCase{"UnknownCategory", "count[several]\t%1\n", "de.tsv:1: \"count[several]\" is not a key"},
        ParseCase{"EmptyText", "\n\ngreeting\t\n", "de.tsv:3: greeting has no text"},
        ParseCase{"KeyTwice", "greeting\tHallo\ngreeting\tServus\n", "de.tsv:2: greeting is given twice"},
        ParseCase{"NotUtf8", "greeting\tGr\xFC\xDF Gott\n", "de.tsv:1: greeting: the text is not UTF-8"},
        ParseCase{"TruncatedUtf8", "greeting\tSchl\xC3\n", "de.tsv:1: greeting: the text is not UTF-8"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// The doubled backslashes are for the C++ compiler: the parser sees a backslash and an n, not a
// line break. A pair of backslashes stays a pair and \x stays as it is, so a table has no way to
// write a literal backslash followed by n.
TEST(TableParseTest, TurnsEscapesIntoCharacters) {
  langtables::Findings findings;
  const auto table = langtables::parse("de", "greeting\tzwei\\nZeilen\\tund \\\\ ein \\x\n", findings);
  ASSERT_EQ(table.rows.size(), 1u);
  EXPECT_EQ(table.rows[0].text, "zwei\nZeilen\tund \\\\ ein \\x") << "only \\n and \\t are escapes";
}

struct CheckCase {
  const char* name;
  const char* language;
  const char* contents;
  // Whether a row that is missing counts as an error instead of a warning. The other findings in
  // these cases are errors without it.
  bool strict;
  const char* error;    // a part of the one error expected; empty: none
  const char* warning;  // a part of the one warning expected; empty: none
};

void PrintTo(const CheckCase& check, std::ostream* out) { *out << check.name; }

class TableCheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(TableCheckTest, HoldsTheTableAgainstEnglish) {
  const CheckCase& check = GetParam();
  langtables::Findings findings;
  // Both tables are parsed into the same findings, and in this order, since a braced list is
  // evaluated from left to right.
  const std::vector<langtables::Table> tables = {langtables::parse("en", kEnglishTable, findings),
                                                 langtables::parse(check.language, check.contents, findings)};
  // The contents must parse without errors, so that whatever is found afterwards comes from
  // check() and not from a slip in the test's own table.
  ASSERT_TRUE(findings.errors.empty()) << findings.errors.front();
  langtables::check(tables, check.strict, findings);
  // An ASSERT inside a lambda returns from the lambda alone, and needs it to return void. A
  // mismatch among the errors therefore does not keep the warnings from being looked at.
  auto expectOne = [](const std::vector<std::string>& found, const std::string& expected, const char* what) {
    if (expected.empty()) {
      EXPECT_TRUE(found.empty()) << what << ": " << found.front();
      return;
    }
    ASSERT_EQ(found.size(), 1u) << what;
    EXPECT_NE(found.front().find(expected), std::string::npos) << found.front();
  };
  // Both lists are checked in every case, so a missing row that turns into an error under strict
  // must also be gone from the warnings.
  expectOne(findings.errors, check.error, "errors");
  expectOne(findings.warnings, check.warning, "warnings");
}

// Apart from its one fault each table is complete, so exactly one finding may come out; a key
// added to kEnglishTable has to be added to all of them. Placeholders are compared with their
// number but not their order: "%2: %1" matches "%1 of %2", while "%1 (%1)" does not match "%1
// keys". German needs just [other] for ordinals although English has four rows, because the
// categories asked for are those of the table's own language.
INSTANTIATE_TEST_SUITE_P(
    Tables, TableCheckTest,
    testing::Values(
        // Placeholders may move within the sentence.
        CheckCase{"CompleteGerman", "de",
                  "greeting\tHallo\ncount[one]\t%1 Schl\xC3\xBCssel\ncount[other]\t%1 Schl\xC3\xBCssel\n"
                  "pair\t%2: %1\nkeysscene.ordinal[other]\t%1.\n",
                  false, "", ""},
        CheckCase{"MissingKeyWarns", "de",
                  "greeting\tHallo\ncount[one]\t%1\ncount[other]\t%1\nkeysscene.ordinal[other]\t%1.\n", false, "",
                  "de.tsv: pair is missing (the English text serves)"},
        CheckCase{"MissingKeyFailsWhenStrict", "de",
                  "greeting\tHallo\ncount[one]\t%1\ncount[other]\t%1\nkeysscene.ordinal[other]\t%1.\n", true,
                  "de.tsv: pair is missing", ""},
        CheckCase{"MissingCategoryWarns", "pl",
                  "greeting\tCze\xC5\x9B\xC4\x87\ncount[one]\t%1\ncount[many]\t%1\ncount[other]\t%1\n"
                  "pair\t%1 z %2\nkeysscene.ordinal[other]\t%1.\n",
                  false, "", "pl.tsv: count[few] is missing (its [other] row serves)"},
        // French many (round millions) may be left out: its [other] row reads right there too.
        CheckCase{"FrenchWithoutMany", "fr",
                  "greeting\tBonjour\ncount[one]\t%1\ncount[other]\t%1\npair\t%1 sur %2\n"
                  "keysscene.ordinal[one]\t%1re\nkeysscene.ordinal[other]\t%1e\n",
                  true, "", ""},
        CheckCase{"KeyNotInEnglish", "de",
                  "greeting\tHallo\nfarewell\tTsch\xC3\xBCss\ncount[one]\t%1\ncount[other]\t%1\npair\t%1 %2\n"
                  "keysscene.ordinal[other]\t%1.\n",
                  false, "de.tsv:2: farewell is not a key of en.tsv", ""},
        CheckCase{"PluralRowOfAPlainKey", "de",
                  "greeting[one]\tHallo\ngreeting\tHallo\ncount[one]\t%1\ncount[other]\t%1\npair\t%1 %2\n"
                  "keysscene.ordinal[other]\t%1.\n",
                  false, "de.tsv:1: greeting[one] is not a key of en.tsv", ""},
        CheckCase{"PlainRowOfAPluralKey", "de",
                  "greeting\tHallo\ncount\t%1\ncount[one]\t%1\ncount[other]\t%1\npair\t%1 %2\n"
                  "keysscene.ordinal[other]\t%1.\n",
                  false, "de.tsv:2: count is not a key of en.tsv", ""},
        CheckCase{"CategoryTheLanguageHasNot", "de",
                  "greeting\tHallo\ncount[one]\t%1\ncount[few]\t%1\ncount[other]\t%1\npair\t%1 %2\n"
                  "keysscene.ordinal[other]\t%1.\n",
                  false, "de.tsv:3: count[few]: [few] is not a plural category of de", ""},
        CheckCase{"OrdinalCategoryTheLanguageHasNot", "de",
                  "greeting\tHallo\ncount[one]\t%1\ncount[other]\t%1\npair\t%1 %2\n"
                  "keysscene.ordinal[one]\t%1.\nkeysscene.ordinal[other]\t%1.\n",
                  false, "de.tsv:5: keysscene.ordinal[one]: [one] is not a plural category of de", ""},
        CheckCase{"PlaceholderMissing", "de",
                  "greeting\tHallo\ncount[one]\t%1\ncount[other]\t%1\npair\t%1 von allen\n"
                  "keysscene.ordinal[other]\t%1.\n",
                  false, "de.tsv:4: pair has the placeholders %1, English has %1 %2", ""},
        CheckCase{"PlaceholderTwice", "de",
                  "greeting\tHallo\ncount[one]\t%1\ncount[other]\t%1 (%1)\npair\t%1 %2\n"
                  "keysscene.ordinal[other]\t%1.\n",
                  false, "de.tsv:3: count[other] has the placeholders %1 %1, English has %1", ""},
        CheckCase{"PlaceholderInPlainText", "de",
                  "greeting\tHallo %1\ncount[one]\t%1\ncount[other]\t%1\npair\t%1 %2\n"
                  "keysscene.ordinal[other]\t%1.\n",
                  false, "de.tsv:1: greeting has the placeholders %1, English has none", ""},
        // A category English has not is held against the English [other] row.
        CheckCase{"FewHeldAgainstEnglishOther", "pl",
                  "greeting\tCze\xC5\x9B\xC4\x87\ncount[one]\t%1\ncount[few]\tkilka\ncount[many]\t%1\n"
                  "count[other]\t%1\npair\t%1 z %2\nkeysscene.ordinal[other]\t%1.\n",
                  false, "pl.tsv:3: count[few] has the placeholders none, English has %1", ""}),
    [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// English is what the other languages fall back on, so a gap in it is an error even though strict
// is false here. A key counts as plural as soon as one of its rows has a category: count[one]
// alone makes count[other] required.
TEST(TableCheckTest, EnglishMustGiveEveryCategoryOfItsPluralKeys) {
  langtables::Findings findings;
  const std::vector<langtables::Table> tables = {
      langtables::parse("en", "count[one]\t%1 key\nkeysscene.ordinal[other]\t%1th\n", findings)};
  langtables::check(tables, false, findings);
  const std::vector<std::string> expected = {
      "en.tsv: count[other] is missing", "en.tsv: keysscene.ordinal[one] is missing",
      "en.tsv: keysscene.ordinal[two] is missing", "en.tsv: keysscene.ordinal[few] is missing"};
  // The whole list is compared, so the wording, the number and the order of the errors all count:
  // by key, and within a key in the order one, two, few.
  EXPECT_EQ(findings.errors, expected);
}

TEST(TableCheckTest, WithoutEnglishNothingCanBeChecked) {
  langtables::Findings findings;
  // The table is parsed while the arguments are evaluated, so its findings are complete before
  // check() begins to add its own.
  langtables::check({langtables::parse("de", "greeting\tHallo\n", findings)}, false, findings);
  // One error for the absent table, not one for each German row that has nothing to be compared
  // with.
  ASSERT_EQ(findings.errors.size(), 1u);
  EXPECT_NE(findings.errors.front().find("en.tsv"), std::string::npos);
}

}  // namespace

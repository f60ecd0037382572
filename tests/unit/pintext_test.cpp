// The bytes a typed PIN is sent as: the UTF-8 of the text in normalisation form C, cut at a
// whole character inside the key's field.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pintext.h"

namespace {

struct PinBytesCase {
  const char* name;
  std::string typed;
  std::vector<std::uint8_t> stored;
  int length;
};

void PrintTo(const PinBytesCase& pin, std::ostream* out) { *out << pin.name; }

class PinBytesTest : public testing::TestWithParam<PinBytesCase> {};

TEST_P(PinBytesTest, AreTheUtf8OfTheTextInNormalisationFormC) {
  const PinBytes pin = pintext::pinBytesOf(GetParam().typed);
  EXPECT_EQ(pin.length, GetParam().length);
  const std::vector<std::uint8_t> stored(pin.bytes.begin(), pin.bytes.begin() + GetParam().stored.size());
  EXPECT_EQ(stored, GetParam().stored);
  EXPECT_EQ(pin.bytes[GetParam().stored.size()], 0) << "terminated";
}

INSTANTIATE_TEST_SUITE_P(Texts, PinBytesTest,
                         testing::Values(PinBytesCase{"Ascii", "1234", {'1', '2', '3', '4'}, 4},
                                         PinBytesCase{"Empty", "", {}, 0},
                                         PinBytesCase{"NonAscii", "\xC3\xA9", {0xC3, 0xA9}, 2},
                                         // "e" and a combining acute accent are sent as the one letter "\u00E9".
                                         PinBytesCase{"Decomposed", "e\xCC\x81", {0xC3, 0xA9}, 2}),
                         [](const testing::TestParamInfo<PinBytesCase>& info) { return info.param.name; });

TEST(PinBytesLimitTest, LongNonAsciiTextIsCutAtAWholeCharacterInsideTheField) {
  std::string emoji;
  for (int index = 0; index < 64; ++index) emoji += "\xF0\x9F\x98\x80";  // 256 bytes of text
  const PinBytes pin = pintext::pinBytesOf(emoji);
  EXPECT_EQ(pin.length, 252) << "63 whole characters of 4 bytes fit in 255 bytes";
  EXPECT_EQ(pin.bytes[252], 0);
}

}  // namespace

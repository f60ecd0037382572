// AuthNGetInfo fed with recorded getInfo answers: the listing, the members, the refusals of
// malformed answers and the acceptance test of CheckDevice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "authn_testkey.h"
#include "authngetinfo.h"
#include "casename.h"
#include "quorvex/buildconstants.h"

namespace {

using namespace authntest;
using testing::HasSubstr;
using testing::Not;
using testsupport::PrintTo;

// The id given to actAsKey by the fixture and by GetInfoChannelTest, so the fake key is set up
// alike in both.
constexpr ctaphid::ChannelId kChannel = {0x01, 0x02, 0x03, 0x04};
// Handed to withoutLinePrefixes so that the whole listing can be compared without the
// "path#number" prefixes seen in the regexes of
// CheckDeviceNamesTheMissingFeatureAndAFailedGetinfo.
const char kModule[] = "classes/authn/authngetinfo";

Bytes supportedAaguid() { return Bytes(buildconstants::kAaguid.begin(), buildconstants::kAaguid.end()); }

// "uv" is left out on purpose: the listing test expects "uv is NULL" and status 2 for it. The
// order matters as well, since AnOptionOfTheWrongTypeStopsTheOptionsThere changes plat and rk
// through the indexes 0 and 1.
Entries goodOptions() {
  return {{text("plat"), kFalse},
          {text("rk"), kTrue},
          {text("clientPin"), kTrue},
          {text("up"), kTrue},
          {text("userVerificationMgmtPreview"), kTrue}};
}

// The baseline that the cases alter one member at a time. Members 1 to 6 are all required: the
// No... cases of MalformedInfoTest drop each in turn and expect Getinfo to fail. CheckDevice
// accepts this answer with result 1.
Entries goodInfo() {
  return {{integer(1), array({text("FIDO_2_0"), text("FIDO_2_1_PRE")})},
          {integer(2), array({text("credProtect"), text("hmac-secret")})},
          {integer(3), bytes(supportedAaguid())},
          {integer(4), map(goodOptions())},
          {integer(5), integer(1200)},
          {integer(6), array({integer(1)})}};
}

// Works on a copy, so calls can be nested. Keys are compared in their encoded form; a match keeps
// its place in the map, and an unknown key is appended, which is how integer(0x0E) becomes a
// seventh member in the firmware test.
Entries replaced(Entries entries, const Bytes& key, const Bytes& value) {
  for (auto& entry : entries) {
    if (entry.first == key) {
      entry.second = value;
      return entries;
    }
  }
  entries.emplace_back(key, value);
  return entries;
}

// Removes each entry with this encoded key and leaves the others in order. A key that isn't there
// changes nothing.
Entries without(Entries entries, const Bytes& key) {
  std::erase_if(entries, [&](const auto& entry) { return entry.first == key; });
  return entries;
}

// Puts status 0 in front of the encoded map. Cases that need another status or a body that isn't a
// map call answer() themselves.
Bytes infoAnswer(const Entries& entries) { return answer(0, map(entries)); }

Bytes withOptions(const Entries& options) { return infoAnswer(replaced(goodInfo(), integer(4), map(options))); }

// The parentheses select the constructor that makes count copies. The tests use it on both sides
// of the limit: 256 entries are accepted, 257 refused.
std::vector<Bytes> textList(std::size_t count) { return std::vector<Bytes>(count, text("FIDO_2_0")); }

// Gives each test a fresh fake key and an entry that already has a channel. Tests queue their
// answers afterwards and build their AuthNGetInfo from the entry.
class GetInfoTest : public testing::Test {
 protected:
  GetInfoTest() {
    // Must come before the CTAPCommand is built, because its constructor already sends an INIT
    // that the fake key has to answer.
    key.actAsKey(kChannel);
    entry = std::make_unique<CTAPCommand>("/dev/fake-key");
  }

  // Declared before entry, so it is destroyed after it and the fake device outlives the command
  // that uses it.
  fakehid::FakeHidBackend key;
  std::unique_ptr<CTAPCommand> entry;
};

// Covers one answer from end to end: the request sent, the complete listing and the values the
// accessors give afterwards.
TEST_F(GetInfoTest, ListsAGoodAnswerAndKeepsItsValues) {
  key.queueAnswer(infoAnswer(goodInfo()));
  AuthNGetInfo info(*entry);
  // Starts with a value that the check below refuses, so a Getinfo that never ran can't pass.
  int result = -1;
  const Output output = capture([&] { result = info.Getinfo(); });

  ASSERT_EQ(result, 0) << output.err;
  // The request is the single command byte 04, without parameters, and it is sent once.
  EXPECT_EQ(key.requests(), std::vector<Bytes>{hex("04")});
  EXPECT_EQ(key.initRequests(), 1) << "the entry's channel is used, no second INIT";
  // Compares the whole text, so a changed order, a lost tab or the missing space after the last
  // AAGUID byte fails here. The missing uv gets its own "is NULL" line instead of being skipped.
  EXPECT_EQ(withoutLinePrefixes(output.out, kModule),
            "AuthNGetInfo::Getinfo\n"
            "status: 0x00\n"
            "versions:\n"
            "\tversions[0]: FIDO_2_0\n"
            "\tversions[1]: FIDO_2_1_PRE\n"
            "extensions\n"
            "\textensions[0]: credProtect\n"
            "\textensions[1]: hmac-secret\n"
            "aaguid: 8C 3A 5E 21 47 D9 4B 6F A1 E0 93 D2 C7 B4 F5 16 \n"
            "options:\n"
            "\tplat: false\n"
            "\trk: true\n"
            "\tclientPin: true\n"
            "\tup: true\n"
            "\tuv is NULL\n"
            "\tuserVerificationMgmtPreview: true\n"
            "maxMsgSize: 1200\n"
            "pinProtocols:\n"
            "\tpinProtocols[0]: 1\n");
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(info.versions(), (std::vector<std::string>{"FIDO_2_0", "FIDO_2_1_PRE"}));
  EXPECT_EQ(info.extensions(), (std::vector<std::string>{"credProtect", "hmac-secret"}));
  EXPECT_EQ(info.aaguid(), buildconstants::kAaguid);
  EXPECT_EQ(info.maxMsgSize(), 1200);
  EXPECT_EQ(info.pinProtocols(), std::vector<std::int32_t>{1});
  // The status has three values: 0 for false, 1 for true and 2 for an option the answer doesn't
  // hold.
  EXPECT_EQ(info.GetOptionStatus(AuthNGetInfo::kOptionPlat), 0);
  EXPECT_EQ(info.GetOptionStatus(AuthNGetInfo::kOptionRk), 1);
  EXPECT_EQ(info.GetOptionStatus(AuthNGetInfo::kOptionUv), 2) << "not reported";
}

// An entry whose INIT failed can still be used: the AuthNGetInfo built from it gets a channel by a
// second INIT.
TEST(GetInfoChannelTest, AllocatesItsOwnChannelWhenTheEntryHasNone) {
  fakehid::FakeHidBackend key;
  key.actAsKey(kChannel);
  int initAnswers = 0;
  key.tweakInitAnswer([&](fakehid::Report& report) {
    // An INIT answer in CTAPHID carries 17 bytes, and offset 6 is the low byte of that length,
    // after the channel, the command and the high byte. Only the first answer is spoiled; the
    // counter lets the second one through unchanged.
    if (initAnswers++ == 0) report[6] = 16;  // the entry's INIT fails on the length
  });
  std::unique_ptr<CTAPCommand> entry;
  capture([&] { entry = std::make_unique<CTAPCommand>("/dev/fake-key"); });
  // Without this precondition the test would prove nothing, as the entry's own channel would be
  // used.
  ASSERT_FALSE(entry->hasChannel());
  key.queueAnswer(infoAnswer(goodInfo()));

  AuthNGetInfo info(*entry);
  int result = -1;
  capture([&] { result = info.Getinfo(); });

  EXPECT_EQ(result, 0);
  // One INIT from the entry's constructor, which failed, and one on behalf of info.
  EXPECT_EQ(key.initRequests(), 2);
  EXPECT_TRUE(info.hasChannel());
}

struct MalformedInfoCase {
  const char* name;
  Bytes answer;
  // Parts of lines, from the innermost failing step outwards. The closing "parseCBORResponse()
  // returns -1" is common to all cases and is checked by the test itself.
  std::vector<const char*> errorLines;  // in this order
};

class MalformedInfoTest : public GetInfoTest, public testing::WithParamInterface<MalformedInfoCase> {};

TEST_P(MalformedInfoTest, FailsWithTheTrailOfTheFailingStep) {
  key.queueAnswer(GetParam().answer);
  AuthNGetInfo info(*entry);
  int result = 0;
  const Output output = capture([&] { result = info.Getinfo(); });

  EXPECT_EQ(result, -1);
  // Each search starts where the previous line was found, so a line that appears only earlier in
  // the output counts as missing. For NoVersions the failed map lookup has to come before the
  // message of parseCBORVersions.
  std::size_t position = 0;
  for (const char* line : GetParam().errorLines) {
    const std::size_t found = output.err.find(line, position);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << output.err;
    position = found;
  }
  // Shows that the failure was passed up to the outer parser and didn't end in the step that found
  // it.
  EXPECT_THAT(output.err, HasSubstr("parseCBORResponse() returns -1"));
}

// The cases follow the parser inwards: no body, a body that can't be decoded, a body of the wrong
// type, each member missing, then members of the wrong type or size. The type numbers in the
// messages are those of cn-cbor: 4 is an unsigned integer, 10 an array and 11 a map. The names
// become part of the test names, so they must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Answers, MalformedInfoTest,
    testing::Values(MalformedInfoCase{"BareStatus", answer(0x01), {"cbor is NULL"}},
                    MalformedInfoCase{"NotCbor", answer(0, hex("ff ff")), {"cn_cbor_decode() returns NULL"}},
                    MalformedInfoCase{"NotAMap", answer(0, array({integer(1)})), {"answer isn't a map, type 10"}},
                    MalformedInfoCase{"NoVersions",
                                      infoAnswer(without(goodInfo(), integer(1))),
                                      {"cn_cbor_mapget_int() returns NULL", "parseCBORVersions() returns -1"}},
                    MalformedInfoCase{"NoExtensions",
                                      infoAnswer(without(goodInfo(), integer(2))),
                                      {"cn_cbor_mapget_int() returns NULL", "parseCBORExtensions() returns -1"}},
                    MalformedInfoCase{"NoAaguid",
                                      infoAnswer(without(goodInfo(), integer(3))),
                                      {"cn_cbor_mapget_int() returns NULL", "parseCBORAAGUID() returns -1"}},
                    MalformedInfoCase{"NoOptions",
                                      infoAnswer(without(goodInfo(), integer(4))),
                                      {"cn_cbor_mapget_int() returns NULL", "parseCBOROptions() returns -1"}},
                    MalformedInfoCase{"NoMaxMsgSize",
                                      infoAnswer(without(goodInfo(), integer(5))),
                                      {"cn_cbor_mapget_int() returns NULL", "parseCBORMaxMsgSize() returns -1"}},
                    MalformedInfoCase{"NoPinProtocols",
                                      infoAnswer(without(goodInfo(), integer(6))),
                                      {"cn_cbor_mapget_int() returns NULL", "parseCBORPinProtocols() returns -1"}},
                    MalformedInfoCase{"VersionsNotAnArray",
                                      infoAnswer(replaced(goodInfo(), integer(1), text("FIDO_2_0"))),
                                      {"versions isn't an array", "parseCBORVersions() returns -1"}},
                    MalformedInfoCase{
                        "VersionIsAnInteger",
                        infoAnswer(replaced(goodInfo(), integer(1), array({text("FIDO_2_0"), integer(7)}))),
                        {"versions[1] isn't a string, type 4", "parseCBORVersions() returns -1"}},
                    MalformedInfoCase{"ExtensionIsAMap",
                                      infoAnswer(replaced(goodInfo(), integer(2), array({map({})}))),
                                      {"extensions[0] isn't a string, type 11", "parseCBORExtensions() returns -1"}},
                    MalformedInfoCase{"TooManyVersions",
                                      infoAnswer(replaced(goodInfo(), integer(1), array(textList(257)))),
                                      {"cborArrayLength is bigger than 256", "parseCBORVersions() returns -1"}},
                    MalformedInfoCase{"AaguidIsAnInteger",
                                      infoAnswer(replaced(goodInfo(), integer(3), integer(16))),
                                      {"aaguid isn't a string, type 4", "parseCBORAAGUID() returns -1"}},
                    MalformedInfoCase{"OptionsNotAMap",
                                      infoAnswer(replaced(goodInfo(), integer(4), array({}))),
                                      {"options isn't a map", "parseCBOROptions() returns -1"}},
                    MalformedInfoCase{"MaxMsgSizeIsText",
                                      infoAnswer(replaced(goodInfo(), integer(5), text("1200"))),
                                      {"maxMsgSize isn't an unsigned integer", "parseCBORMaxMsgSize() returns -1"}},
                    MalformedInfoCase{"PinProtocolIsText",
                                      infoAnswer(replaced(goodInfo(), integer(6), array({text("1")}))),
                                      {"pinProtocols[0] isn't an integer", "parseCBORPinProtocols() returns -1"}}),
    [](const testing::TestParamInfo<MalformedInfoCase>& info) { return std::string(info.param.name); });

// Differs from the BareStatus case, where a status byte arrives and the parser reports the missing
// CBOR. Here there is not even a status, so the length check refuses the answer first.
TEST_F(GetInfoTest, AnEmptyAnswerFailsBeforeParsing) {
  key.queueAnswer({});
  AuthNGetInfo info(*entry);
  int result = 0;
  const Output output = capture([&] { result = info.Getinfo(); });

  EXPECT_EQ(result, -1);
  EXPECT_THAT(output.err, HasSubstr("bufferLength is too small,  bufferLength: 0"));
}

// Reading isn't undone on a fault: what was read before the bad option stays, and Getinfo still
// returns -1.
TEST_F(GetInfoTest, AnOptionOfTheWrongTypeStopsTheOptionsThere) {
  Entries options = goodOptions();
  options[0].second = kTrue;       // plat: true, read before the fault
  options[1].second = integer(1);  // rk: an integer
  key.queueAnswer(withOptions(options));
  AuthNGetInfo info(*entry);
  int result = 0;
  const Output output = capture([&] { result = info.Getinfo(); });

  EXPECT_EQ(result, -1);
  EXPECT_THAT(output.err, HasSubstr("\trk: invalid type\n"));
  EXPECT_THAT(output.err, HasSubstr("parseCBOROptions() returns -1"));
  EXPECT_THAT(output.out, HasSubstr("\tplat: true\n"));
  EXPECT_EQ(info.GetOptionStatus(AuthNGetInfo::kOptionPlat), 1);
  // The answer says true, but reading ended at rk, so clientPin still counts as not reported.
  EXPECT_EQ(info.GetOptionStatus(AuthNGetInfo::kOptionClientPin), 2);
  // A 1 for up doesn't prove that it was read, since CTAP2 takes an unreported up as true.
  EXPECT_EQ(info.GetOptionStatus(AuthNGetInfo::kOptionUp), 1);
}

// "clientPi" is one letter short and "clientPinX" one too long, so a comparison over only the
// common length would wrongly match. The integer key is passed over without an error, and the many
// absent options don't fail Getinfo either.
TEST_F(GetInfoTest, OptionNamesMustMatchWholeAndOnlyStringKeysCount) {
  key.queueAnswer(withOptions(
      {{text("clientPi"), kTrue}, {text("clientPinX"), kTrue}, {integer(2), kTrue}, {bytes({'u', 'p'}), kFalse}}));
  AuthNGetInfo info(*entry);
  int result = -1;
  capture([&] { result = info.Getinfo(); });

  ASSERT_EQ(result, 0);
  EXPECT_EQ(info.GetOptionStatus(AuthNGetInfo::kOptionClientPin), 2);
  // The value is false so that it differs from the default of up; with true the check would pass
  // even if the byte-string key were ignored.
  EXPECT_EQ(info.GetOptionStatus(AuthNGetInfo::kOptionUp), 0) << "a byte-string key counts too";
}

// Two edges in one answer: the largest permitted version list, and a maxMsgSize that doesn't fit
// into 16 bits.
TEST_F(GetInfoTest, TakesTheLimitsAndTheLowBitsOfMaxMsgSize) {
  key.queueAnswer(
      infoAnswer(replaced(replaced(goodInfo(), integer(1), array(textList(256))), integer(5), integer(70000))));
  AuthNGetInfo info(*entry);
  int result = -1;
  const Output output = capture([&] { result = info.Getinfo(); });

  ASSERT_EQ(result, 0) << output.err;
  EXPECT_EQ(info.versions().size(), 256u);
  // 70000 - 65536 = 4464: the accessor keeps the low 16 bits, while the listing below prints the
  // number as it was received.
  EXPECT_EQ(info.maxMsgSize(), 4464);
  EXPECT_THAT(output.out, HasSubstr("maxMsgSize: 70000\n"));
}

struct AaguidCase {
  const char* name;
  Bytes value;
  // Bytes not given in a case are zero, so "Short" expects A1 B2 C3 followed by thirteen zeros.
  std::array<std::uint8_t, 16> kept;
  const char* listing;
};

class AaguidTest : public GetInfoTest, public testing::WithParamInterface<AaguidCase> {};

// Getinfo returns 0 for each of these lengths; a wrong AAGUID is refused later, by CheckDevice.
TEST_P(AaguidTest, CopiesAtMostSixteenBytes) {
  key.queueAnswer(infoAnswer(replaced(goodInfo(), integer(3), GetParam().value)));
  AuthNGetInfo info(*entry);
  int result = -1;
  const Output output = capture([&] { result = info.Getinfo(); });

  EXPECT_EQ(result, 0);
  EXPECT_EQ(info.aaguid(), GetParam().kept);
  EXPECT_THAT(output.out, HasSubstr(GetParam().listing));
}

// A value of 17 bytes is not cut to 16: nothing is kept and the array stays zero, although the
// listing shows all 17 bytes. A text string is taken like a byte string, so '0' and '1' are listed
// as 30 31.
INSTANTIATE_TEST_SUITE_P(
    Lengths, AaguidTest,
    testing::Values(AaguidCase{"Short", bytes(hex("a1 b2 c3")), {0xA1, 0xB2, 0xC3}, "aaguid: A1 B2 C3 \n"},
                    AaguidCase{"Empty", bytes({}), {}, "aaguid: \n"},
                    AaguidCase{"TextString",
                               text("0123456789abcdef"),
                               {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'},
                               "aaguid: 30 31 "},
                    AaguidCase{"TooLong",
                               bytes(Bytes(17, 0xEE)),
                               {},
                               "aaguid: EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE \n"}),
    [](const testing::TestParamInfo<AaguidCase>& info) { return std::string(info.param.name); });

struct CheckDeviceCase {
  const char* name;
  Bytes answer;
  // 1 means accepted with hmac-secret, 0 accepted without it and -1 refused.
  int result;
  const char* errorLine;  // empty: none expected
};

class CheckDeviceTest : public GetInfoTest, public testing::WithParamInterface<CheckDeviceCase> {};

// The entry keeps the ids it was built with, and under these the AAGUID has to match. OtherKeyTest
// sets other ids, and there a different AAGUID is accepted.
TEST_P(CheckDeviceTest, AcceptsOnlyTheSupportedModelWithItsFeatures) {
  key.queueAnswer(GetParam().answer);
  AuthNGetInfo info(*entry);
  // CheckDevice gives -1, 0 or 1 in these cases, so 99 can't be mistaken for a result.
  int result = 99;
  const Output output = capture([&] { result = info.CheckDevice(); });

  EXPECT_EQ(result, GetParam().result);
  // An empty line needs its own branch, because HasSubstr("") matches any output. Accepted devices
  // must write nothing to the error output.
  if (*GetParam().errorLine != '\0') {
    EXPECT_THAT(output.err, HasSubstr(GetParam().errorLine));
  } else {
    EXPECT_EQ(output.err, "");
  }
}

// Takes a pointer so that "absent" (nullptr) can be told from "false" (&kFalse). An option that is
// set again moves to the end of the map.
Entries optionsWith(const char* name, const Bytes* value) {
  Entries options = goodOptions();
  std::erase_if(options, [&](const auto& entry) { return entry.first == text(name); });
  if (value != nullptr) options.emplace_back(text(name), *value);
  return options;
}

// Both required options count by presence, not by value: false is accepted for clientPin and for
// userVerificationMgmtPreview, and leaving one out is refused. "hmac-secret-x" shows that
// extension names are compared whole. AaguidTooLong starts with the 16 right bytes, but the extra
// zero makes the length 17, so nothing is kept to compare.
INSTANTIATE_TEST_SUITE_P(
    Answers, CheckDeviceTest,
    testing::Values(
        CheckDeviceCase{"WithHmacSecret", infoAnswer(goodInfo()), 1, ""},
        CheckDeviceCase{"WithoutHmacSecret",
                        infoAnswer(replaced(goodInfo(), integer(2), array({text("hmac-secret-x")}))), 0, ""},
        CheckDeviceCase{"ClientPinFalse", withOptions(optionsWith("clientPin", &kFalse)), 1, ""},
        CheckDeviceCase{"OtherAaguid", infoAnswer(replaced(goodInfo(), integer(3), bytes(Bytes(16, 0x11)))), -1,
                        "Invalid AAGUID"},
        CheckDeviceCase{"AaguidTooLong",
                        infoAnswer(replaced(goodInfo(), integer(3), bytes(concat({supportedAaguid(), {0}})))), -1,
                        "Invalid AAGUID"},
        CheckDeviceCase{"NoClientPin", withOptions(optionsWith("clientPin", nullptr)), -1,
                        " :Client Pin Not Support\n"},
        CheckDeviceCase{"NoManagement", withOptions(optionsWith("userVerificationMgmtPreview", nullptr)), -1,
                        " :User Verification Mgmt Preview Not Support\n"},
        CheckDeviceCase{"ManagementFalse", withOptions(optionsWith("userVerificationMgmtPreview", &kFalse)), 1, ""},
        CheckDeviceCase{"GetinfoFails", answer(0x01), -1, "parseCBORResponse() returns -1"}),
    [](const testing::TestParamInfo<CheckDeviceCase>& info) { return std::string(info.param.name); });

TEST_F(GetInfoTest, CheckDeviceNamesTheMissingFeatureAndAFailedGetinfo) {
  // The answers are taken in the order they were queued, so withoutPin must run before failing.
  // Both objects are built from the same entry.
  key.queueAnswer(withOptions(optionsWith("clientPin", nullptr)));
  key.queueAnswer(answer(0x01));
  AuthNGetInfo withoutPin(*entry);
  AuthNGetInfo failing(*entry);
  const Output noPin = capture([&] { withoutPin.CheckDevice(); });
  const Output failed = capture([&] { failing.CheckDevice(); });

  // MatchesRegex has to cover the entire error output, so this is its only line. The message about
  // the failed getinfo goes to the standard output instead, among other lines, hence
  // ContainsRegex.
  EXPECT_THAT(noPin.err, testing::MatchesRegex("classes/authn/authngetinfo#[0-9]+ :Client Pin Not Support\n"));
  EXPECT_THAT(failed.out, testing::ContainsRegex("classes/authn/authngetinfo#[0-9]+ : getinfo returns -1\n"));
}

}  // namespace

namespace {

// ---- Keys of other USB IDs: the row comes from the options, the facts from the answer

struct OtherKeyCase {
  const char* name;
  Bytes answer;
  int result;
  // This and the two fields below aren't looked at when result is negative, as the test returns
  // before it.
  KeyKind kind;
  std::int64_t pinProtocol;
  bool permissionTokens;
};

// nullptr leaves an option out. clientPin is always there, because CheckDevice refuses a key
// without it; the NoClientPin case therefore writes its options by hand.
Entries standardOptions(const Bytes* bioEnroll, const Bytes* preview, const Bytes* pinUvAuthToken) {
  Entries options = {{text("clientPin"), kTrue}};
  if (bioEnroll != nullptr) options.emplace_back(text("bioEnroll"), *bioEnroll);
  if (preview != nullptr) options.emplace_back(text("userVerificationMgmtPreview"), *preview);
  if (pinUvAuthToken != nullptr) options.emplace_back(text("pinUvAuthToken"), *pinUvAuthToken);
  return options;
}

// Sixteen bytes of 0x3F stand for an AAGUID other than the supported one. The default list names
// PIN protocol 2 before 1; a case that expects protocol 1 passes a list with only that.
Bytes standardInfo(const Entries& options, const Bytes& protocols = array({integer(2), integer(1)})) {
  return infoAnswer(replaced(replaced(replaced(goodInfo(), integer(3), bytes(Bytes(16, 0x3F))), integer(4), map(options)),
                             integer(6), protocols));
}

class OtherKeyTest : public GetInfoTest, public testing::WithParamInterface<OtherKeyCase> {};

TEST_P(OtherKeyTest, GetsTheRowOfItsOptions) {
  // Set before info is built and asked, so CheckDevice chooses the row by the reported options
  // instead of insisting on the supported AAGUID.
  entry->setDeviceIds(0x1209, 0x0001);
  key.queueAnswer(GetParam().answer);
  AuthNGetInfo info(*entry);
  int result = 99;
  const Output output = capture([&] { result = info.CheckDevice(); });

  ASSERT_EQ(result, GetParam().result) << output.err;
  // A refused key ends here, before matchedProfile() is dereferenced.
  if (result < 0) return;
  EXPECT_EQ(info.matchedProfile()->kind, GetParam().kind);
  EXPECT_THAT(output.out, HasSubstr(std::string("key kind: ") + info.matchedProfile()->name + "\n"));
  const KeyFacts facts = info.factsFromInfo();
  EXPECT_EQ(facts.pinProtocol, GetParam().pinProtocol);
  EXPECT_EQ(facts.permissionTokens, GetParam().permissionTokens);
  // This condition picks out SupportedAaguidOtherIds, the one preview case with PIN protocol 1 and
  // the only accepted one built on goodInfo's AAGUID. A new preview case with protocol 1 and the
  // 0x3F bytes would need this changed.
  const Bytes expectedAaguid = GetParam().kind == KeyKind::kPreviewFingerprint && facts.pinProtocol == 1
                                   ? supportedAaguid()
                                   : Bytes(16, 0x3F);
  EXPECT_EQ(Bytes(facts.aaguid.begin(), facts.aaguid.end()), expectedAaguid);
}

// A named constant because standardOptions takes addresses; an integer where the options should
// hold true or false.
const Bytes kFortyTwo = integer(42);

// bioEnroll decides by presence, so false still gives the standard row, and it goes before the
// preview option. permissionTokens, in contrast, follows the value of pinUvAuthToken: true sets
// it; false, absence or a wrong type doesn't. From the list 2, 1 protocol 2 is taken, which
// doesn't show whether the first or the higher one wins.
INSTANTIATE_TEST_SUITE_P(
    Answers, OtherKeyTest,
    testing::Values(
        OtherKeyCase{"BioEnroll", standardInfo(standardOptions(&kFalse, nullptr, &kTrue)), 1,
                     KeyKind::kStandardFingerprint, 2, true},
        OtherKeyCase{"BioEnrollWinsOverPreview", standardInfo(standardOptions(&kTrue, &kTrue, &kTrue)), 1,
                     KeyKind::kStandardFingerprint, 2, true},
        OtherKeyCase{"PreviewOnly", standardInfo(standardOptions(nullptr, &kFalse, nullptr)), 1,
                     KeyKind::kPreviewFingerprint, 2, false},
        // The supported model's AAGUID and option under other USB IDs is not the supported model.
        OtherKeyCase{"SupportedAaguidOtherIds", infoAnswer(goodInfo()), 1, KeyKind::kPreviewFingerprint, 1, false},
        OtherKeyCase{"Neither", standardInfo(standardOptions(nullptr, nullptr, &kFalse), array({integer(1)})), 1,
                     KeyKind::kNoFingerprint, 1, false},
        // Wrong types are not taken: no bioEnroll, no pinUvAuthToken.
        OtherKeyCase{"WrongTypes", standardInfo(standardOptions(&kFortyTwo, nullptr, &kFortyTwo)), 1,
                     KeyKind::kNoFingerprint, 2, false},
        OtherKeyCase{"NoClientPin", standardInfo({{text("bioEnroll"), kTrue}}), -1, KeyKind::kNoFingerprint, 0,
                     false}),
    [](const testing::TestParamInfo<OtherKeyCase>& info) { return std::string(info.param.name); });

// Member 0x0E is optional: goodInfo lacks it and is accepted. A value of the wrong type is ignored
// without failing Getinfo, unlike a wrong type in the members 1 to 6.
TEST_F(GetInfoTest, KeepsTheFirmwareVersionWhenGivenAsANumber) {
  key.queueAnswer(infoAnswer(replaced(goodInfo(), integer(0x0E), integer(0x010203))));
  key.queueAnswer(infoAnswer(replaced(goodInfo(), integer(0x0E), text("1.2.3"))));
  AuthNGetInfo given(*entry);
  AuthNGetInfo mistyped(*entry);
  int results[2] = {-9, -9};
  const Output output = capture([&] {
    results[0] = given.Getinfo();
    results[1] = mistyped.Getinfo();
  });

  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  // hasFirmwareVersion() tells a reported version from none, so it is to be asked before
  // firmwareVersion() is used.
  EXPECT_TRUE(given.hasFirmwareVersion());
  EXPECT_EQ(given.firmwareVersion(), 0x010203u);
  EXPECT_FALSE(mistyped.hasFirmwareVersion());
  // Printed in hexadecimal without padding, so 0x010203 loses its leading zero.
  EXPECT_THAT(output.out, HasSubstr("firmwareVersion: 0x10203\n"));
}

}  // namespace

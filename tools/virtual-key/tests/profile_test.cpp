// The standard profiles beside the prototype: each kind of key starts with its own identity,
// in this process and as a child, reaches fingerprint management through its own command byte
// only, and refuses what its kind refuses. The PIN protocols and enrolments are judged by
// python3-fido2 and fido2-token (tests/peer).
#include "hidclient.h"
#include "virtualkey/virtualkey.h"

#include "quorvex/buildconstants.h"

#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace {

using testclient::Bytes;
using testclient::HidClient;
using virtualkey::Json;
using virtualkey::Profile;
using virtualkey::cbor::Value;

// Both branches hand back the same KeyControl interface, so a caller can run identical checks on
// an in-process key and on one run from the test executable's path. A failed start leaves its
// reason in error, which callers print after testing the pointer.
std::unique_ptr<virtualkey::KeyControl> startKey(const virtualkey::Options& options, bool child, std::string& error) {
  if (child) return virtualkey::VirtualKeyProcess::start(options, &error, VIRTUAL_KEY_EXECUTABLE_FOR_TESTS);
  return virtualkey::VirtualKey::start(options, &error);
}

// A CBOR map with a single pair, key 6 set to true. It carries no PIN or token, so the status it
// gets depends on whether the command byte is served at all.
const Bytes kGetModality = {0xA1, 0x06, 0xF5};

TEST(Profiles, EachKindStartsWithItsOwnIdentityInProcessAndAsAChild) {
  struct Case {
    Profile profile;
    bool child;
    std::string productName;  // empty: the profile's own
    // The first byte must answer kGetModality with status 0, the second must be refused as an
    // unknown command; the two profiles swap them.
    std::uint8_t bioCommand, otherCommand;
    const char* bioOption;
  };
  const Case cases[] = {
      {Profile::Standard, false, "", 0x09, 0x40, "bioEnroll"},
      {Profile::Standard, true, "", 0x09, 0x40, "bioEnroll"},
      {Profile::StandardPreview, false, "", 0x40, 0x09, "userVerificationMgmtPreview"},
      // The child gets the profile and a product string of the test's own on its command line.
      {Profile::StandardPreview, true, "Renamed Key", 0x40, 0x09, "userVerificationMgmtPreview"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(virtualkey::ProfileTraits::of(c.profile).name) + (c.child ? ", child" : "");
    virtualkey::Options options;
    options.config = virtualkey::KeyConfig::forProfile(c.profile);
    // Overriding the name for just one case leaves the others to prove the profile's built-in
    // product string.
    if (!c.productName.empty()) options.config.identity.productName = c.productName;
    std::string error;
    auto key = startKey(options, c.child, error);
    ASSERT_TRUE(key) << what << ": " << error;
    auto state = Json::parse(key->stateJson());
    ASSERT_TRUE(state) << what;
    EXPECT_EQ((*state)["authenticator"]["profile"].asString(), virtualkey::ProfileTraits::of(c.profile).name) << what;
    EXPECT_EQ((*state)["authenticator"]["templateCapacity"].asInt(), 10) << what;

    HidClient hid(key->devicePath());
    ASSERT_TRUE(hid.isOpen()) << what;
    hidraw_devinfo info{};
    ASSERT_EQ(ioctl(hid.fd(), HIDIOCGRAWINFO, &info), 0) << what;
    // The kernel declares product as a signed 16-bit field. Without the cast an id of 0x8000 or
    // above would turn negative and differ from kProductId even when the bits are equal.
    EXPECT_NE(static_cast<std::uint16_t>(info.product), buildconstants::kProductId) << what;
    char name[64] = {};
    const int length = ioctl(hid.fd(), HIDIOCGRAWNAME(sizeof name), name);
    const std::string expectedName = c.productName.empty() ? "Virtual FIDO2 Fingerprint Key" : c.productName;
    // The ioctl returns the number of bytes copied, terminating zero included: the 29 characters
    // of the default name give 30, and "Renamed Key" gives 12.
    EXPECT_EQ(length, static_cast<int>(expectedName.size() + 1)) << what;
    EXPECT_EQ(std::string(name), expectedName) << what;
    char cut[8] = {};
    EXPECT_EQ(ioctl(hid.fd(), HIDIOCGRAWNAME(sizeof cut), cut), 8) << what << ": cut to the caller's buffer";
    // Eight bytes fill the buffer and leave no terminator, so the string is built with an explicit
    // length. Reading cut as a C string would run past its end.
    EXPECT_EQ(std::string(cut, 8), expectedName.substr(0, 8)) << what;

    const std::uint32_t cid = hid.init();
    ASSERT_NE(cid, 0u) << what;
    auto getInfo = hid.ctap(cid, 0x04, {});
    ASSERT_EQ(getInfo.status, 0) << what;
    const auto& aaguid = getInfo.body->find(3)->byteString();
    // Entry 3 of the getInfo answer is the AAGUID. A standard profile must not present the
    // prototype's, just as its product id must differ above.
    EXPECT_FALSE(std::equal(aaguid.begin(), aaguid.end(), buildconstants::kAaguid.begin())) << what;
    const auto& options4 = getInfo.body->find(4)->entries();
    // This tests that the option is listed, whatever its value: an entry set to false, such as
    // enrolment support with no finger enrolled, still counts as present.
    auto hasOption = [&](const std::string& optionName) {
      return std::any_of(options4.begin(), options4.end(),
                         [&](const auto& entry) { return entry.first.textString() == optionName; });
    };
    EXPECT_TRUE(hasOption(c.bioOption)) << what;
    EXPECT_TRUE(hasOption("pinUvAuthToken")) << what;

    EXPECT_EQ(hid.ctap(cid, c.bioCommand, kGetModality).status, 0) << what;
    // The request is the same as on the line before, so the command byte alone makes the
    // difference between success and 0x01, invalid command.
    EXPECT_EQ(hid.ctap(cid, c.otherCommand, kGetModality).status, 0x01) << what;
  }
}

TEST(Profiles, ThePrototypeKeepsItsOwnAnswers) {
  std::string error;
  // Default options give the prototype, so this test also pins down what a caller gets without
  // choosing a profile.
  auto key = virtualkey::VirtualKey::start({}, &error);
  ASSERT_TRUE(key) << error;
  HidClient hid(key->devicePath());
  char name[64];
  EXPECT_EQ(ioctl(hid.fd(), HIDIOCGRAWNAME(sizeof name), name), -1) << "no product string";
  // errno describes the ioctl just above; a system call placed between the two could overwrite it.
  EXPECT_EQ(errno, ENOTTY);
  const std::uint32_t cid = hid.init();
  EXPECT_EQ(hid.ctap(cid, 0x09, kGetModality).status, 0x01);
  auto sensor = hid.ctap(cid, 0x40, {0xA2, 0x01, 0x01, 0x02, 0x07});
  ASSERT_EQ(sensor.status, 0);
  // Comparing encoded bytes instead of single entries means that an additional or missing key in
  // the sensor answer fails the test too.
  EXPECT_EQ(sensor.body->encode(), Value::map().put(2, Value::uint(1)).put(3, Value::uint(5)).encode());
}

// Requests refused before any PIN or finger is asked for, so that they need no key agreement.
TEST(Profiles, RefusalsOfEachKind) {
  // Key 3 is an empty map and key 6 is 32 zero bytes, so neither could complete a real exchange.
  // The expected status has to come from a check made before they are used.
  auto clientPin = [](int protocol, int sub, std::optional<std::uint64_t> permissions) {
    Value request = Value::map()
                        .put(1, Value::uint(static_cast<std::uint64_t>(protocol)))
                        .put(2, Value::uint(static_cast<std::uint64_t>(sub)))
                        .put(3, Value::map())
                        .put(6, Value::bytes(Bytes(32)));
    // Leaving key 9 out and sending it as zero are different requests: an empty optional expects
    // 0x14, missing parameter, while a value of 0 expects 0x02, invalid parameter.
    if (permissions) request.put(9, Value::uint(*permissions));
    return request.encode();
  };
  // The MAC is all zeros, and its length follows the protocol: the cases pass 32 bytes for
  // protocol two and 16 for protocol one, so that the refusal is about the token and not about the
  // size.
  auto bio = [](int sub, int protocol, std::size_t macLength) {
    return Value::map()
        .put(1, Value::uint(1))
        .put(2, Value::uint(static_cast<std::uint64_t>(sub)))
        .put(4, Value::uint(static_cast<std::uint64_t>(protocol)))
        .put(5, Value::bytes(Bytes(macLength)))
        .encode();
  };
  struct Case {
    const char* what;
    Profile profile;
    std::uint8_t command;
    Bytes params;
    int status;
  };
  // One ungranted permission bit is enough to refuse the whole request: 0x28 is 0x20 with 0x08 and
  // gets 0x40, although 0x08 alone passes that check and stops at 0x35, no PIN set. 0x0C combines
  // 0x04 and 0x08, both granted, and also reaches 0x35. These results rely on a new key without a
  // PIN or fingers.
  const Case cases[] = {
      {"PIN protocol three", Profile::Standard, 0x06, clientPin(3, 1, {}), 0x02},
      {"token with permissions, none asked for", Profile::Standard, 0x06, clientPin(2, 9, {}), 0x14},
      {"token with no permission", Profile::Standard, 0x06, clientPin(2, 9, 0), 0x02},
      {"large blob writes are not granted", Profile::Standard, 0x06, clientPin(2, 9, 0x10), 0x40},
      {"nor is authenticator configuration", Profile::StandardPreview, 0x06, clientPin(2, 9, 0x28), 0x40},
      {"permissions are checked before the PIN", Profile::Standard, 0x06, clientPin(2, 9, 0x08), 0x35},
      {"credential management is granted", Profile::Standard, 0x06, clientPin(2, 9, 0x04), 0x35},
      {"with bio enrolment too", Profile::StandardPreview, 0x06, clientPin(2, 9, 0x0C), 0x35},
      {"a finger's token with nothing enrolled", Profile::StandardPreview, 0x06, clientPin(1, 6, 0x08), 0x30},
      {"no token granted, protocol two", Profile::Standard, 0x09, bio(4, 2, 32), 0x33},
      {"no token granted, protocol one", Profile::StandardPreview, 0x40, bio(4, 1, 16), 0x33},
      {"vendor enumeration", Profile::Standard, 0x09, {0xA2, 0x01, 0x01, 0x02, 0x18, 0xF0}, 0x3E},
      {"vendor retry counter", Profile::StandardPreview, 0x40, {0xA2, 0x01, 0x01, 0x02, 0x18, 0xF2}, 0x3E},
      {"prototype: no tokens with permissions", Profile::Prototype, 0x06, clientPin(1, 9, 0x08), 0x3E},
      {"prototype: no token from a finger", Profile::Prototype, 0x06, clientPin(1, 6, 0x08), 0x3E},
      {"prototype: no protocol two", Profile::Prototype, 0x06, clientPin(2, 1, {}), 0x02},
  };
  // One key per profile serves all of that profile's cases in turn, so a case added here must not
  // set a PIN, enrol a finger or otherwise change what later cases meet.
  for (Profile profile : {Profile::Prototype, Profile::Standard, Profile::StandardPreview}) {
    virtualkey::Options options;
    options.config = virtualkey::KeyConfig::forProfile(profile);
    std::string error;
    auto key = virtualkey::VirtualKey::start(options, &error);
    ASSERT_TRUE(key) << error;
    HidClient hid(key->devicePath());
    const std::uint32_t cid = hid.init();
    for (const auto& c : cases) {
      if (c.profile == profile) {
        EXPECT_EQ(hid.ctap(cid, c.command, c.params).status, c.status) << c.what;
      }
    }
  }
}

}  // namespace

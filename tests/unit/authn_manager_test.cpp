// Key discovery over the in-memory HID backend: what is skipped with which line, what is
// listed, and what a listed entry carries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "authn_testkey.h"
#include "authnmanager.h"
#include "quorvex/buildconstants.h"

namespace {

using namespace authntest;
using testing::HasSubstr;

// Runs EnumerateDevices against a fake HID backend and checks the returned count, the device list
// and the captured log text. The fixture puts the fake into key mode on one fixed channel. A test
// then sets the devices to enumerate or passes extra paths, queues getInfo answers where a key
// should be asked, and calls discover(), which fills the list and output the assertions read.
// Devices and answers must be in place before discover() runs.
constexpr ctaphid::ChannelId kChannel = {0x21, 0x22, 0x23, 0x24};
const char kModule[] = "classes/authn/authnmanager";

// Status 0 followed by a CBOR map with keys 1 to 6, in which only the AAGUID varies. Integers take
// their shortest form: 1200 is 0x04B0, too big for one byte, so it is written as 19 04 B0.
Bytes infoAnswer(const Bytes& aaguid) {
  return answer(0, map({{integer(1), array({text("FIDO_2_0")})},
                        {integer(2), array({text("hmac-secret")})},
                        {integer(3), bytes(aaguid)},
                        {integer(4), map({{text("clientPin"), kFalse}, {text("userVerificationMgmtPreview"), kTrue}})},
                        {integer(5), integer(1200)},
                        {integer(6), array({integer(1)})}}));
}

Bytes supportedInfo() { return infoAnswer(Bytes(buildconstants::kAaguid.begin(), buildconstants::kAaguid.end())); }

platform::HidDeviceInfo fidoKey(const std::string& path) {
  platform::HidDeviceInfo device;
  device.path = path;
  device.vendorId = buildconstants::kVendorId;
  device.productId = buildconstants::kProductId;
  device.usagePage = platform::kFidoUsagePage;
  return device;
}

class DiscoveryTest : public testing::Test {
 protected:
  DiscoveryTest() { key.actAsKey(kChannel); }

  int discover(const std::vector<std::string>& extraPaths = {}) {
    // Matches none of the counts the tests expect, so a result that is never assigned fails them.
    int result = -2;
    output = capture([&] { result = EnumerateDevices(deviceList, extraPaths); });
    return result;
  }

  fakehid::FakeHidBackend key;
  std::vector<CTAPCommand> deviceList{CTAPCommand()};  // a stale entry the call must drop
  Output output;
};

TEST_F(DiscoveryTest, NoDevicesGiveAnEmptyList) {
  EXPECT_EQ(discover(), 0);
  EXPECT_TRUE(deviceList.empty());
}

TEST_F(DiscoveryTest, SkipsWhatIsNoFidoCollectionWithOneLineEach) {
  platform::HidDeviceInfo keyboard;
  keyboard.path = "/dev/input-keyboard";
  keyboard.isHid = false;
  keyboard.deviceType = 1;
  platform::HidDeviceInfo mouse;
  mouse.path = "/dev/hidraw-mouse";
  mouse.usagePage = 0x0001;
  key.devices = {keyboard, mouse};

  EXPECT_EQ(discover(), 0);
  EXPECT_TRUE(deviceList.empty());
  // The lines follow enumeration order: the keyboard falls at the HID check, which prints its
  // device type 1, and the mouse at the usage page check.
  EXPECT_EQ(withoutLinePrefixes(output.err, kModule),
            "Device type isn't HID(2), 1, continue\n"
            "HID Usage Page isn't 0xF1D0, 0x0001, continue\n");
  // Both devices are turned down before a channel is requested from them.
  EXPECT_EQ(key.initRequests(), 0);
}

TEST_F(DiscoveryTest, ListsSupportedKeysInEnumerationOrder) {
  platform::HidDeviceInfo other = fidoKey("/dev/hidraw-b");
  // A different product ID must not keep a key off the list; its AAGUID still matches.
  other.productId = 0x0042;
  key.devices = {fidoKey("/dev/hidraw-a"), other};
  // One answer per key, used up in enumeration order. They are identical, so path and product ID
  // tell the entries apart.
  key.queueAnswer(supportedInfo());
  key.queueAnswer(supportedInfo());

  ASSERT_EQ(discover(), 2);
  ASSERT_EQ(deviceList.size(), 2u);
  EXPECT_EQ(deviceList[0].devicePath(), "/dev/hidraw-a");
  EXPECT_EQ(deviceList[1].devicePath(), "/dev/hidraw-b");
  EXPECT_EQ(deviceList[0].channel(), kChannel);
  EXPECT_EQ(deviceList[0].vendorId(), buildconstants::kVendorId);
  EXPECT_EQ(deviceList[1].productId(), 0x0042);
  EXPECT_EQ(deviceList[0].responseLength, 0) << "entries hold no response";
  EXPECT_FALSE(deviceList[0].isOpen());
  EXPECT_EQ(key.initRequests(), 2);
  // The IDs are spelled out here, so a change to the build constants has to be made in these
  // patterns as well.
  EXPECT_THAT(output.out,
              testing::ContainsRegex("classes/authn/authnmanager#[0-9]+ : Device#0\n"
                                     "classes/authn/authnmanager#[0-9]+ : Vendor ID: 0x1209, Product ID: 0xB10F\n"));
  EXPECT_THAT(output.out,
              testing::ContainsRegex("classes/authn/authnmanager#[0-9]+ : Device#1\n"
                                     "classes/authn/authnmanager#[0-9]+ : Vendor ID: 0x1209, Product ID: 0x0042\n"));
}

TEST_F(DiscoveryTest, SkipsAKeyOfAnotherModel) {
  key.devices = {fidoKey("/dev/hidraw-a")};
  // Differs from supportedInfo() in the AAGUID alone, which pins the rejection to that field.
  key.queueAnswer(infoAnswer(Bytes(16, 0x99)));

  EXPECT_EQ(discover(), 0);
  EXPECT_TRUE(deviceList.empty());
  EXPECT_THAT(output.err, HasSubstr("Invalid AAGUID"));
  EXPECT_THAT(output.err, testing::ContainsRegex("classes/authn/authnmanager#[0-9]+ : CheckDevice\\(\\) returns -1\n"));
}

TEST_F(DiscoveryTest, LooksAtTheGivenPathsToo) {
  // key.devices stays empty, so the single entry can come only from the extra path.
  key.queueAnswer(supportedInfo());
  ASSERT_EQ(discover({"/tmp/virtual-key"}), 1);
  EXPECT_EQ(deviceList[0].devicePath(), "/tmp/virtual-key");
}

TEST_F(DiscoveryTest, AKeyWhoseFirstInitFailsIsListedWithoutAChannel) {
  key.devices = {fidoKey("/dev/hidraw-a")};
  int initAnswers = 0;
  key.tweakInitAnswer([&](fakehid::Report& report) {
    // Byte 7 follows the 4-byte channel, the command byte and the 2-byte length, so it is the
    // first nonce byte. XOR with 0xFF flips all its bits and guarantees a mismatch; later INIT
    // answers pass unchanged.
    if (initAnswers++ == 0) report[7] ^= 0xFF;  // a wrong nonce: not this INIT's answer
  });
  key.queueAnswer(supportedInfo());

  ASSERT_EQ(discover(), 1);
  EXPECT_EQ(key.initRequests(), 2) << "getInfo allocated a channel of its own";
  // The channel from the second INIT is not carried into the listed entry.
  EXPECT_FALSE(deviceList[0].hasChannel());
  EXPECT_THAT(output.err, HasSubstr("CommandINIT() returns -1"));
}

}  // namespace

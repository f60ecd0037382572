// The command classes and key discovery against a running virtual key, through the program's
// real hidraw layer: every operation the workers run, with the key's retry and blocking rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "authnclientpin.h"
#include "authngetinfo.h"
#include "authnmanager.h"
#include "authnreset.h"
#include "authnuserverification.h"
#include "capture.h"
#include "casename.h"
#include "quorvex/buildconstants.h"
#include "virtualkey/virtualkey.h"

namespace {

using testing::HasSubstr;
using testsupport::capture;
using testsupport::Output;
using testsupport::PrintTo;

// Callers run Getinfo() on info first; this helper does not. The -1 matches neither 0 nor 1, so an
// option that was never read cannot pass for one that is off or on.
int optionOf(const AuthNGetInfo& info, AuthNGetInfo::Option option) {
  int value = -1;
  capture([&] { value = info.GetOptionStatus(option); });
  return value;
}

std::vector<std::uint8_t> pinBytes(const std::string& pin) { return std::vector<std::uint8_t>(pin.begin(), pin.end()); }

// Returns null after recording a test failure with the key's own error text. A function that
// returns a value cannot use ASSERT_NE, so each caller checks the pointer itself before using it.
std::unique_ptr<virtualkey::VirtualKey> startKey(const virtualkey::KeyConfig& config = {}) {
  virtualkey::Options options;
  options.config = config;
  std::string error;
  auto key = virtualkey::VirtualKey::start(options, &error);
  EXPECT_NE(key, nullptr) << error;
  return key;
}

class VirtualKeyTest : public testing::Test {
 protected:
  // Each test gets its own key, with no PIN and no templates carried over from another test. A
  // failed ASSERT here keeps the test body from running, so the bodies may use key and entry()
  // without checking.
  void SetUp() override {
    key = startKey();
    ASSERT_NE(key, nullptr);
    int found = 0;
    capture([&] { found = EnumerateDevices(deviceList, {key->devicePath()}); });
    ASSERT_EQ(found, 1);
  }

  // front() needs a list that is not empty, which SetUp() has made sure of. The reference points
  // into deviceList, so do not hold it across another EnumerateDevices() into that list.
  const CTAPCommand& entry() const { return deviceList.front(); }

  // Asks through a new session, so the answer is the key's counter and not something an earlier
  // session remembered. The tests see 8 when it is full and 7 after one wrong PIN.
  int retries() {
    AuthNClientPin session(entry());
    int result = -1;
    capture([&] { result = session.GetRetries(); });
    return result;
  }

  // The PIN can be sent only after a key agreement, so SetPIN() runs only when that returned 0. If
  // it did not, the result stays -1, the same value a refused PIN gives.
  int setPin(const std::string& pin) {
    AuthNClientPin session(entry());
    const auto newPin = pinBytes(pin);
    int result = -1;
    capture([&] {
      if (session.GetKeyAgreement() == 0) {
        result = session.SetPIN(newPin.data(), static_cast<int>(newPin.size()));
      }
    });
    return result;
  }

  // A session that asked for a PIN token with pin; the token result in *tokenResult.
  std::unique_ptr<AuthNClientPin> tokenSession(const std::string& pin, int* tokenResult, Output* output = nullptr) {
    // On the heap, so that a caller can go on with the same session: ChangePIN() and the
    // fingerprint commands build on what was agreed here.
    auto session = std::make_unique<AuthNClientPin>(entry());
    const auto currentPin = pinBytes(pin);
    *tokenResult = -99;
    // The -99 remains only when the key agreement failed. That keeps it apart from the results the
    // tests expect of GetPINToken(): 0, -2, -3 and -4.
    const Output captured = capture([&] {
      if (session->GetKeyAgreement() == 0) {
        *tokenResult = session->GetPINToken(currentPin.data(), static_cast<int>(currentPin.size()));
      }
    });
    if (output != nullptr) *output = captured;
    return session;
  }

  // For tests that want only the outcome: the session is dropped at once, but its effect on the
  // key's retry counter stays.
  int tokenResult(const std::string& pin, Output* output = nullptr) {
    int result = 0;
    tokenSession(pin, &result, output);
    return result;
  }

  // Needs a PIN set on the key beforehand. The PIN session ends when this returns, while the
  // returned object lives on with the token for enrolling and removing. Failures are recorded
  // without stopping, so the pointer is never null.
  std::unique_ptr<AuthNUserVerification> fingerprintSession(const std::string& pin) {
    int result = 0;
    auto session = tokenSession(pin, &result);
    EXPECT_EQ(result, 0);
    auto uv = std::make_unique<AuthNUserVerification>(*session);
    capture([&] { result = uv->CheckFingerprintSupport(); });
    EXPECT_GE(result, 0);
    return uv;
  }

  // Lists through a session that has made no key agreement and asked for no token, so it also
  // works when no PIN is set or when an earlier token is no longer valid.
  std::vector<TemplateInfo> listTemplates(Output* output = nullptr) {
    AuthNUserVerification uv{AuthNClientPin(entry())};
    int result = -1;
    const Output captured = capture([&] { result = uv.EnumerateTemplate(); });
    EXPECT_EQ(result, 0) << captured.err;
    if (output != nullptr) *output = captured;
    return uv.templates();
  }

  // Declared before deviceList, so it is destroyed after it: the entries go first, then the key
  // they describe.
  std::unique_ptr<virtualkey::VirtualKey> key;
  std::vector<CTAPCommand> deviceList;
};

// ---- Discovery

TEST_F(VirtualKeyTest, DiscoveryListsTheKeyWithItsIds) {
  std::vector<CTAPCommand> found;
  int count = 0;
  const Output output = capture([&] { count = EnumerateDevices(found, {key->devicePath()}); });

  ASSERT_EQ(count, 1);
  EXPECT_EQ(found[0].devicePath(), key->devicePath());
  EXPECT_TRUE(found[0].hasChannel());
  EXPECT_EQ(found[0].vendorId(), buildconstants::kVendorId);
  EXPECT_EQ(found[0].productId(), buildconstants::kProductId);
  EXPECT_THAT(output.out, HasSubstr(" : Device#0\n"));
  // The numbers are written out as printed text, so a change to the build constants compared above
  // has to be made here too.
  EXPECT_THAT(output.out, HasSubstr(" : Vendor ID: 0x1209, Product ID: 0xB10F\n"));
}

// One way to make a key unsuitable. name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores; change edits a default configuration before the key
// starts.
struct SkippedKeyCase {
  const char* name;
  std::function<void(virtualkey::KeyConfig&)> change;
  const char* errorLine;
};

// Not derived from VirtualKeyTest, whose SetUp() demands that discovery finds the key, which is
// just what must not happen here.
class SkippedKeyTest : public testing::TestWithParam<SkippedKeyCase> {};

TEST_P(SkippedKeyTest, DiscoveryLeavesItOut) {
  virtualkey::KeyConfig config;
  GetParam().change(config);
  const auto key = startKey(config);
  ASSERT_NE(key, nullptr);
  std::vector<CTAPCommand> found;
  int count = -1;
  const Output output = capture([&] { count = EnumerateDevices(found, {key->devicePath()}); });

  EXPECT_EQ(count, 0);
  EXPECT_TRUE(found.empty());
  EXPECT_THAT(output.err, HasSubstr(GetParam().errorLine));
  // Two lines are expected for each skipped key: the case's own reason, and this general result,
  // which is the same in all cases.
  EXPECT_THAT(output.err, HasSubstr(" : CheckDevice() returns -1\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SkippedKeyTest,
    testing::Values(
        SkippedKeyCase{"OtherAaguid", [](virtualkey::KeyConfig& c) { c.identity.aaguid.fill(0x42); },
                       " : Invalid AAGUID\n"},
        SkippedKeyCase{"NoClientPin", [](virtualkey::KeyConfig& c) { c.identity.options["clientPin"] = "absent"; },
                       " :Client Pin Not Support\n"},
        SkippedKeyCase{"NoFingerprintManagement",
                       [](virtualkey::KeyConfig& c) { c.identity.options["userVerificationMgmtPreview"] = "absent"; },
                       " :User Verification Mgmt Preview Not Support\n"}),
    [](const testing::TestParamInfo<SkippedKeyCase>& info) { return std::string(info.param.name); });

// The option has two states here: 0 means the key can have a PIN but none is set, 1 means one is
// set. Each state is read with its own Getinfo() call, as the object filled before setPin() cannot
// show the change.
TEST_F(VirtualKeyTest, GetinfoReportsWhetherAPinIsSet) {
  AuthNGetInfo before(entry());
  capture([&] { before.Getinfo(); });
  EXPECT_EQ(optionOf(before, AuthNGetInfo::kOptionClientPin), 0);

  ASSERT_EQ(setPin("1234"), 0);
  AuthNGetInfo after(entry());
  capture([&] { after.Getinfo(); });
  EXPECT_EQ(optionOf(after, AuthNGetInfo::kOptionClientPin), 1);
  EXPECT_EQ(after.aaguid(), buildconstants::kAaguid);
}

// ---- PIN

TEST_F(VirtualKeyTest, SetAndChangeThePin) {
  ASSERT_EQ(setPin("1234"), 0);
  EXPECT_EQ(setPin("5678"), -1) << "a PIN is set already";
  EXPECT_EQ(tokenResult("1234"), 0);

  int result = 0;
  auto session = tokenSession("1234", &result);
  ASSERT_EQ(result, 0);
  const auto currentPin = pinBytes("1234");
  const auto newPin = pinBytes("87654321");
  // 4 and 8 are the lengths of the two PINs above, so they change together with the texts.
  capture([&] { result = session->ChangePIN(currentPin.data(), 4, newPin.data(), 8); });
  ASSERT_EQ(result, 0);

  EXPECT_EQ(tokenResult("87654321"), 0);
  EXPECT_EQ(retries(), 8);
}

// The counter goes 8, 7, 8: a wrong PIN takes one off, and the next right one fills it again.
TEST_F(VirtualKeyTest, AWrongPinCostsOneRetry) {
  ASSERT_EQ(setPin("1234"), 0);
  ASSERT_EQ(retries(), 8);
  Output output;
  EXPECT_EQ(tokenResult("4321", &output), -4);
  EXPECT_THAT(output.err, HasSubstr(" : PIN Invalid.\n"));
  EXPECT_EQ(retries(), 7);

  EXPECT_EQ(tokenResult("1234"), 0);
  EXPECT_EQ(retries(), 8) << "the right PIN restores the counter";
}

// This block comes after three wrong PINs in a row, long before the eight retries are used up. The
// results run -4, -4, -3, and -3 again for the right PIN.
TEST_F(VirtualKeyTest, ThreeWrongPinsBlockUntilPowerCycle) {
  ASSERT_EQ(setPin("1234"), 0);
  EXPECT_EQ(tokenResult("0000"), -4);
  EXPECT_EQ(tokenResult("0000"), -4);
  Output output;
  EXPECT_EQ(tokenResult("0000", &output), -3);
  EXPECT_THAT(output.err, HasSubstr(" : PIN authentication, pinAuth, blocked. Requires power recycle to reset.\n"));
  EXPECT_EQ(tokenResult("1234"), -3) << "even the right PIN until the power cycle";

  ASSERT_TRUE(key->powerCycle());
  // An ASSERT inside the lambda leaves only the lambda, so after a failure here the test still
  // goes on to the next line.
  capture([&] { ASSERT_EQ(EnumerateDevices(deviceList, {key->devicePath()}), 1); });
  EXPECT_EQ(tokenResult("1234"), 0);
}

TEST_F(VirtualKeyTest, NoRetriesLeftBlocksThePin) {
  ASSERT_EQ(setPin("1234"), 0);
  // Sets the counter directly. Using it up with wrong PINs would run into the block after three of
  // them, which gives -3 and not the -2 wanted here.
  ASSERT_TRUE(key->setPinRetries(0));
  EXPECT_EQ(retries(), 0);
  Output output;
  EXPECT_EQ(tokenResult("1234", &output), -2);
  EXPECT_THAT(output.err, HasSubstr(" : PIN Blocked.\n"));
}

// ---- Fingerprints

TEST_F(VirtualKeyTest, EnrolsAFingerprintDespiteARefusedSample) {
  ASSERT_EQ(setPin("1234"), 0);
  auto uv = fingerprintSession("1234");
  // The statuses the samples are to get, in order: 0 is a good sample, 3 a refused one, then 0
  // again.
  ASSERT_TRUE(key->autoFinger(10, {0, 3, 0}));

  int result = -1;
  capture([&] { result = uv->BeginEnroll(); });
  ASSERT_EQ(result, 0);
  ASSERT_GT(uv->templateIdLength(), 0);
  // BeginEnroll() already takes the first sample, so its status goes in before the loop adds those
  // of CaptureSamples().
  std::vector<std::int32_t> sampleStatuses{uv->lastEnrollSampleStatus()};
  // A refused sample still returns 0, so only the remaining count ends the loop. The limit of 20
  // turns a key that never finishes into a failed check below instead of an endless test.
  for (int attempt = 0; uv->remainingSamples() != 0 && attempt < 20; ++attempt) {
    capture([&] { result = uv->CaptureSamples(); });
    ASSERT_EQ(result, 0);
    sampleStatuses.push_back(uv->lastEnrollSampleStatus());
  }

  EXPECT_EQ(uv->remainingSamples(), 0);
  // Without this the test would also pass if the refused sample had never come up.
  EXPECT_THAT(sampleStatuses, testing::Contains(3));
  const std::vector<TemplateInfo> templates = listTemplates();
  ASSERT_EQ(templates.size(), 1u);
  EXPECT_EQ(templates[0].templateIdLength, uv->templateIdLength());
}

TEST_F(VirtualKeyTest, AFailedSampleIsReportedInTheSampleStatus) {
  ASSERT_EQ(setPin("1234"), 0);
  auto uv = fingerprintSession("1234");
  // BeginEnroll() uses up the 0, so the 12 falls to the one CaptureSamples() call below.
  ASSERT_TRUE(key->autoFinger(10, {0, 12}));
  int result = -1;
  capture([&] { result = uv->BeginEnroll(); });
  ASSERT_EQ(result, 0);
  const Output output = capture([&] { result = uv->CaptureSamples(); });
  EXPECT_EQ(result, 0) << "the key reports the failure in the sample status";
  EXPECT_EQ(uv->lastEnrollSampleStatus(), 12);
}

TEST_F(VirtualKeyTest, ListingAnEmptyKeyGivesNoTemplates) {
  Output output;
  // An empty key is not an error: listTemplates() itself expects the command to return 0, and only
  // the message tells that nothing was found.
  EXPECT_TRUE(listTemplates(&output).empty());
  EXPECT_THAT(output.err, HasSubstr("There are no enrollments existing on authenticator for passed templateId"));
}

TEST_F(VirtualKeyTest, RemovesTheChosenTemplate) {
  // Templates are put straight into the key, which saves two enrolments and gives them known names
  // to tell them apart.
  ASSERT_TRUE(key->addTemplate("left"));
  ASSERT_TRUE(key->addTemplate("right"));
  ASSERT_EQ(setPin("1234"), 0);
  const std::vector<TemplateInfo> before = listTemplates();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].friendlyName, "left");

  auto uv = fingerprintSession("1234");
  // RemoveTemplate() takes no argument; it acts on the id set here, so this call has to come
  // first.
  capture([&] { uv->SetTemplateId(before[0].templateId.data(), before[0].templateIdLength); });
  int result = -1;
  capture([&] { result = uv->RemoveTemplate(); });
  ASSERT_EQ(result, 0);

  const std::vector<TemplateInfo> after = listTemplates();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].friendlyName, "right");
}

TEST_F(VirtualKeyTest, RemovalNeedsTheRightToken) {
  ASSERT_TRUE(key->addTemplate("left"));
  ASSERT_EQ(setPin("1234"), 0);
  const std::vector<TemplateInfo> before = listTemplates();
  ASSERT_EQ(before.size(), 1u);

  // A token from before a reset of the key's token: the key refuses the pinAuth.
  auto uv = fingerprintSession("1234");
  ASSERT_TRUE(key->powerCycle());
  capture([&] { uv->SetTemplateId(before[0].templateId.data(), before[0].templateIdLength); });
  // Starts at 0 so that the -1 expected below can come only from RemoveTemplate().
  int result = 0;
  const Output output = capture([&] { result = uv->RemoveTemplate(); });
  EXPECT_EQ(result, -1);
  EXPECT_THAT(output.out, HasSubstr(" : status: 0x33\n")) << "CTAP2_ERR_PIN_AUTH_INVALID";
  // The refusal must also have left the template in place, not merely returned an error.
  EXPECT_EQ(listTemplates().size(), 1u);
}

TEST_F(VirtualKeyTest, ReadsTheFingerprintRetryCounter) {
  ASSERT_TRUE(key->setUvRetries(2));
  AuthNUserVerification uv{AuthNClientPin(entry())};
  int result = -1;
  capture([&] { result = uv.GettingRetries(); });
  EXPECT_EQ(result, 2);
}

// ---- Reset

TEST_F(VirtualKeyTest, ResetAfterATouchClearsPinAndTemplates) {
  ASSERT_TRUE(key->addTemplate("left"));
  ASSERT_EQ(setPin("1234"), 0);
  // Arranged before the reset is sent, because ResetAuthenticator() does not return until the key
  // has been touched or has given up waiting.
  ASSERT_TRUE(key->autoTouch(10));

  AuthNReset reset(entry());
  int result = -1;
  const Output output = capture([&] { result = reset.ResetAuthenticator(); });
  ASSERT_EQ(result, 0);
  // Compared as a whole, so any further output on this stream fails the test.
  EXPECT_EQ(output.out, "status: 0x00\n");

  AuthNGetInfo info(entry());
  capture([&] { info.Getinfo(); });
  EXPECT_EQ(optionOf(info, AuthNGetInfo::kOptionClientPin), 0);
  EXPECT_TRUE(listTemplates().empty());
}

}  // namespace

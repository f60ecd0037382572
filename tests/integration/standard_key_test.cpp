// The command classes against the virtual key's standard profiles (a CTAP 2.1 fingerprint key
// through 0x09, and the same key through the preview command 0x40): the row discovery picks,
// protocol two with permission tokens, the enrolment's sample feedback, names, removal and the
// UV retry counter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "authnclientpin.h"
#include "authnmanager.h"
#include "authnuserverification.h"
#include "capture.h"
#include "sharedstate.h"
#include "virtualkey/virtualkey.h"

namespace {

using testing::HasSubstr;
using testsupport::capture;
using testsupport::Output;
using virtualkey::Profile;

// The PIN start() sets on the key. The wrong PIN test uses "9999", so this one must differ from
// it.
const std::string kPin = "1234";

// Returns null when the key does not start and records the reason with EXPECT, since a function
// that returns a value cannot use ASSERT. Callers have to assert on the result before using it.
std::unique_ptr<virtualkey::VirtualKey> startKey(const virtualkey::KeyConfig& config) {
  virtualkey::Options options;
  options.config = config;
  std::string error;
  auto key = virtualkey::VirtualKey::start(options, &error);
  EXPECT_NE(key, nullptr) << error;
  return key;
}

// The key's own count of requests, used to show that a call sent nothing. It is -1 when the state
// cannot be parsed, so a caller comparing two counts must first check that one is positive.
long requestsSeen(virtualkey::VirtualKey& key) {
  auto state = virtualkey::Json::parse(key.stateJson());
  return state ? (*state)["requests"].asInt() : -1;
}

// ---- Discovery: the row each kind of key gets, and what getInfo tells of it

struct DiscoveryCase {
  const char* name;
  Profile profile;
  // Adjusts the profile's configuration before the key starts. An entry of nullptr makes an empty
  // function, which the test checks for before calling.
  std::function<void(virtualkey::KeyConfig&)> change;
  KeyKind kind;
  std::int64_t pinProtocol;
  // Separate from the PIN protocol: the WithoutPermissionTokens case speaks protocol 2 and still
  // expects false.
  bool permissionTokens;
};

class DiscoveryRowTest : public testing::TestWithParam<DiscoveryCase> {};

TEST_P(DiscoveryRowTest, PicksTheRowOfWhatTheKeyReports) {
  virtualkey::KeyConfig config = virtualkey::KeyConfig::forProfile(GetParam().profile);
  if (GetParam().change) GetParam().change(config);
  const auto key = startKey(config);
  ASSERT_NE(key, nullptr);
  // Starts at -1, a value that cannot be mistaken for the single key expected or for none found.
  std::vector<CTAPCommand> found;
  int count = -1;
  const Output output = capture([&] { count = EnumerateDevices(found, {key->devicePath()}); });

  ASSERT_EQ(count, 1) << output.err;
  EXPECT_EQ(found[0].profile().kind, GetParam().kind);
  EXPECT_EQ(found[0].facts().pinProtocol, GetParam().pinProtocol);
  EXPECT_EQ(found[0].facts().permissionTokens, GetParam().permissionTokens);
  // Compared with the configuration after the change was applied, so the expectation follows
  // whatever the case altered.
  EXPECT_EQ(found[0].facts().aaguid, config.identity.aaguid);
  EXPECT_EQ(found[0].facts().productName, config.identity.productName);
  // Discovery prints a "key kind:" line only for keys other than the supported model, and the name
  // in it comes from the profile row that was picked.
  if (GetParam().kind == KeyKind::kSupportedModel) {
    EXPECT_THAT(output.out, testing::Not(HasSubstr("key kind:")));
  } else {
    EXPECT_THAT(output.out, HasSubstr(std::string("key kind: ") + found[0].profile().name + "\n"));
    EXPECT_TRUE(found[0].facts().firmwareVersionKnown);
  }
}

// The cases cover the row for each profile, then changed options: both management options present,
// fingerprint management absent, and permission tokens absent. "absent" takes an option out of
// what the key reports.
INSTANTIATE_TEST_SUITE_P(
    Keys, DiscoveryRowTest,
    testing::Values(
        DiscoveryCase{"SupportedModel", Profile::Prototype, nullptr, KeyKind::kSupportedModel, 1, false},
        DiscoveryCase{"Standard", Profile::Standard, nullptr, KeyKind::kStandardFingerprint, 2, true},
        DiscoveryCase{"StandardPreview", Profile::StandardPreview, nullptr, KeyKind::kPreviewFingerprint, 2, true},
        // Both options win for the standard command.
        DiscoveryCase{"BothOptions", Profile::Standard,
                      [](virtualkey::KeyConfig& c) { c.identity.options["userVerificationMgmtPreview"] = "true"; },
                      KeyKind::kStandardFingerprint, 2, true},
        DiscoveryCase{"NoFingerprintManagement", Profile::Standard,
                      [](virtualkey::KeyConfig& c) { c.identity.options["bioEnroll"] = "absent"; },
                      KeyKind::kNoFingerprint, 2, true},
        DiscoveryCase{"WithoutPermissionTokens", Profile::StandardPreview,
                      [](virtualkey::KeyConfig& c) { c.identity.options["pinUvAuthToken"] = "absent"; },
                      KeyKind::kPreviewFingerprint, 2, false}),
    [](const testing::TestParamInfo<DiscoveryCase>& info) { return std::string(info.param.name); });

// With a standard key found first, the supported model is still the one handled first.
// Listed in any order, the supported model comes first, then a key with fingerprints of
// another kind, then one without; each counts as plugged in in the order it was found.
TEST(DiscoveryOrderTest, TheSupportedModelComesFirstAndAKeyWithoutFingerprintsLast) {
  virtualkey::KeyConfig withoutFingerprints = virtualkey::KeyConfig::forProfile(Profile::Standard);
  withoutFingerprints.identity.options["bioEnroll"] = "absent";
  const auto bare = startKey(withoutFingerprints);
  const auto standard = startKey(virtualkey::KeyConfig::forProfile(Profile::Standard));
  const auto supported = startKey(virtualkey::KeyConfig::forProfile(Profile::Prototype));
  ASSERT_NE(bare, nullptr);
  ASSERT_NE(standard, nullptr);
  ASSERT_NE(supported, nullptr);
  std::vector<CTAPCommand> found;
  // The paths are given in the reverse of the expected order, so the result cannot come out right
  // by merely keeping the order of discovery.
  capture([&] { EnumerateDevices(found, {bare->devicePath(), standard->devicePath(), supported->devicePath()}); });
  ASSERT_EQ(found.size(), 3u);
  SharedState state;
  state.setKeyList(std::move(found));
  const std::vector<CTAPCommand> listed = state.keyList();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].profile().kind, KeyKind::kSupportedModel);
  EXPECT_EQ(listed[0].devicePath(), supported->devicePath());
  EXPECT_EQ(listed[1].profile().kind, KeyKind::kStandardFingerprint);
  EXPECT_EQ(listed[2].profile().kind, KeyKind::kNoFingerprint);
  // The number starts at 1 and follows discovery, not the sorted list: the supported model is
  // listed first but was found third.
  EXPECT_EQ(state.pluggedOrder(bare->devicePath()), 1);
  EXPECT_EQ(state.pluggedOrder(standard->devicePath()), 2);
  EXPECT_EQ(state.pluggedOrder(supported->devicePath()), 3);

  // The user's choice stays first when the keys are listed anew.
  ASSERT_TRUE(state.chooseKey(bare->devicePath()));
  // A new vector, because found was moved into the state above.
  std::vector<CTAPCommand> again;
  capture([&] { EnumerateDevices(again, {bare->devicePath(), standard->devicePath(), supported->devicePath()}); });
  state.setKeyList(std::move(again));
  // The chosen key has no fingerprints and stood last before; the user's choice outranks its kind.
  // The plugged-in numbers stay as they were after the second listing.
  EXPECT_EQ(state.keyList().front().devicePath(), bare->devicePath());
  EXPECT_EQ(state.pluggedOrder(supported->devicePath()), 3);
}

// ---- A standard key with a PIN

class StandardKeyFixture : public testing::Test {
 protected:
  // Sets the PIN before discovery, so the facts in deviceList describe a key that has one. It is
  // the only statement in the SetUp() of the suites below, so a fatal failure here makes
  // googletest skip the test body.
  void start(Profile profile) {
    key = startKey(virtualkey::KeyConfig::forProfile(profile));
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(key->setPin(kPin));
    int found = 0;
    capture([&] { found = EnumerateDevices(deviceList, {key->devicePath()}); });
    ASSERT_EQ(found, 1);
  }

  // Valid only after start() has succeeded: front() of an empty vector is undefined.
  const CTAPCommand& entry() const { return deviceList.front(); }

  // A fingerprint session after a key agreement and a token: with the bio permission when
  // withPermissions, else from getPinToken. The token's result in *tokenResult.
  std::unique_ptr<AuthNUserVerification> session(const std::string& pin, bool withPermissions, int* tokenResult) {
    AuthNClientPin clientPin(entry());
    *tokenResult = -99;
    const std::vector<std::uint8_t> bytes(pin.begin(), pin.end());
    capture([&] {
      // Without a key agreement no token can be asked for. The early return leaves *tokenResult at
      // -99, so a test expecting 0 fails instead of reading an old value.
      if (clientPin.GetKeyAgreement() != 0) return;
      *tokenResult = withPermissions ? clientPin.GetFingerprintToken(bytes.data(), static_cast<int>(bytes.size()))
                                     : clientPin.GetPINToken(bytes.data(), static_cast<int>(bytes.size()));
    });
    // Built even when the token failed, so the tests look at *tokenResult to learn whether the
    // session can do anything.
    auto uv = std::make_unique<AuthNUserVerification>(clientPin);
    // The limits from the sensor info are in place once session() returns;
    // ProtocolTwoTokenWithPermissionsListsTheKey reads them without a further call.
    capture([&] { uv->CheckFingerprintSupport(); });
    return uv;
  }

  // The usual session: right PIN, bio permission. A failed token is recorded, but the session is
  // still returned.
  std::unique_ptr<AuthNUserVerification> tokenSession() {
    int result = 0;
    auto uv = session(kPin, true, &result);
    EXPECT_EQ(result, 0);
    return uv;
  }

  // Reads the key's templates through a session of its own, which means a new token. The key ends
  // an older token when it gives out a new one, so open a fresh session after calling this, as
  // NamesListsAndRemovesTemplates does.
  std::vector<TemplateInfo> list() {
    auto uv = tokenSession();
    int result = -1;
    const Output output = capture([&] { result = uv->EnumerateTemplate(); });
    EXPECT_EQ(result, 0) << output.err;
    return uv->templates();
  }

  // One enrolment with the samples the key gets; the statuses the steps reported.
  std::vector<std::int32_t> enrol(AuthNUserVerification& uv, const std::vector<int>& samples, int* result) {
    // The samples are status codes, 0 being a good one. The list may be shorter than the
    // enrolment: {0} alone is enough to complete one of four samples.
    EXPECT_TRUE(key->autoFinger(5, samples));
    std::vector<std::int32_t> statuses;
    capture([&] { *result = uv.BeginEnroll(); });
    // When the key refuses to begin there is no sample, so the list stays empty and *result tells
    // of the failure.
    if (*result != 0) return statuses;
    // Beginning the enrolment already takes the first sample, so statuses[0] belongs to
    // BeginEnroll() and statuses[1] to the first CaptureSamples().
    statuses.push_back(uv.lastEnrollSampleStatus());
    // Ends when the enrolment is complete or a sample says the key is full. The limit of 20 steps
    // keeps a test from hanging if neither comes; a refused sample just uses up a step.
    for (int step = 0; step < 20 && !uv.enrollmentComplete() && uv.lastSampleVerdict() != SampleVerdict::kFull;
         ++step) {
      capture([&] { *result = uv.CaptureSamples(); });
      // A failed command brought no sample, so no status is added for it.
      if (*result != 0) break;
      statuses.push_back(uv.lastEnrollSampleStatus());
    }
    return statuses;
  }

  std::unique_ptr<virtualkey::VirtualKey> key;
  std::vector<CTAPCommand> deviceList;
};

// Joins the fixture with a parameter interface, because the same fixture also serves
// SampleFeedbackTest, which takes another parameter type.
class StandardKeyTest : public StandardKeyFixture, public testing::WithParamInterface<Profile> {
 protected:
  void SetUp() override { start(GetParam()); }
};

TEST_P(StandardKeyTest, ProtocolTwoTokenWithPermissionsListsTheKey) {
  int result = 0;
  auto uv = session(kPin, true, &result);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(uv->pinProtocolVersion(), 2);
  EXPECT_EQ(uv->samplesPerFingerprint(), 4) << "from the key's sensor info";
  EXPECT_EQ(uv->friendlyNameLimit(), 32u) << "from the key's sensor info";
  const Output output = capture([&] { result = uv->EnumerateTemplate(); });
  EXPECT_EQ(result, 0) << output.err;
  EXPECT_TRUE(uv->templates().empty());
}

TEST_P(StandardKeyTest, AWrongPinUnderProtocolTwoCostsARetry) {
  int result = 0;
  // The returned session is dropped; only the token's result matters here.
  session("9999", true, &result);
  EXPECT_EQ(result, AuthNClientPin::kPinInvalid);
  AuthNClientPin clientPin(entry());
  int retries = -1;
  capture([&] { retries = clientPin.GetRetries(); });
  // The counter starts at eight, and one wrong PIN leaves seven. It is read through a new client
  // PIN object that holds no token.
  EXPECT_EQ(retries, 7);
}

// A token from getPinToken is valid but lacks the bio permission. The refusal must have its own
// result, so it is not confused with a wrong PIN or a general failure.
TEST_P(StandardKeyTest, AGetPinTokenTokenIsRefusedDistinctlyForFingerprints) {
  int result = 0;
  auto uv = session(kPin, false, &result);
  ASSERT_EQ(result, 0) << "getPinToken itself succeeds";
  const Output output = capture([&] { result = uv->EnumerateTemplate(); });
  EXPECT_EQ(result, AuthNClientPin::kTokenRefused);
  EXPECT_THAT(output.err, HasSubstr("the key refused the token (0x33)"));
}

TEST_P(StandardKeyTest, NamesListsAndRemovesTemplates) {
  // Put on the key directly, so it takes index 0 and the template enrolled next takes index 1.
  ASSERT_TRUE(key->addTemplate("Alice"));
  auto uv = tokenSession();
  int result = -1;
  enrol(*uv, {0}, &result);
  ASSERT_EQ(result, 0);
  ASSERT_TRUE(uv->enrollmentComplete());

  std::vector<TemplateInfo> templates = list();
  ASSERT_EQ(templates.size(), 2u);
  EXPECT_EQ(templates[0].friendlyName, "Alice");
  EXPECT_EQ(templates[0].templateIdLength, 16);
  EXPECT_EQ(templates[1].friendlyName, "") << "a nameless template is listed";
  // Copied because templates is assigned anew at the end of the test.
  const TemplateInfo nameless = templates[1];

  auto naming = tokenSession();
  // Taken after the session is open, so the requests for its token are not counted against the
  // call under test.
  const long before = requestsSeen(*key);
  // Rules out -1. Two failed readings would be equal and would let the check that nothing was sent
  // pass.
  ASSERT_GT(before, 0);
  const Output tooLong =
      capture([&] { result = naming->SetFriendlyName(nameless.templateId.data(), nameless.templateIdLength,
                                                     std::string(33, 'x')); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(requestsSeen(*key), before) << "a name that is too long is not sent";
  EXPECT_THAT(tooLong.err, HasSubstr("the name has 33 bytes, the key takes at most 32; nothing sent"));

  // Exactly 32 bytes, the limit itself, must be accepted; 33 was refused above before reaching the
  // key.
  const std::string longest(32, 'B');
  const Output named = capture(
      [&] { result = naming->SetFriendlyName(nameless.templateId.data(), nameless.templateIdLength, longest); });
  EXPECT_EQ(result, 0) << named.err;

  auto removal = tokenSession();
  // RemoveTemplate() takes no argument, so the template to remove must be set first.
  removal->SetTemplateId(templates[0].templateId.data(), templates[0].templateIdLength);
  capture([&] { result = removal->RemoveTemplate(); });
  EXPECT_EQ(result, 0);

  templates = list();
  ASSERT_EQ(templates.size(), 1u);
  // The one left bears the new name, which shows both that the rename was stored and that the
  // right template was removed.
  EXPECT_EQ(templates[0].friendlyName, longest);
}

TEST_P(StandardKeyTest, UvRetriesComeFromClientPin) {
  ASSERT_TRUE(key->setUvRetries(3));
  // The braces matter: with parentheses the line would declare a function named uv instead of an
  // object. No key agreement or token comes first, so the counter is readable without a PIN.
  AuthNUserVerification uv{AuthNClientPin(entry())};
  int retries = -1;
  capture([&] { retries = uv.GettingRetries(); });
  EXPECT_EQ(retries, 3);
}

TEST_P(StandardKeyTest, AFullKeyRefusesTheEnrolmentWithAStatusNotASample) {
  // Ten templates fill this key; the next enrolment must be refused.
  for (int index = 0; index < 10; ++index) ASSERT_TRUE(key->addTemplate("t" + std::to_string(index)));
  auto uv = tokenSession();
  int result = 0;
  const std::vector<std::int32_t> statuses = enrol(*uv, {0}, &result);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(statuses.empty());
  // The refusal comes as the status of the command, before any sample. A key can also report being
  // full through a sample's feedback, as in the DatabaseFull case below; keyFull() is true either
  // way.
  EXPECT_EQ(uv->lastStatus(), 0x17);
  EXPECT_TRUE(uv->keyFull());
}

INSTANTIATE_TEST_SUITE_P(Profiles, StandardKeyTest, testing::Values(Profile::Standard, Profile::StandardPreview),
                         [](const testing::TestParamInfo<Profile>& info) {
                           // The test only needs to tell two profiles apart. A third one added to
                           // the values would get the name "StandardPreview" too and clash.
                           return std::string(info.param == Profile::Standard ? "Standard" : "StandardPreview");
                         });

// ---- Sample feedback: which statuses keep an enrolment going and which end it

struct FeedbackCase {
  const char* name;
  // The status the key gives for the second sample of the enrolment; the samples around it are
  // good.
  int feedback;
  SampleVerdict verdict;
};

class SampleFeedbackTest : public StandardKeyFixture, public testing::WithParamInterface<FeedbackCase> {
 protected:
  void SetUp() override { start(Profile::Standard); }
};

// The standard key needs four good samples. A refused code gives 0, code, 0, 0, 0, which is five
// statuses and one template. DatabaseFull stops the loop after 0, 0x0C, and no template is stored.
TEST_P(SampleFeedbackTest, KeepsGoingOrEnds) {
  const FeedbackCase& feedback = GetParam();

  auto uv = tokenSession();
  int result = -1;
  const std::vector<std::int32_t> statuses = enrol(*uv, {0, feedback.feedback, 0}, &result);
  ASSERT_EQ(result, 0);
  // Asserted, not expected, because the next line reads statuses[1].
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[1], feedback.feedback);
  // Asks the verdict function directly as well, so a wrong mapping shows up apart from the way the
  // enrolment went.
  EXPECT_EQ(sampleVerdict(uv->profile(), feedback.feedback), feedback.verdict);
  if (feedback.verdict == SampleVerdict::kRefused) {
    EXPECT_TRUE(uv->enrollmentComplete());
    EXPECT_EQ(statuses.size(), 5u) << "four good samples and the refused one";
    EXPECT_EQ(list().size(), 1u);
  } else {
    EXPECT_TRUE(uv->keyFull());
    EXPECT_FALSE(uv->enrollmentComplete());
    EXPECT_TRUE(list().empty()) << "the enrolment ended without a template";
  }
}

// Only DatabaseFull ends an enrolment. The other codes cost one sample and let it go on, including
// Exists and MergeFailure.
INSTANTIATE_TEST_SUITE_P(
    Codes, SampleFeedbackTest,
    testing::Values(FeedbackCase{"TooHigh", 0x01, SampleVerdict::kRefused},
                    FeedbackCase{"TooSkewed", 0x08, SampleVerdict::kRefused},
                    FeedbackCase{"MergeFailure", 0x0A, SampleVerdict::kRefused},
                    FeedbackCase{"Exists", 0x0B, SampleVerdict::kRefused},
                    FeedbackCase{"DatabaseFull", 0x0C, SampleVerdict::kFull},
                    FeedbackCase{"NoUserActivity", 0x0D, SampleVerdict::kRefused},
                    FeedbackCase{"NoUpTransition", 0x0E, SampleVerdict::kRefused}),
    [](const testing::TestParamInfo<FeedbackCase>& info) { return std::string(info.param.name); });

}  // namespace

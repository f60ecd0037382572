// The passkey work against a virtual key with passkeys, on both forms of credential management
// (0x0A on the standard key, 0x41 on the preview one): the store read whole after the PIN, a
// passkey deleted by its credential id and an account renamed, each followed by the store read
// again; a token the key took back asked for again without doing the request twice; one PIN
// for fingerprints and passkeys where the key grants both at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "casename.h"
#include "passkeylookup.h"
#include "pintext.h"
#include "sharedstate.h"
#include "virtualkey/virtualkey.h"
#include "workers.h"

namespace {

using passkeylookup::hexOf;
using passkeylookup::withCredentialId;
using testsupport::PrintTo;
using virtualkey::Profile;

// The fixture sets this PIN on the key and verifyPin() types it, so both sides stay equal when it
// changes. The edge test at the end types it on a key that has no PIN.
const std::string kPin = "1234";

// Takes ints so the tables below can be written as plain brace lists without a cast for each
// value. Only the low eight bits are kept: 0x1A1 would silently become 0xA1, so keep the values
// within 0 to 255.
std::vector<std::uint8_t> bytesOf(std::initializer_list<int> values) {
  std::vector<std::uint8_t> bytes;
  for (int value : values) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

// Three passkeys over two sites; names with characters of two, three and four bytes.
const virtualkey::PasskeyPreset kPresets[] = {
    {"example.com", "Example", bytesOf({1, 1}), "alice@example.com", "Alice Ärger", bytesOf({0xA1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
    {"example.com", "Example", bytesOf({1, 2}), "zoë", "Zoë Müller ✓", bytesOf({0xA2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
    {"login.example.org", std::nullopt, bytesOf({2, 1}), "bob", std::nullopt, bytesOf({0xB1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
};

// One form of credential management to run the suite on. The name becomes the end of the test's
// name and part of the trace file's name, so it must consist of letters, digits or underscores.
struct FormCase {
  const char* name;
  Profile profile;
  // Whether a rename is expected to succeed on this form. When false, the rename test expects
  // kFailed and the old names still in place.
  bool renames;
};

// Holds one virtual key filled with kPresets and one program state that has discovered it. Tests
// act through run() and verifyPin(), then compare the program's report with the key's own state
// and with the trace of requests.
class PasskeyWorkTest : public testing::TestWithParam<FormCase> {
 protected:
  // An ASSERT inside start() returns only from start(). The macro passes the failure on, and
  // googletest then skips the test body, which would otherwise use a key that is null or half set
  // up.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start(GetParam().profile, true)); }

  // The order matters: the PIN and the passkeys are on the key before it is discovered, so the
  // offer checked at the end describes a key that is already set up.
  void start(Profile profile, bool withPin) {
    virtualkey::Options options;
    options.config = virtualkey::KeyConfig::forProfile(profile);
    options.tracePath = traceFile();
    // requestsNamed() counts over the whole file, so lines left by an earlier run of the same test
    // must not be there when the key starts.
    std::remove(options.tracePath.c_str());
    std::string error;
    key = virtualkey::VirtualKey::start(options, &error);
    ASSERT_NE(key, nullptr) << error;
    if (withPin) ASSERT_TRUE(key->setPin(kPin));
    // The order of kPresets is also the order of the key's store. The rename test relies on it
    // when it reads passkeys[0], and the deletion test when it compares storedIds().
    for (const auto& preset : kPresets) ASSERT_TRUE(key->addPasskey(preset).has_value());
    ASSERT_FALSE(discoverKeys(*state, {key->devicePath()}).empty());
    ASSERT_TRUE(firstKeyIsManaged(*state));
    ASSERT_TRUE(state->keyOffer().passkeys);
  }

  // One trace per test: ctest runs them side by side.
  static std::string traceFile() {
    // For a parameterized test this gives a name such as "SomeTest/credMgmt". The slash would be
    // read as a directory, so the file becomes "passkeywork-SomeTest-credMgmt.trace". The suite's
    // name is not part of it, so two suites in this file must not use the same test name, or they
    // would share a trace.
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& ch : name) {
      if (ch == '/') ch = '-';
    }
    return testing::TempDir() + "passkeywork-" + name + ".trace";
  }

  // The PIN typed and OK pressed: the typed PIN serves that one operation.
  ProbeResult verifyPin(PinMode mode) {
    // The mode and the PIN reach runPinOperation() through the state, not as arguments, so both
    // must be set before the call.
    state->pinMode = mode;
    state->setCurrentPin(pintext::pinBytesOf(kPin));
    return runPinOperation(*state, ProbeOperation::kVerifyPin);
  }

  // The report carries two outcomes: request for the action itself and listing for the reading of
  // the store that follows it. A failed deletion or rename can therefore still come with a good
  // list. kList needs no passkey, hence the default.
  PasskeyReport run(PasskeyAction action, PasskeyEntry passkey = {}) {
    return runPasskeyRequest(*state, PasskeyRequest{action, std::move(passkey)});
  }

  // What the key itself holds, independent of what the program believes. A function that returns a
  // value cannot use ASSERT, so a parse failure is recorded with EXPECT and an empty Json is
  // returned.
  virtualkey::Json keyState() {
    auto parsed = virtualkey::Json::parse(key->stateJson());
    EXPECT_TRUE(parsed);
    return parsed ? (*parsed)["authenticator"] : virtualkey::Json();
  }

  // The ids in the key's own order as lower-case hex, ready to compare with hexOf() of a preset.
  std::vector<std::string> storedIds() {
    std::vector<std::string> ids;
    const virtualkey::Json authenticator = keyState();
    for (std::size_t i = 0; i < authenticator["passkeys"].size(); ++i) {
      ids.push_back(authenticator["passkeys"][i]["credentialId"].asString());
    }
    return ids;
  }

  // How many requests of this command reached the key so far (for clientPIN, of this
  // sub-command; 0: any).
  int requestsNamed(const std::string& name, int subCommand = 0) {
    int count = 0;
    for (const virtualkey::Json& line : virtualkey::readTrace(traceFile())) {
      // The trace holds other lines besides requests, so the direction is checked as well as the
      // name. Otherwise an exchange could be counted more than once.
      if (line["dir"].asString() != "request" || line["name"].asString() != name) continue;
      // In a clientPIN request, map key 2 holds the sub-command. Other commands number their
      // fields differently, so pass a sub-command only together with "clientPIN".
      if (subCommand == 0 || line["cbor"]["2"].asInt() == subCommand) ++count;
    }
    return count;
  }

  // Declared before state on purpose or not, the order has an effect: members are destroyed in
  // reverse, so the fixture lets go of the state while the virtual key still exists.
  std::unique_ptr<virtualkey::VirtualKey> key;
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
};

TEST_P(PasskeyWorkTest, NothingIsReadBeforeThePinThenTheWholeStoreIs) {
  // The test compares against this count rather than against zero, so requests sent while the key
  // was discovered do not matter.
  const int before = requestsNamed("credentialManagement");
  const PasskeyReport locked = run(PasskeyAction::kList);
  EXPECT_EQ(locked.listing, PasskeyOutcome::kPinNeeded);
  EXPECT_EQ(requestsNamed("credentialManagement"), before);

  ASSERT_EQ(verifyPin(PinMode::kVerifyForPasskeys), ProbeResult::kDone);
  const PasskeyReport report = run(PasskeyAction::kList);
  ASSERT_EQ(report.listing, PasskeyOutcome::kDone);
  EXPECT_EQ(report.request, PasskeyOutcome::kDone);
  EXPECT_EQ(report.list.stored, 3u);
  // Three stored and 22 remaining make room for 25. Adding a preset changes this number as well as
  // the one above.
  EXPECT_EQ(report.list.remaining, 22u);
  ASSERT_EQ(report.list.sites.size(), 2u);
  EXPECT_EQ(report.list.sites[0].rpId, "example.com");
  EXPECT_EQ(report.list.sites[0].rpName, "Example");
  EXPECT_EQ(report.list.sites[1].rpId, "login.example.org");
  // The preset has no name for this site; the program reports a missing name as an empty string,
  // as it does for the user names compared below.
  EXPECT_EQ(report.list.sites[1].rpName, "");
  ASSERT_EQ(report.list.sites[0].accounts.size(), 2u);
  for (const auto& preset : kPresets) {
    // Looked up by credential id, so the test does not depend on the order of accounts within a
    // site.
    const PasskeyEntry* account = withCredentialId(report.list, preset.credentialId);
    ASSERT_NE(account, nullptr) << hexOf(preset.credentialId);
    EXPECT_EQ(account->userId, preset.userId);
    EXPECT_EQ(account->userName, preset.userName.value_or(""));
    EXPECT_EQ(account->displayName, preset.displayName.value_or(""));
  }
}

TEST_P(PasskeyWorkTest, ADeletionGoesByCredentialIdAndTheStoreIsReadAgain) {
  ASSERT_EQ(verifyPin(PinMode::kVerifyForPasskeys), ProbeResult::kDone);
  const PasskeyReport listed = run(PasskeyAction::kList);
  ASSERT_EQ(listed.listing, PasskeyOutcome::kDone);
  // Points into listed.list, so listed must outlive its use. run() takes the passkey by value and
  // works on its own copy.
  const PasskeyEntry* zoe = withCredentialId(listed.list, kPresets[1].credentialId);
  ASSERT_NE(zoe, nullptr);

  const PasskeyReport deleted = run(PasskeyAction::kDelete, *zoe);
  EXPECT_EQ(deleted.request, PasskeyOutcome::kDone);
  ASSERT_EQ(deleted.listing, PasskeyOutcome::kDone);
  EXPECT_EQ(deleted.list.stored, 2u);
  EXPECT_EQ(withCredentialId(deleted.list, kPresets[1].credentialId), nullptr);
  EXPECT_NE(withCredentialId(deleted.list, kPresets[0].credentialId), nullptr);
  // Compares the key's own store, order included: the first and third presets remain, which shows
  // that the middle one went and not its neighbour on the same site.
  EXPECT_EQ(storedIds(), (std::vector<std::string>{hexOf(kPresets[0].credentialId), hexOf(kPresets[2].credentialId)}));
}

TEST_P(PasskeyWorkTest, APasskeyAnotherClientRemovedFirstIsNotReportedDeleted) {
  ASSERT_EQ(verifyPin(PinMode::kVerifyForPasskeys), ProbeResult::kDone);
  const PasskeyReport listed = run(PasskeyAction::kList);
  ASSERT_EQ(listed.listing, PasskeyOutcome::kDone);
  // A copy, as the program would keep from a list shown earlier; it goes stale with the next two
  // steps.
  const PasskeyEntry stale = *withCredentialId(listed.list, kPresets[2].credentialId);
  // Meanwhile the store is emptied and another passkey added, by someone else.
  ASSERT_TRUE(key->clearPasskeys());
  // The store must not be left empty: with one other passkey in it, the test also shows that the
  // failed deletion did not remove something else and that the list is fresh.
  ASSERT_TRUE(key->addPasskey(kPresets[0]).has_value());

  const PasskeyReport report = run(PasskeyAction::kDelete, stale);
  // Only success is ruled out here; which failure is reported is left open.
  EXPECT_NE(report.request, PasskeyOutcome::kDone);
  ASSERT_EQ(report.listing, PasskeyOutcome::kDone) << "the list shown is the key's own";
  EXPECT_EQ(report.list.stored, 1u);
  EXPECT_NE(withCredentialId(report.list, kPresets[0].credentialId), nullptr);
}

TEST_P(PasskeyWorkTest, ARenameKeepsTheUserIdOnKeysThatRenameAndSendsNothingOnOthers) {
  ASSERT_EQ(verifyPin(PinMode::kVerifyForPasskeys), ProbeResult::kDone);
  const PasskeyReport listed = run(PasskeyAction::kList);
  ASSERT_EQ(listed.listing, PasskeyOutcome::kDone);
  // Only the two names change. The credential id and the user id go back as they were read, and
  // the checks below expect the user id unchanged.
  PasskeyEntry renamed = *withCredentialId(listed.list, kPresets[0].credentialId);
  renamed.userName = "alice.new@example.com";
  renamed.displayName = "Alice Neu ✓";

  const PasskeyReport report = run(PasskeyAction::kRename, renamed);
  // Asserted for both forms: a rename that fails must still bring back a readable list.
  ASSERT_EQ(report.listing, PasskeyOutcome::kDone);
  const PasskeyEntry* shown = withCredentialId(report.list, kPresets[0].credentialId);
  ASSERT_NE(shown, nullptr);
  // Index 0 is the renamed passkey because start() adds kPresets[0] first.
  const virtualkey::Json stored = keyState()["passkeys"][0];
  EXPECT_EQ(stored["userId"].asString(), hexOf(kPresets[0].userId));
  if (GetParam().renames) {
    EXPECT_EQ(report.request, PasskeyOutcome::kDone);
    EXPECT_EQ(shown->userName, "alice.new@example.com");
    EXPECT_EQ(stored["displayName"].asString(), "Alice Neu ✓");
  } else {
    EXPECT_EQ(report.request, PasskeyOutcome::kFailed);
    EXPECT_EQ(shown->userName, "alice@example.com");
    EXPECT_EQ(stored["displayName"].asString(), "Alice Ärger");
  }
}

TEST_P(PasskeyWorkTest, ATokenTheKeyTookBackIsAskedForAgainAndTheDeletionRunsOnce) {
  ASSERT_EQ(verifyPin(PinMode::kVerifyForPasskeys), ProbeResult::kDone);
  const PasskeyReport listed = run(PasskeyAction::kList);
  ASSERT_EQ(listed.listing, PasskeyOutcome::kDone);
  const PasskeyEntry bob = *withCredentialId(listed.list, kPresets[2].credentialId);
  // Another client takes a token of its own: the key ends the one the program holds.
  {
    // A second, separate state on the same device path plays the other client. Its PIN check
    // fetches a new token from the key, which makes the token held by the fixture's state
    // worthless without the fixture's state knowing.
    std::shared_ptr<SharedState> other = std::make_shared<SharedState>();
    ASSERT_FALSE(discoverKeys(*other, {key->devicePath()}).empty());
    other->setCurrentPin(pintext::pinBytesOf(kPin));
    other->pinMode = PinMode::kVerifyForEnrol;
    ASSERT_EQ(runPinOperation(*other, ProbeOperation::kVerifyPin), ProbeResult::kDone);
  }

  // This deletion is refused with the old token, and that refusal is how the program learns that
  // the token has ended.
  const PasskeyReport refused = run(PasskeyAction::kDelete, bob);
  EXPECT_EQ(refused.request, PasskeyOutcome::kPinNeeded);
  EXPECT_EQ(storedIds().size(), 3u) << "nothing was deleted";
  const int requestsAfterRefusal = requestsNamed("credentialManagement");
  // Now the program no longer holds a token, so it answers by itself. The equal request counts
  // show that nothing was sent to the key this time.
  EXPECT_EQ(run(PasskeyAction::kDelete, bob).request, PasskeyOutcome::kPinNeeded) << "the refused token is gone";
  EXPECT_EQ(requestsNamed("credentialManagement"), requestsAfterRefusal);

  ASSERT_EQ(verifyPin(PinMode::kVerifyForPasskeys), ProbeResult::kDone);
  // With a new token the same request goes through. Three passkeys become two, so the earlier
  // refused attempts left no second deletion behind.
  const PasskeyReport deleted = run(PasskeyAction::kDelete, bob);
  EXPECT_EQ(deleted.request, PasskeyOutcome::kDone);
  EXPECT_EQ(deleted.list.stored, 2u);
  EXPECT_EQ(storedIds().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Forms, PasskeyWorkTest,
                         testing::Values(FormCase{"credMgmt", Profile::Standard, true},
                                         FormCase{"credentialMgmtPreview", Profile::StandardPreview, false}),
                         [](const testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// Parameters belong to a suite, so a suite of its own lets this test run on the standard form
// alone while reusing the fixture.
class PasskeySessionTest : public PasskeyWorkTest {};

// On a key that grants fingerprint and passkey management in one token, the PIN typed for the
// one serves the other, with one token request.
TEST_P(PasskeySessionTest, OnePinServesFingerprintsAndPasskeys) {
  constexpr int kTokenWithPermissions = 0x09;
  const int tokensBefore = requestsNamed("clientPIN", kTokenWithPermissions);
  ASSERT_EQ(verifyPin(PinMode::kVerifyForList), ProbeResult::kDone);
  // 0x0C is 0x08 for bio enrolment together with 0x04 for credential management. The PIN was asked
  // for the fingerprint list only, yet the token covers both.
  EXPECT_EQ(keyState()["pinTokenPermissions"].asInt(), 0x0C) << "bio enrolment and credential management";
  EXPECT_EQ(run(PasskeyAction::kList).listing, PasskeyOutcome::kDone);
  refreshTemplates(*state);
  EXPECT_FALSE(state->listLocked.load()) << "the fingerprints are listed with the same token";
  // Counted as a difference across both listings: a second token request for either of them would
  // make it 2.
  EXPECT_EQ(requestsNamed("clientPIN", kTokenWithPermissions) - tokensBefore, 1);
}

INSTANTIATE_TEST_SUITE_P(Forms, PasskeySessionTest,
                         testing::Values(FormCase{"credMgmt", Profile::Standard, true}),
                         [](const testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// Uses no fixture because both cases need a setup that start() refuses: no key at all, and a key
// without a PIN.
TEST(PasskeyWorkEdges, AKeyWithoutPinOrWithoutAKeyIsToldApart) {
  std::shared_ptr<SharedState> none = std::make_shared<SharedState>();
  EXPECT_EQ(runPasskeyRequest(*none, {}).listing, PasskeyOutcome::kNoKey);

  virtualkey::Options options;
  options.config = virtualkey::KeyConfig::forProfile(Profile::Standard);
  std::string error;
  auto key = virtualkey::VirtualKey::start(options, &error);
  ASSERT_NE(key, nullptr) << error;
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
  ASSERT_FALSE(discoverKeys(*state, {key->devicePath()}).empty());
  ASSERT_TRUE(firstKeyIsManaged(*state));
  // A key without a PIN reports kNoPin rather than kPinNeeded, so the user can be told to set a
  // PIN instead of being asked for one. Typing a PIN anyway gives kNoPinSet below.
  EXPECT_EQ(runPasskeyRequest(*state, {}).listing, PasskeyOutcome::kNoPin);
  state->setCurrentPin(pintext::pinBytesOf(kPin));
  state->pinMode = PinMode::kVerifyForPasskeys;
  EXPECT_EQ(runPinOperation(*state, ProbeOperation::kVerifyPin), ProbeResult::kNoPinSet);
}

}  // namespace

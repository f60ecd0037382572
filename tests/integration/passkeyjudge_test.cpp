// The program's passkey work and a client we did not write take turns on one key: the client
// (python-fido2 through command 0x0A, fido2-token through 0x41) reads back what the program
// deleted and renamed, and the program lists exactly the passkeys the client created or sees,
// with the same ids and names. The client is tools/virtual-key/tests/peer/judge_passkeys.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "casename.h"
#include "judgefixture.h"
#include "passkeylookup.h"
#include "pintext.h"
#include "sharedstate.h"
#include "virtualkey/virtualkey.h"
#include "workers.h"

namespace {

using passkeylookup::hexOf;
using passkeylookup::withUserId;
using testsupport::PrintTo;
using virtualkey::Profile;

using judge::JudgeCase;
using judge::kPin;

// One passkey as both sides can tell it: fido2-token prints no user names, so its side
// compares without them.
struct Seen {
  std::string rpId;
  std::string credentialId;  // hexadecimal, lower case
  std::string userId;
  std::string userName;
  std::string displayName;
  // Compares all five fields, so a wrong name fails the test even when both ids agree.
  bool operator==(const Seen& other) const {
    return std::tie(rpId, credentialId, userId, userName, displayName) ==
           std::tie(other.rpId, other.credentialId, other.userId, other.userName, other.displayName);
  }
  // Orders by the ids alone. Two lists that differ only in a name then still line up entry by
  // entry, and the failure shows the name that differs.
  bool operator<(const Seen& other) const {
    return std::tie(rpId, credentialId) < std::tie(other.rpId, other.credentialId);
  }
};

// Has to stand in the same namespace as Seen, where GoogleTest finds it; failures then show the
// fields instead of raw bytes.
void PrintTo(const Seen& seen, std::ostream* out) {
  *out << "{" << seen.rpId << ", " << seen.credentialId << ", " << seen.userId << ", \"" << seen.userName << "\", \""
       << seen.displayName << "\"}";
}

class PasskeyPeerJudgeTest : public judge::JudgeTest {
 protected:

  // The program takes the key on and verifies the PIN for its passkeys.
  void takeKeyOn() {
    ASSERT_EQ(discoverKeys(*state, {key->devicePath()}), key->devicePath());
    ASSERT_TRUE(firstKeyIsManaged(*state));
    // A fatal failure in a helper leaves only that helper, so the wrapper is needed to stop here
    // as well.
    ASSERT_NO_FATAL_FAILURE(verifyPin());
  }

  // Also called on its own in the middle of a test, to get a new token after the judge has used
  // the key. The mode and the PIN must be in the state before the operation runs, since it takes
  // both from there.
  void verifyPin() {
    state->pinMode = PinMode::kVerifyForPasskeys;
    state->setCurrentPin(pintext::pinBytesOf(kPin));
    ASSERT_EQ(runPinOperation(*state, ProbeOperation::kVerifyPin), ProbeResult::kDone);
  }

  // Listing needs no passkey, so the second argument may be left out; deleting and renaming act on
  // the one given.
  PasskeyReport run(PasskeyAction action, PasskeyEntry passkey = {}) {
    return runPasskeyRequest(*state, PasskeyRequest{action, std::move(passkey)});
  }

  // Flattens the sites and their accounts into one list with a row for each passkey, in the form
  // the judge's list has.
  std::vector<Seen> programsView(const PasskeyList& list) const {
    std::vector<Seen> seen;
    for (const PasskeySiteEntry& site : list.sites) {
      for (const PasskeyEntry& account : site.accounts) {
        seen.push_back({site.rpId, hexOf(account.credentialId), hexOf(account.userId),
                        GetParam().fido2Token ? "" : account.userName, account.displayName});
      }
    }
    // The two sides need not list in the same order, so both are sorted before they are compared.
    std::sort(seen.begin(), seen.end());
    return seen;
  }

  std::string runJudge(const std::vector<std::string>& arguments, int* status) {
    return runScript(PEER_PASSKEY_JUDGE_SCRIPT, arguments, status);
  }

  // Runs the judge with the PIN, which costs the program its own token. A test that goes on with
  // the program's requests afterwards calls verifyPin() first.
  std::vector<Seen> judgesView() {
    int status = -1;
    const std::string out = runJudge({"list", key->devicePath(), kPin}, &status);
    EXPECT_EQ(status, 0) << "the judge could not list";
    const auto parsed = virtualkey::Json::parse(out);
    EXPECT_TRUE(parsed && parsed->type() == virtualkey::Json::Type::Array) << out;
    std::vector<Seen> seen;
    // The check above only records a failure, so output that is not JSON has to be caught here
    // before it is used.
    if (!parsed) return seen;
    for (std::size_t index = 0; index < parsed->size(); ++index) {
      const virtualkey::Json& entry = (*parsed)[index];
      seen.push_back({entry["rpId"].asString(), entry["credentialId"].asString(), entry["userId"].asString(),
                      entry["userName"].asString(), entry["displayName"].asString()});
    }
    std::sort(seen.begin(), seen.end());
    return seen;
  }

};

// The tests pick these by position: the first is renamed, the second deleted, the third left
// alone. They cover two accounts at one site, user ids of different lengths, names outside ASCII
// and a site without a name.
const virtualkey::PasskeyPreset kSeeded[] = {
    {"example.com", "Example", {0x01}, "alice@example.com", "Alice Ärger", {}},
    {"example.com", "Example", {0x02, 0x02}, "zoë", "Zoë Müller ✓", {}},
    {"login.example.org", std::nullopt, {0x03}, "bob", "Bob B", {}},
};

TEST_P(PasskeyPeerJudgeTest, TheJudgeReadsWhatTheProgramDeletedAndRenamed) {
  for (const auto& preset : kSeeded) ASSERT_TRUE(key->addPasskey(preset).has_value());
  ASSERT_NO_FATAL_FAILURE(takeKeyOn());
  const PasskeyReport listed = run(PasskeyAction::kList);
  ASSERT_EQ(listed.listing, PasskeyOutcome::kDone);
  EXPECT_EQ(programsView(listed.list), judgesView()) << "both sides see the same store";

  // Points into listed, which stays unchanged below because later reports go into last; so zoe is
  // still valid for the second deletion.
  const PasskeyEntry* zoe = withUserId(listed.list, kSeeded[1].userId);
  ASSERT_NE(zoe, nullptr);
  // The judge's token ended the program's: the deletion waits for the PIN, and then runs.
  EXPECT_EQ(run(PasskeyAction::kDelete, *zoe).request, PasskeyOutcome::kPinNeeded);
  ASSERT_NO_FATAL_FAILURE(verifyPin());
  PasskeyReport last = run(PasskeyAction::kDelete, *zoe);
  ASSERT_EQ(last.request, PasskeyOutcome::kDone);
  // Not every key can rename. Without it the deletion alone is compared, and last still holds the
  // deletion's report.
  if (state->keyOffer().passkeyRename) {
    // A copy, because the next request replaces last and with it the list this entry comes from.
    PasskeyEntry renamed = *withUserId(last.list, kSeeded[0].userId);
    renamed.userName = "alice.neu@example.com";
    renamed.displayName = "Alice Neu ✓";
    last = run(PasskeyAction::kRename, renamed);
    ASSERT_EQ(last.request, PasskeyOutcome::kDone);
  }
  // A report has two outcomes: that of the request, and that of the listing read again after it.
  // The list may be compared only if the second succeeded too.
  ASSERT_EQ(last.listing, PasskeyOutcome::kDone);
  const std::vector<Seen> judges = judgesView();
  EXPECT_EQ(programsView(last.list), judges) << "the program's list, read again, and the judge's";
  // Three were stored and one deleted. Sorted by site, example.com comes before login.example.org,
  // so the first entry is the renamed account.
  ASSERT_EQ(judges.size(), 2u);
  EXPECT_EQ(judges[0].userId, hexOf(kSeeded[0].userId));
  if (state->keyOffer().passkeyRename) EXPECT_EQ(judges[0].displayName, "Alice Neu ✓");
}

// fido2-token creates no passkeys: the judge that creates them is python-fido2 alone.
class PasskeyPeerJudgeCreationTest : public PasskeyPeerJudgeTest {};

TEST_P(PasskeyPeerJudgeCreationTest, TheProgramListsExactlyWhatTheJudgeCreated) {
  struct Created {
    const char* rpId;
    const char* userIdHex;
    const char* userName;
    const char* displayName;
  };
  // The user ids are given as hexadecimal because they travel on the judge's command line. The
  // names include characters of two, three and four bytes in UTF-8, to show that none is cut or
  // changed on the way.
  const Created created[] = {
      {"example.com", "c0ffee01", "jürgen@example.com", "Jürgen Groß"},
      {"example.com", "c0ffee02", "naïve", "Ναυσικά ✓"},
      {"shop.example.net", "0a0b0c", "李雷", "李雷 🙂"},
  };
  // The user touches the key for each one.
  ASSERT_TRUE(key->autoTouch(10));
  for (const Created& passkey : created) {
    int status = -1;
    runJudge({"create", key->devicePath(), kPin, passkey.rpId, passkey.userIdHex, passkey.userName, passkey.displayName},
             &status);
    ASSERT_EQ(status, 0) << "the judge could not create a passkey for " << passkey.rpId;
  }
  // The program takes the key on only after the judge is done creating, since each run of the
  // judge with the PIN would end the program's token.
  ASSERT_NO_FATAL_FAILURE(takeKeyOn());
  const PasskeyReport listed = run(PasskeyAction::kList);
  ASSERT_EQ(listed.listing, PasskeyOutcome::kDone);
  // The count the key reports is checked separately from the entries, so a list that missed one
  // would not agree with it.
  EXPECT_EQ(listed.list.stored, 3u);
  const std::vector<Seen> judges = judgesView();
  EXPECT_EQ(programsView(listed.list), judges);
  ASSERT_EQ(judges.size(), 3u);
  // shop.example.net sorts after both example.com entries, so it is the last of the three.
  EXPECT_EQ(judges[2].displayName, "李雷 🙂");
}

// Each client is paired with a key profile: the same tests run once over each of the two passkey
// commands.
INSTANTIATE_TEST_SUITE_P(Judges, PasskeyPeerJudgeTest,
                         testing::Values(JudgeCase{"python_fido2", Profile::Standard, false},
                                         JudgeCase{"fido2_token", Profile::StandardPreview, true}),
                         judge::caseName);
INSTANTIATE_TEST_SUITE_P(Judges, PasskeyPeerJudgeCreationTest,
                         testing::Values(JudgeCase{"python_fido2", Profile::Standard, false}),
                         judge::caseName);

}  // namespace

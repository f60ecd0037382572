// The workers on a key that lists its fingerprints only under a PIN token: the token a PIN gave
// stands for every later list, rename and task while the key stays, until the key refuses it;
// a full key is said so and a deletion makes room again.
#include <gtest/gtest.h>

#include <QByteArray>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "authnmanager.h"
#include "pintext.h"
#include "sharedstate.h"
#include "virtualkey/virtualkey.h"
#include "workers.h"

namespace {

class StandardWorkerTest : public testing::Test {
 protected:
  // A standard key with a PIN and named fingerprints, found as the program finds it at launch.
  void prepare(const std::vector<std::string>& names) {
    virtualkey::Options options;
    options.config = virtualkey::KeyConfig::forProfile(virtualkey::Profile::Standard);
    options.tracePath = traceFile();
    std::remove(options.tracePath.c_str());
    std::string error;
    key = virtualkey::VirtualKey::start(options, &error);
    ASSERT_NE(key, nullptr) << error;
    ASSERT_TRUE(key->setPin("1234"));
    for (const std::string& name : names) ASSERT_TRUE(key->addTemplate(name));
    ASSERT_FALSE(discoverKeys(*state, {key->devicePath()}).empty());
    ASSERT_TRUE(firstKeyIsManaged(*state));
  }

  // The PIN given on the screen that asks for it before the list.
  void givePin(PinMode mode = PinMode::kVerifyForList) {
    state->pinMode = mode;
    state->setCurrentPin(pintext::pinBytesOf("1234"));
    ASSERT_EQ(runPinOperation(*state, ProbeOperation::kVerifyPin), ProbeResult::kDone);
  }

  std::string traceFile() {
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    return testing::TempDir() + "standard-worker-" + name + ".trace";
  }

  // How many requests of a command's sub-command (key 2 of the request) reached the key so far.
  int requestsOf(const std::string& command, int subCommand) {
    int count = 0;
    for (const virtualkey::Json& line : virtualkey::readTrace(traceFile())) {
      if (line["dir"].asString() == "request" && line["name"].asString() == command &&
          line["cbor"]["2"].asInt() == subCommand) {
        ++count;
      }
    }
    return count;
  }

  // How often the key was asked for a PIN token so far.
  int tokensTaken() { return requestsOf("clientPIN", 9); }

  // The worker's posted results, oldest first.
  std::vector<WorkerResult> posted() {
    std::vector<WorkerResult> results;
    PostedResult next;
    while (state->takePosted(next)) results.push_back(next.status);
    return results;
  }

  std::unique_ptr<virtualkey::VirtualKey> key;
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
};

TEST_F(StandardWorkerTest, WithoutTheTokenTheListIsLockedAndNothingIsListed) {
  ASSERT_NO_FATAL_FAILURE(prepare({"thumb"}));
  EXPECT_TRUE(state->keyOffer().listNeedsPin);
  refreshTemplates(*state);
  EXPECT_TRUE(state->listLocked.load());
  EXPECT_EQ(state->templateCount(), 0u);
  EXPECT_EQ(state->keyOffer().samplesPerFingerprint, 4) << "the key's sensor says";
  EXPECT_EQ(state->keyOffer().nameLimit, 32);
}

TEST_F(StandardWorkerTest, OneTokenServesTheListsARenameAndADeletion) {
  ASSERT_NO_FATAL_FAILURE(prepare({"thumb", "index"}));
  ASSERT_NO_FATAL_FAILURE(givePin());
  refreshTemplates(*state);
  EXPECT_FALSE(state->listLocked.load());
  EXPECT_EQ(state->fingerprintNames(), (std::vector<std::string>{"thumb", "index"}));
  refreshTemplates(*state);

  state->selectedTemplate = 0;
  state->setPendingName("left thumb");
  renameWorker(state);
  EXPECT_EQ(posted(), std::vector<WorkerResult>{WorkerResult::kRenamed});
  EXPECT_EQ(state->fingerprintNames(), (std::vector<std::string>{"left thumb", "index"}));

  state->selectedTemplate = 1;
  state->pinMode = PinMode::kVerifyForDelete;
  deleteWorker(state);
  EXPECT_EQ(posted(), std::vector<WorkerResult>{WorkerResult::kDeleted});
  EXPECT_EQ(state->fingerprintNames(), std::vector<std::string>{"left thumb"});
  EXPECT_EQ(tokensTaken(), 1) << "the token the PIN gave stands";
}

// A token the key no longer takes is dropped: the rename says it had none and the PIN screen
// that follows says why; the list stays shown meanwhile, and the name is given once more with
// the token the PIN gives.
TEST_F(StandardWorkerTest, ARenameTheKeyTookTheTokenBackInIsGivenAgainAfterThePin) {
  ASSERT_NO_FATAL_FAILURE(prepare({"thumb"}));
  ASSERT_NO_FATAL_FAILURE(givePin());
  refreshTemplates(*state);
  state->askListPin = false;
  ASSERT_TRUE(key->fault("status 0x33"));
  state->selectedTemplate = 0;
  state->setPendingName("left thumb");
  renameWorker(state);
  EXPECT_EQ(posted(), std::vector<WorkerResult>{WorkerResult::kRenameNoToken});
  EXPECT_TRUE(state->tokenTakenBack.load());
  EXPECT_EQ(state->fingerprintNames(), std::vector<std::string>{"thumb"}) << "the list stays until the PIN";
  renameWorker(state);
  EXPECT_EQ(posted(), std::vector<WorkerResult>{WorkerResult::kRenameNoToken}) << "the refused token is gone";

  ASSERT_NO_FATAL_FAILURE(givePin(PinMode::kVerifyForRename));
  renameWorker(state);
  EXPECT_EQ(posted(), std::vector<WorkerResult>{WorkerResult::kRenamed});
  EXPECT_EQ(state->fingerprintNames(), std::vector<std::string>{"left thumb"});
  const auto keyState = virtualkey::Json::parse(key->stateJson());
  ASSERT_TRUE(keyState);
  EXPECT_EQ((*keyState)["authenticator"]["templates"][0]["name"].asString(), "left thumb") << "as the key holds it";
  EXPECT_EQ(tokensTaken(), 2);
}

// A list the key refuses the token for is no longer shown, and the PIN is asked for again.
TEST_F(StandardWorkerTest, AListTheKeyRefusesTheTokenForLocksAndAsksForThePinAgain) {
  ASSERT_NO_FATAL_FAILURE(prepare({"thumb"}));
  ASSERT_NO_FATAL_FAILURE(givePin());
  refreshTemplates(*state);
  state->askListPin = false;
  ASSERT_TRUE(key->fault("status 0x33"));
  refreshTemplates(*state);
  EXPECT_TRUE(state->listLocked.load());
  EXPECT_TRUE(state->askListPin.load());
  EXPECT_TRUE(state->tokenTakenBack.load());
  EXPECT_EQ(state->templateCount(), 0u) << "the list read with the refused token is no longer shown";
  refreshTemplates(*state);
  EXPECT_TRUE(state->listLocked.load()) << "no token is left to list with";
  EXPECT_EQ(tokensTaken(), 1);
}

TEST_F(StandardWorkerTest, AFullKeyEndsTheEnrolmentAndADeletionMakesRoom) {
  ASSERT_NO_FATAL_FAILURE(prepare(std::vector<std::string>(10, "")));
  ASSERT_NO_FATAL_FAILURE(givePin());
  refreshTemplates(*state);
  ASSERT_EQ(state->templateCount(), 10u);
  EXPECT_FALSE(state->fingerprintLimitReached()) << "a standard key sets no limit of its own";
  ASSERT_TRUE(key->autoFinger(20, {0}));
  state->workerTask = WorkerTask::kEnroll;
  enrollWorker(state);
  const std::vector<WorkerResult> enrolment = posted();
  ASSERT_FALSE(enrolment.empty());
  EXPECT_EQ(enrolment.back(), WorkerResult::kEnrollKeyFull);
  EXPECT_TRUE(state->fingerprintLimitReached());

  state->selectedTemplate = 0;
  state->workerTask = WorkerTask::kDelete;
  deleteWorker(state);
  EXPECT_EQ(posted(), std::vector<WorkerResult>{WorkerResult::kDeleted});
  EXPECT_FALSE(state->fingerprintLimitReached());
  EXPECT_EQ(state->templateCount(), 9u);
}

// An enrolment the key takes the token back in (here: used up after three of its four samples) goes on after
// the PIN with the next sample of the template the key began, without a second beginning; a key
// that no longer knows that template (it answers 0x02) gets the enrolment begun anew, said to
// the screen, and only once.
struct ResumeCase {
  const char* name;
  bool keyEndedTheEnrolment;
  int beginnings;
};

void PrintTo(const ResumeCase& resume, std::ostream* out) { *out << resume.name; }

class EnrolmentResumeTest : public StandardWorkerTest, public testing::WithParamInterface<ResumeCase> {
 protected:
  // The worker's posted results, oldest first, until the fingerprint is complete (or it ended).
  std::vector<WorkerResult> runEnrolment() {
    std::vector<WorkerResult> results;
    std::thread worker([this] { enrollWorker(state); });
    for (int waited = 0; waited < 400; ++waited) {
      PostedResult next;
      while (state->takePosted(next)) results.push_back(next.status);
      if (!results.empty() && results.back() != WorkerResult::kSampleTaken &&
          results.back() != WorkerResult::kEnrollBegunAgain) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    state->setEnrollDecision(-1);
    worker.join();
    return results;
  }

  // How many enrolments were begun (bio enrolment sub-command 1).
  int beginnings() { return requestsOf("bioEnrollment", 1); }

  int keyTemplates() {
    const auto parsed = virtualkey::Json::parse(key->stateJson());
    return parsed ? static_cast<int>((*parsed)["authenticator"]["templates"].size()) : -1;
  }

  std::string openEnrolmentOnKey() {
    const auto parsed = virtualkey::Json::parse(key->stateJson());
    return parsed ? (*parsed)["authenticator"]["enrollment"]["id"].asString() : std::string();
  }
};

TEST_P(EnrolmentResumeTest, GoesOnWhereTheKeyLeftIt) {
  ASSERT_NO_FATAL_FAILURE(prepare({}));
  ASSERT_TRUE(key->autoFinger(10, {0}));
  ASSERT_TRUE(key->setTokenUses(3));
  ASSERT_NO_FATAL_FAILURE(givePin(PinMode::kVerifyForEnrol));
  state->workerTask = WorkerTask::kEnroll;
  std::vector<WorkerResult> posted = runEnrolment();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back(), WorkerResult::kEnrollNoToken);
  EXPECT_TRUE(state->tokenTakenBack.load());
  const std::vector<std::uint8_t> open = state->openEnrolment();
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(open.data()), static_cast<int>(open.size())).toHex().toStdString(),
            openEnrolmentOnKey())
      << "the enrolment the key began is kept to go on with";
  const int samplesTaken = state->sampleProgress.load();
  EXPECT_EQ(samplesTaken, 3);

  ASSERT_TRUE(key->setTokenUses(0));
  ASSERT_NO_FATAL_FAILURE(givePin(PinMode::kVerifyForEnrol));
  if (GetParam().keyEndedTheEnrolment) ASSERT_TRUE(key->fault("status 0x02"));
  state->workerTask = WorkerTask::kEnroll;
  posted = runEnrolment();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back(), WorkerResult::kEnrollDone);
  EXPECT_EQ(std::count(posted.begin(), posted.end(), WorkerResult::kEnrollBegunAgain),
            GetParam().keyEndedTheEnrolment ? 1 : 0);
  EXPECT_EQ(keyTemplates(), 1);
  EXPECT_EQ(beginnings(), GetParam().beginnings);
  EXPECT_TRUE(state->openEnrolment().empty());
}

INSTANTIATE_TEST_SUITE_P(Keys, EnrolmentResumeTest,
                         testing::Values(ResumeCase{"KeyKeptTheEnrolment", false, 1},
                                         ResumeCase{"KeyEndedTheEnrolment", true, 2}),
                         [](const testing::TestParamInfo<ResumeCase>& info) { return info.param.name; });

}  // namespace

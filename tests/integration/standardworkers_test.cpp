// The workers on a key that lists its fingerprints only under a PIN token: the token a PIN gave
// stands for every later list, rename and task while the key stays, until the key refuses it;
// a full key is said so and a deletion makes room again.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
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
    state->setCurrentPin(pintext::pinBytesOf("1234"));
  }

  // The PIN given on the screen that asks for it before the list.
  void givePin() {
    state->pinMode = PinMode::kVerifyForList;
    ASSERT_EQ(runPinOperation(*state, ProbeOperation::kVerifyPin), ProbeResult::kDone);
  }

  std::string traceFile() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return testing::TempDir() + "standard-worker-" + info->name() + ".trace";
  }

  // How often the key was asked for a PIN token so far.
  int tokensTaken() {
    int taken = 0;
    for (const virtualkey::Json& line : virtualkey::readTrace(traceFile())) {
      if (line["dir"].asString() == "request" && line["name"].asString() == "clientPIN" &&
          line["cbor"]["2"].asInt() == 9) {
        ++taken;
      }
    }
    return taken;
  }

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

// A token the key no longer takes is dropped: the rename says it had none, the list locks and
// asks for the PIN again, and nothing is listed that the key did not list.
TEST_F(StandardWorkerTest, ARefusedTokenLocksTheListAndAsksForThePinAgain) {
  ASSERT_NO_FATAL_FAILURE(prepare({"thumb"}));
  ASSERT_NO_FATAL_FAILURE(givePin());
  refreshTemplates(*state);
  state->askListPin = false;
  ASSERT_TRUE(key->fault("status 0x33"));
  state->selectedTemplate = 0;
  state->setPendingName("left thumb");
  renameWorker(state);
  EXPECT_EQ(posted(), std::vector<WorkerResult>{WorkerResult::kRenameNoToken});
  EXPECT_TRUE(state->listLocked.load());
  EXPECT_TRUE(state->askListPin.load());
  EXPECT_EQ(state->templateCount(), 0u) << "the list read with the refused token is no longer shown";

  refreshTemplates(*state);
  EXPECT_TRUE(state->listLocked.load()) << "no token is left to list with";
  EXPECT_EQ(state->templateCount(), 0u);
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

}  // namespace

// The deletion, enrolment and reset workers run directly against a virtual key, with the
// result codes they post; no window takes part.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "authnmanager.h"
#include "pintext.h"
#include "sharedstate.h"
#include "virtualkey/virtualkey.h"
#include "workers.h"

namespace {

class WorkerTest : public testing::Test {
 protected:
  void startKey() {
    std::string error;
    key = virtualkey::VirtualKey::start({}, &error);
    ASSERT_NE(key, nullptr) << error;
  }

  virtualkey::Json keyState() {
    auto parsed = virtualkey::Json::parse(key->stateJson());
    return parsed ? *parsed : virtualkey::Json();
  }

  // A key with a PIN and fingerprints, found and listed as the program does at launch.
  void prepare(int fingerprints) {
    startKey();
    ASSERT_TRUE(key->setPin("1234"));
    for (int index = 0; index < fingerprints; ++index) ASSERT_TRUE(key->addTemplate("finger" + std::to_string(index)));
    std::vector<CTAPCommand> keys;
    ASSERT_EQ(EnumerateDevices(keys, {key->devicePath()}), 1);
    state->setKeyList(keys);
    refreshTemplates(*state);
    ASSERT_EQ(static_cast<int>(state->templateCount()), fingerprints);
    state->setCurrentPin(pintext::pinBytesOf("1234"));
  }

  int keyTemplates() { return static_cast<int>(keyState()["authenticator"]["templates"].size()); }

  std::unique_ptr<virtualkey::VirtualKey> key;
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
};

struct DeletionCase {
  const char* name;
  int selected;
  const char* pin;
  WorkerTask task;
  WorkerResult status;
  int templatesLeft;
};

void PrintTo(const DeletionCase& deletion, std::ostream* out) { *out << deletion.name; }

class DeletionTest : public WorkerTest, public testing::WithParamInterface<DeletionCase> {};

// The PIN screen's check for the deletion, then the deletion with the token it kept.
TEST_P(DeletionTest, PostsItsResult) {
  const DeletionCase& deletion = GetParam();
  prepare(2);
  state->selectedTemplate = deletion.selected;
  state->pinMode = PinMode::kVerifyForDelete;
  state->setCurrentPin(pintext::pinBytesOf(deletion.pin));
  runPinOperation(*state, ProbeOperation::kVerifyPin);
  EXPECT_EQ(state->currentPin().length, 0) << "the typed PIN is not kept";
  state->workerTask = deletion.task;
  deleteWorker(state);
  EXPECT_TRUE(state->workerPosted.load());
  EXPECT_EQ(state->workerStatus.load(), deletion.status);
  EXPECT_EQ(keyTemplates(), deletion.templatesLeft);
}

INSTANTIATE_TEST_SUITE_P(
    Selections, DeletionTest,
    testing::Values(DeletionCase{"SecondRow", 1, "1234", WorkerTask::kDelete, WorkerResult::kDeleted, 1},
                    DeletionCase{"WrongPin", 1, "9999", WorkerTask::kDelete, WorkerResult::kDeleteNoToken, 2},
                    DeletionCase{"RowOutsideTheList", 2, "1234", WorkerTask::kDelete, WorkerResult::kDeleteFailed, 2},
                    DeletionCase{"NegativeRow", -1, "1234", WorkerTask::kDelete, WorkerResult::kDeleteFailed, 2},
                    DeletionCase{"FailureAfterACancel", 7, "1234", WorkerTask::kCancel, WorkerResult::kDeleteCancelled,
                                 2}),
    [](const testing::TestParamInfo<DeletionCase>& info) { return info.param.name; });

// After each fingerprint the worker waits for the user: it neither ends nor asks the key anything
// until the choice comes, and then does what was chosen, another fingerprint or the end.
TEST_F(WorkerTest, EnrolmentCompletesAndWaitsForTheUsersChoice) {
  prepare(0);
  ASSERT_TRUE(key->autoFinger(10, {3, 0}));
  std::atomic<int> completions{0};
  state->setPostListener([this, &completions] {
    if (state->workerStatus.load() == WorkerResult::kEnrollDone) ++completions;
  });
  const auto waitForCompletions = [&completions](int count) {
    for (int waited = 0; waited < 300 && completions.load() < count; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return completions.load() == count;
  };
  std::atomic<bool> ended{false};
  state->workerTask = WorkerTask::kEnroll;
  std::thread worker([this, &ended] {
    enrollWorker(state);
    ended = true;
  });
  ASSERT_TRUE(waitForCompletions(1)) << "the first fingerprint completes";
  EXPECT_EQ(state->sampleProgress.load(), 0);
  EXPECT_EQ(state->templateCount(), 1u) << "the list was read again";
  EXPECT_EQ(keyTemplates(), 1);

  // A worker that went on would ask the key for the next fingerprint within milliseconds; one
  // that ended would be gone.
  const long requests = keyState()["requests"].asInt();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(ended.load()) << "it waits for the user's choice";
  EXPECT_EQ(keyState()["requests"].asInt(), requests) << "and asks the key nothing meanwhile";
  EXPECT_EQ(completions.load(), 1);

  state->setEnrollDecision(1);
  EXPECT_TRUE(waitForCompletions(2)) << "another fingerprint, as chosen";
  EXPECT_EQ(keyTemplates(), 2);
  EXPECT_FALSE(ended.load()) << "then it waits again";
  state->setEnrollDecision(-1);
  worker.join();
  EXPECT_EQ(keyTemplates(), 2) << "done, as chosen";
  state->setPostListener(nullptr);
}

TEST_F(WorkerTest, AFailedSampleEndsTheEnrolment) {
  prepare(0);
  ASSERT_TRUE(key->autoFinger(10, {0, 10}));
  state->workerTask = WorkerTask::kEnroll;
  enrollWorker(state);
  EXPECT_EQ(state->workerStatus.load(), WorkerResult::kEnrollFailed);
  EXPECT_EQ(keyTemplates(), 0);
}

TEST_F(WorkerTest, ThreeFingerprintsAreCompleteAtOnce) {
  prepare(3);
  const long requests = keyState()["requests"].asInt();
  state->workerTask = WorkerTask::kEnroll;
  enrollWorker(state);
  EXPECT_EQ(state->workerStatus.load(), WorkerResult::kEnrollDone);
  EXPECT_EQ(keyState()["requests"].asInt(), requests) << "the key is asked nothing";
  EXPECT_EQ(keyTemplates(), 3);
}

TEST_F(WorkerTest, ResetClearsTheKeyAndStartsARefresh) {
  prepare(2);
  ASSERT_TRUE(key->autoTouch(10));
  std::atomic<int> posts{0};
  state->setPostListener([&posts] { ++posts; });
  resetWorker(state);
  EXPECT_EQ(keyTemplates(), 0);
  EXPECT_FALSE(keyState()["authenticator"]["pinSet"].asBool());
  EXPECT_EQ(state->pinMode.load(), PinMode::kCreate) << "supports a PIN, none set";
  EXPECT_EQ(state->workerTask.load(), WorkerTask::kRefresh);
  EXPECT_EQ(state->workerStatus.load(), WorkerResult::kRefreshed);
  // The worker reads nothing itself and starts one refresh on a thread of its own, whose post
  // brings the emptied list; that refresh must be done with the key before the key goes.
  for (int waited = 0; waited < 100 && posts.load() < 1; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(posts.load(), 1);
  EXPECT_EQ(state->templateCount(), 0u);
  state->setPostListener(nullptr);
}

// Discovery tells the information screen what the first key says of itself: the supported
// model by its IDs, any other key by its USB product name, IDs, AAGUID and firmware.
struct IdentityCase {
  const char* name;
  virtualkey::Profile profile;
  bool supportedModel;
  bool firmwareGiven;
};

void PrintTo(const IdentityCase& identity, std::ostream* out) { *out << identity.name; }

class KeyIdentityTest : public testing::TestWithParam<IdentityCase> {};

TEST_P(KeyIdentityTest, DiscoveryStoresWhatTheKeySaysOfItself) {
  const virtualkey::KeyConfig config = virtualkey::KeyConfig::forProfile(GetParam().profile);
  virtualkey::Options options;
  options.config = config;
  std::string error;
  const auto key = virtualkey::VirtualKey::start(options, &error);
  ASSERT_NE(key, nullptr) << error;
  SharedState state;
  EXPECT_EQ(discoverKeys(state, {key->devicePath()}), key->devicePath());

  ASSERT_TRUE(firstKeyIsManaged(state));
  EXPECT_EQ(state.keyOffer().supportedModel, GetParam().supportedModel);
  const KeyIdentity identity = state.keyIdentity();
  EXPECT_EQ(identity.vendorId, config.identity.vendorId);
  EXPECT_EQ(identity.productId, config.identity.productId);
  EXPECT_EQ(identity.productName, config.identity.productName);
  std::string aaguid;
  for (std::size_t index = 0; index < 16; ++index) {
    static const char kDigits[] = "0123456789abcdef";
    if (index == 4 || index == 6 || index == 8 || index == 10) aaguid += '-';
    aaguid += kDigits[config.identity.aaguid[index] >> 4];
    aaguid += kDigits[config.identity.aaguid[index] & 0x0F];
  }
  EXPECT_EQ(identity.aaguid, aaguid);
  EXPECT_EQ(!identity.firmwareVersion.empty(), GetParam().firmwareGiven);
  EXPECT_EQ(identity.keysAttached, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KeyIdentityTest,
    testing::Values(IdentityCase{"SupportedModel", virtualkey::Profile::Prototype, true, false},
                    IdentityCase{"Standard", virtualkey::Profile::Standard, false, true},
                    IdentityCase{"StandardPreview", virtualkey::Profile::StandardPreview, false, true}),
    [](const testing::TestParamInfo<IdentityCase>& info) { return info.param.name; });

}  // namespace

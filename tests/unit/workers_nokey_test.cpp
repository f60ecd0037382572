// Every task started while no key is listed (it was pulled out between the screen's press and
// the worker's start) ends with its own failure instead of touching an entry that is not there.
#include <gtest/gtest.h>

#include <memory>

#include "sharedstate.h"
#include "workers.h"

namespace {

struct NoKeyCase {
  const char* name;
  Worker worker;
  WorkerTask task;
  WorkerResult expected;
};

void PrintTo(const NoKeyCase& task, std::ostream* out) { *out << task.name; }

class NoKeyTest : public testing::TestWithParam<NoKeyCase> {};

TEST_P(NoKeyTest, TheTaskFailsWithoutAKey) {
  auto state = std::make_shared<SharedState>();
  state->workerTask = GetParam().task;
  GetParam().worker(state);
  PostedResult posted;
  ASSERT_TRUE(state->takePosted(posted));
  EXPECT_EQ(posted.task, GetParam().task);
  EXPECT_EQ(posted.status, GetParam().expected);
  EXPECT_FALSE(state->takePosted(posted)) << "one result only";
}

INSTANTIATE_TEST_SUITE_P(
    Workers, NoKeyTest,
    testing::Values(NoKeyCase{"Reset", resetWorker, WorkerTask::kReset, WorkerResult::kResetFailed},
                    NoKeyCase{"Delete", deleteWorker, WorkerTask::kDelete, WorkerResult::kDeleteFailed},
                    NoKeyCase{"Enrol", enrollWorker, WorkerTask::kEnroll, WorkerResult::kEnrollFailed},
                    NoKeyCase{"Rename", renameWorker, WorkerTask::kRename, WorkerResult::kRenameFailed}),
    [](const testing::TestParamInfo<NoKeyCase>& info) { return std::string(info.param.name); });

TEST(NoKeyTest, ThePinOperationsAndTheProbeFailWithoutAKey) {
  SharedState state;
  EXPECT_EQ(probeKey(state), ProbeResult::kFailed);
  for (ProbeOperation operation : {ProbeOperation::kSetPin, ProbeOperation::kChangePin, ProbeOperation::kVerifyPin}) {
    EXPECT_EQ(runPinOperation(state, operation), ProbeResult::kFailed);
  }
  EXPECT_FALSE(firstKeyIsManaged(state));
}

}  // namespace

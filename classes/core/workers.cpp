#include "workers.h"

#include <chrono>
#include <thread>

#include "uithread.h"
#include "workcommon.h"

namespace {

std::atomic<WindowSide*> windowSide{nullptr};

}  // namespace

namespace work {

std::optional<CTAPCommand> handledKey(const SharedState& state) {
  std::vector<CTAPCommand> keys = state.keyList();
  if (keys.empty()) return std::nullopt;
  // Once a key was taken up, work goes to that key alone: after it went, to none until the
  // user chooses another.
  const std::string chosen = state.chosenKeyPath();
  if (!chosen.empty() && keys.front().devicePath() != chosen) return std::nullopt;
  return std::move(keys.front());
}

WorkerResult failureCode(const SharedState& state, WorkerResult cancelled, WorkerResult failed) {
  return state.workerTask.load() == WorkerTask::kCancel ? cancelled : failed;
}

bool storeCounterRead(std::atomic<int>& counter, int read) {
  if (read < 0) return false;
  counter = read;
  return true;
}

void handToWindow(void (WindowSide::*call)()) {
  uithread::run([call] {
    if (WindowSide* side = windowSide.load()) (side->*call)();
  });
}

}  // namespace work

void setWindowSide(WindowSide* side) { windowSide = side; }

void tellWindowKeyChosen(const std::string& path) {
  if (WindowSide* side = windowSide.load()) side->takeUpChosenKey(path);
}

void startWorker(Worker worker, std::shared_ptr<SharedState> state) { std::thread(worker, std::move(state)).detach(); }

// A key ignores a CTAPHID_CANCEL that comes while it waits for nothing, as one does that
// overtakes an enrolment step's request on its way. So while a step is under way the cancel is
// sent again, until the step's answer is in: the key then stops waiting at the next one. The
// pause keeps a step that ends at the first cancel (the key was waiting) to that one; the limit
// keeps a key that never answers from holding this thread.
void cancelWorker(std::shared_ptr<SharedState> state) {
  constexpr auto kRepeatPause = std::chrono::milliseconds(200);
  constexpr auto kRepeatLimit = std::chrono::seconds(10);
  std::optional<CTAPCommand> key = work::handledKey(*state);
  if (!key) return;
  key->CommandCANCEL();
  const auto giveUp = std::chrono::steady_clock::now() + kRepeatLimit;
  while (state->enrolmentStepUnderway.load() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(kRepeatPause);
    if (state->enrolmentStepUnderway.load()) key->CommandCANCEL();
  }
}

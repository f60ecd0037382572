#include "workers.h"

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

void startWorker(Worker worker, std::shared_ptr<SharedState> state) { std::thread(worker, std::move(state)).detach(); }

void cancelWorker(std::shared_ptr<SharedState> state) {
  std::optional<CTAPCommand> key = work::handledKey(*state);
  if (key) key->CommandCANCEL();
}

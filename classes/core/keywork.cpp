#include "keywork.h"

#include <thread>

#include "uithread.h"

namespace {
KeyWork* currentKeyWork = nullptr;
}

KeyWork::KeyWork(std::shared_ptr<SharedState> state) : state_(std::move(state)) { currentKeyWork = this; }

KeyWork::~KeyWork() {
  if (currentKeyWork == this) currentKeyWork = nullptr;
}

KeyWork* KeyWork::current() { return currentKeyWork; }

void KeyWork::startDeletion() {
  state_->workerTask = WorkerTask::kDelete;
  start(deleteWorker);
}

void KeyWork::startEnrolment() {
  state_->workerTask = WorkerTask::kEnroll;
  start(enrollWorker);
}

void KeyWork::startRename(std::string name) {
  state_->setPendingName(std::move(name));
  state_->workerTask = WorkerTask::kRename;
  start(renameWorker);
}

void KeyWork::startPinOperation(ProbeOperation operation, std::function<void(ProbeResult)> done) {
  std::thread([state = state_, operation, done = std::move(done)]() mutable {
    const ProbeResult result = runPinOperation(*state, operation);
    uithread::run([done = std::move(done), result] { done(result); });
  }).detach();
}

void KeyWork::startDiscovery(std::vector<std::string> devicePaths, std::function<void(std::string)> done) {
  std::thread([state = state_, devicePaths = std::move(devicePaths), done = std::move(done)]() mutable {
    std::string foundPath = discoverKeys(*state, devicePaths);
    uithread::run([done = std::move(done), foundPath = std::move(foundPath)] { done(foundPath); });
  }).detach();
}

void KeyWork::cancelAndWait() { std::thread(cancelWorker, state_).join(); }

/*
 * Starts the key's work away from the window's thread in one of two ways. Deletion, enrolment,
 * rename, reset and cancel go to worker functions that get the shared state, most after the task
 * code is set. PIN operations, passkey requests, discovery, key switches and arrival checks pass
 * through runOffWindow, which hands a typed result to a callback. Both ways share ownership of the
 * state.
 */
#include "keywork.h"

#include <thread>

#include "uithread.h"
#include "workers.h"

namespace {
KeyWork* currentKeyWork = nullptr;
}

KeyWork::KeyWork(std::shared_ptr<SharedState> state) : state_(std::move(state)) { currentKeyWork = this; }

// Clears the pointer only if it still names this object, so destroying an older KeyWork leaves a
// newer one current.
KeyWork::~KeyWork() {
  if (currentKeyWork == this) currentKeyWork = nullptr;
}

KeyWork* KeyWork::current() { return currentKeyWork; }

template <class Result>
void KeyWork::runOffWindow(std::function<Result(SharedState&)> work, std::function<void(Result)> done) {
  // The thread is detached and captures the shared pointer, not this, so the state outlives a
  // KeyWork destroyed while work still runs.
  std::thread([state = state_, work = std::move(work), done = std::move(done)]() mutable {
    Result result = work(*state);
    uithread::run([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }).detach();
}

void KeyWork::startDeletion() {
  state_->workerTask = WorkerTask::kDelete;
  startWorker(deleteWorker, state_);
}

void KeyWork::startEnrolment() {
  state_->workerTask = WorkerTask::kEnroll;
  startWorker(enrollWorker, state_);
}

// The name and the task code are stored before the worker starts, so it cannot run ahead of them.
void KeyWork::startRename(std::string name) {
  state_->setPendingName(std::move(name));
  state_->workerTask = WorkerTask::kRename;
  startWorker(renameWorker, state_);
}

// Resets both codes to kNone first, so no earlier task's code stands while the reset runs.
void KeyWork::startReset() {
  finishTask();
  startWorker(resetWorker, state_);
}

void KeyWork::startPinOperation(ProbeOperation operation, std::function<void(ProbeResult)> done) {
  runOffWindow<ProbeResult>([operation](SharedState& state) { return runPinOperation(state, operation); },
                            std::move(done));
}

void KeyWork::startPasskeyRequest(PasskeyRequest request, std::function<void(PasskeyReport)> done) {
  runOffWindow<PasskeyReport>(
      [request = std::move(request)](SharedState& state) { return runPasskeyRequest(state, request); },
      std::move(done));
}

// Both codes are written before the cancel is sent, so they already stand when the key stops
// waiting.
void KeyWork::cancelEnrolment() {
  state_->workerStatus = WorkerResult::kEnrollCancelled;
  state_->workerTask = WorkerTask::kCancel;
  cancelKeyWait();
}

void KeyWork::cancelKeyWait() { startWorker(cancelWorker, state_); }

// Blocks the caller until cancelWorker returns.
void KeyWork::cancelAndWait() { std::thread(cancelWorker, state_).join(); }

// Back to the list: a PIN created for an enrolment that did not come is not kept.
void KeyWork::startTemplateRefresh() {
  state_->setCurrentPin({});
  ::startTemplateRefresh(state_);
}

void KeyWork::finishTask() {
  state_->workerTask = WorkerTask::kNone;
  state_->workerStatus = WorkerResult::kNone;
}

void KeyWork::startDiscovery(std::vector<std::string> devicePaths, std::function<void(std::string)> done) {
  runOffWindow<std::string>(
      [devicePaths = std::move(devicePaths)](SharedState& state) { return discoverKeys(state, devicePaths); },
      std::move(done));
}

bool KeyWork::describeHandledKey() { return firstKeyIsManaged(*state_); }

// The leading :: picks the free function; the bare name would find this member, which takes no
// argument.
std::vector<KeyChoice> KeyWork::attachedKeys() const { return ::attachedKeys(*state_); }

void KeyWork::chooseKey(const std::string& path) { tellWindowKeyChosen(path); }

void KeyWork::startKeySwitch(std::string path, std::function<void(std::string)> done) {
  runOffWindow<std::string>([path = std::move(path)](SharedState& state) { return switchToKey(state, path); },
                            std::move(done));
}

void KeyWork::startArrivalCheck(std::vector<std::string> devicePaths, std::function<void(bool)> done) {
  runOffWindow<bool>(
      [devicePaths = std::move(devicePaths)](SharedState& state) { return listArrivedKeys(state, devicePaths); },
      std::move(done));
}

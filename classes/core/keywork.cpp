#include "keywork.h"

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

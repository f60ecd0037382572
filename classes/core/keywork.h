// The key work the screens, navigation and the application start, on the one state the
// application shares with its workers. The application makes the one KeyWork and keeps it for
// as long as it runs; screens reach it through current() and so need nothing of the application
// itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sharedstate.h"
#include "workers.h"

class KeyWork {
 public:
  // Becomes current() until it is destroyed.
  explicit KeyWork(std::shared_ptr<SharedState> state);
  ~KeyWork();
  KeyWork(const KeyWork&) = delete;
  KeyWork& operator=(const KeyWork&) = delete;

  // The running application's, else null.
  static KeyWork* current();

  SharedState& state() { return *state_; }
  const std::shared_ptr<SharedState>& sharedState() const { return state_; }

  // worker on a thread of its own.
  void start(Worker worker) { startWorker(worker, state_); }
  // The deletion of the selected fingerprint, and the enrolment, as tasks of their own.
  void startDeletion();
  void startEnrolment();
  // The selected fingerprint renamed to name.
  void startRename(std::string name);
  // The PIN screen's operation on a thread of its own; done gets its result on the window's
  // thread (never, when no window's thread takes work any more).
  void startPinOperation(ProbeOperation operation, std::function<void(ProbeResult)> done);
  // The cancel, sent from a thread of its own that the caller waits for: for the end of the
  // program, when no worker may outlive it.
  void cancelAndWait();
  // A template refresh, whose result brings the fingerprint list.
  void startTemplateRefresh() { ::startTemplateRefresh(state_); }
  // The fingerprint list as the last read left it, brought up as a refresh's result would,
  // without asking the key: after an enrolment, whose worker read the list when the last
  // fingerprint was complete.
  void showTemplateList() { state_->post(WorkerTask::kRefresh, WorkerResult::kRefreshed); }
  // Key discovery and the first key's probe on a thread of its own; done gets the first key's
  // path (empty: none found) on the window's thread (never, when no window's thread takes work
  // any more).
  void startDiscovery(std::vector<std::string> devicePaths, std::function<void(std::string)> done);

 private:
  std::shared_ptr<SharedState> state_;
};

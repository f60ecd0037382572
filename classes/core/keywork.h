// The key work the screens, navigation and the application start, on the one state the
// application shares with its workers. The application makes the one KeyWork and keeps it for
// as long as it runs; screens reach it through current() and so need nothing of the application
// itself. Screens start and cancel work only here: the workers themselves are not in reach of
// this header, and only the core writes the workers' codes (workerTask, workerStatus).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "passkeys.h"
#include "sharedstate.h"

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

  // The deletion of the selected fingerprint, and the enrolment, as tasks of their own.
  void startDeletion();
  void startEnrolment();
  // The selected fingerprint renamed to name.
  void startRename(std::string name);
  // The factory reset; its result is posted as the reset's.
  void startReset();
  // The PIN screen's operation on a thread of its own; done gets its result on the window's
  // thread (never, when no window's thread takes work any more).
  void startPinOperation(ProbeOperation operation, std::function<void(ProbeResult)> done);
  // The enrolment the user cancelled: its failure is reported as cancelled, and the key is told
  // to stop waiting for a finger.
  void cancelEnrolment();
  // Tells the key to stop waiting for a touch or a finger (CTAPHID_CANCEL), from a thread of its
  // own.
  void cancelKeyWait();
  // The cancel, sent from a thread of its own that the caller waits for: for the end of the
  // program, when no worker may outlive it.
  void cancelAndWait();
  // A template refresh, whose result brings the fingerprint list.
  void startTemplateRefresh();
  // The fingerprint list as the last read left it, brought up as a refresh's result would,
  // without asking the key: after an enrolment, whose worker read the list when the last
  // fingerprint was complete.
  void showTemplateList() { state_->post(WorkerTask::kRefresh, WorkerResult::kRefreshed); }
  // The passkey request on a thread of its own, with the passkey session the PIN screen left;
  // done gets its report on the window's thread (never, when no window's thread takes work any
  // more).
  void startPasskeyRequest(PasskeyRequest request, std::function<void(PasskeyReport)> done);
  // The window has acted on the result of the last task: no task runs until the next starts.
  void finishTask();
  // Key discovery and the first key's probe on a thread of its own; done gets the first key's
  // path (empty: none found) on the window's thread (never, when no window's thread takes work
  // any more).
  void startDiscovery(std::vector<std::string> devicePaths, std::function<void(std::string)> done);
  // What the handled key offers, for the screens, once discovery has found it; false when no key
  // is handled.
  bool describeHandledKey();
  // The attached keys the user may choose among, the handled one first.
  std::vector<KeyChoice> attachedKeys() const;
  // The user chose the attached key at path: the application takes it up (window's thread).
  void chooseKey(const std::string& path);
  // The attached key at path becomes the handled one and is probed, on a thread of its own;
  // done gets its path (empty: it is no longer attached) on the window's thread.
  void startKeySwitch(std::string path, std::function<void(std::string)> done);
  // Lists keys plugged in beside the attached ones, on a thread of its own, without a word to
  // those; done gets whether any joined, on the window's thread.
  void startArrivalCheck(std::vector<std::string> devicePaths, std::function<void(bool)> done);

 private:
  // Runs work on a thread of its own and hands its result to done on the window's thread.
  template <class Result>
  void runOffWindow(std::function<Result(SharedState&)> work, std::function<void(Result)> done);

  std::shared_ptr<SharedState> state_;
};

// The key work that runs off the window's thread, and the key probe. Each worker gets a share
// of the state, builds its command objects from a copy of the first device-list entry, and
// reports through SharedState::post; none of them touches the screens directly.
#pragma once

#include <memory>

#include "sharedstate.h"

using Worker = void (*)(std::shared_ptr<SharedState>);

// What a worker asks of the window's side, which the application provides before any worker
// runs. The calls are made on the window's thread.
class WindowSide {
 public:
  virtual ~WindowSide() = default;
  // The probe has set a PIN: the result screen follows.
  virtual void showPinResult() = 0;
  // Fingerprint matching is blocked while PIN retries remain: the PIN screen releases it.
  virtual void askPinToReleaseMatching() = 0;
};
// null: no window; what a worker hands over is dropped.
void setWindowSide(WindowSide* side);

// Starts worker on a new thread that is never joined.
void startWorker(Worker worker, std::shared_ptr<SharedState> state);

void cancelWorker(std::shared_ptr<SharedState> state);
void templateRefreshWorker(std::shared_ptr<SharedState> state);
void deleteWorker(std::shared_ptr<SharedState> state);
void enrollWorker(std::shared_ptr<SharedState> state);
void resetWorker(std::shared_ptr<SharedState> state);

// The body of the template refresh, run on the calling worker's thread.
void refreshTemplates(SharedState& state);

// Probe operations.
enum ProbeOperation : int { kProbeOnly = 0, kProbeSetPin = 1, kProbeChangePin = 2, kProbeVerifyPin = 3 };
// A ProbeResult: kProbeHasPin or kProbeNoPin for a probe alone, kProbeDone when operations 1
// to 3 succeeded, or a negative failure.
int probeKey(SharedState& state, int operation);

// A template refresh on a new thread; its result brings the fingerprint list.
void startTemplateRefresh(const std::shared_ptr<SharedState>& state);

// The key work that runs off the window's thread, and the key probe. Each worker gets a share
// of the state, builds its command objects from a copy of the first device-list entry, and
// reports through SharedState::post; none of them touches the screens directly.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sharedstate.h"

using Worker = void (*)(std::shared_ptr<SharedState>);

// What a worker asks of the window's side, which the application provides before any worker
// runs. The calls are made on the window's thread.
class WindowSide {
 public:
  virtual ~WindowSide() = default;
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
// Gives the selected fingerprint the pending name, with the key's standing PIN token.
void renameWorker(std::shared_ptr<SharedState> state);

// The body of the template refresh, run on the calling worker's thread; it posts nothing (the
// worker that calls it posts its own result).
void refreshTemplates(SharedState& state);

// The PIN screen's operations.
enum class ProbeOperation : int { kSetPin = 1, kChangePin = 2, kVerifyPin = 3 };
// The probe: whether the key has a PIN (from what it said at discovery, else from getInfo), and
// its PIN retry counter. kHasPin, kNoPin, or kFailed.
ProbeResult probeKey(SharedState& state);

// The PIN screen's operation (set, change or verify), then the PIN retry counter read again for
// the screen that shows the result; kDone when the key took it, else the failure. A PIN
// verified for an enrolment or a deletion leaves its session (and token) for that task's
// worker; a key with no PIN retries left has its pending work cancelled.
ProbeResult runPinOperation(SharedState& state, ProbeOperation operation);

// A template refresh on a new thread; its result brings the fingerprint list.
void startTemplateRefresh(const std::shared_ptr<SharedState>& state);

// Finds the attached keys (the machine's, then the paths given), stores them as the device
// list, and probes the first; keyPresent says whether it answered. The first key's path, or
// empty when none was found; nothing changes when the devices cannot be listed.
std::string discoverKeys(SharedState& state, const std::vector<std::string>& devicePaths);
// Whether the first key found is of a kind this program manages (a key without fingerprints:
// its PIN, reset and information); then its product ID (the supported model's only), whether it
// has fingerprints, its kind's limits and how its list is read are stored.
bool firstKeyIsManaged(SharedState& state);
// Whether a device of this USB vendor may be a key this program manages.
bool mayBeManagedKey(unsigned vendorId);

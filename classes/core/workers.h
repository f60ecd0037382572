// The key work that runs off the window's thread, one source file per feature: discovery and
// the probe (keydiscovery.cpp), the PIN (pinwork.cpp), the fingerprints (fingerprintwork.cpp),
// the factory reset (resetwork.cpp), the passkeys (passkeywork.cpp); what they share is in workcommon.h. Each worker gets a
// share of the state, builds its command objects from a copy of the handled key's device-list
// entry, and reports through SharedState::post; none of them touches the screens directly.
// Screens start work through KeyWork only (keywork.h), which does not include this header.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "passkeys.h"
#include "sharedstate.h"

using Worker = void (*)(std::shared_ptr<SharedState>);

// What a worker asks of the window's side, which the application provides before any worker
// runs. The calls are made on the window's thread.
class WindowSide {
 public:
  virtual ~WindowSide() = default;
  // Fingerprint matching is blocked while PIN retries remain: the PIN screen releases it.
  virtual void askPinToReleaseMatching() = 0;
  // The user chose the listed key at path to work on.
  virtual void takeUpChosenKey(const std::string& path) = 0;
};
// null: no window; what a worker hands over is dropped.
void setWindowSide(WindowSide* side);

// Tells the window's side, on its thread, that the user chose the key at path.
void tellWindowKeyChosen(const std::string& path);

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

// The probe: whether the key has a PIN (from what it said at discovery, else from getInfo), and
// its PIN retry counter. kHasPin, kNoPin, or kFailed.
ProbeResult probeKey(SharedState& state);

// The PIN screen's operation (set, change or verify), then the PIN retry counter read again for
// the screen that shows the result; kDone when the key took it, else the failure. A PIN
// verified for an enrolment or a deletion leaves its session (and token) for that task's
// worker; a key with no PIN retries left has its pending work cancelled.
ProbeResult runPinOperation(SharedState& state, ProbeOperation operation);

// The passkey request with the standing passkey session: a deletion or rename first, then the
// store read again. Without a session (or with one the key refuses) it reports kPinNeeded, and
// the refused session is dropped.
PasskeyReport runPasskeyRequest(SharedState& state, const PasskeyRequest& request);

// A template refresh on a new thread; its result brings the fingerprint list.
void startTemplateRefresh(const std::shared_ptr<SharedState>& state);

// Finds the attached keys (the machine's, then the paths given), stores them as the device
// list, and probes the first; keyPresent says whether it answered. The first key's path, or
// empty when none was found; nothing changes when the devices cannot be listed.
std::string discoverKeys(SharedState& state, const std::vector<std::string>& devicePaths);
// The listed key at path becomes the handled one, and is probed as a key just found: its path,
// or empty when it is no longer listed.
std::string switchToKey(SharedState& state, const std::string& path);
// Keys plugged in beside the listed ones join the list; nothing is sent to a listed key. False
// when none joined.
bool listArrivedKeys(SharedState& state, const std::vector<std::string>& devicePaths);
// The listed keys as the user chooses among them, the handled one first.
std::vector<KeyChoice> attachedKeys(const SharedState& state);
// Whether a key was found to be handled (every key discovery keeps is one this program manages,
// a key without fingerprints for its PIN, reset and information); then its product ID (the
// supported model's only) and what it offers (SharedState::keyOffer) are stored.
bool firstKeyIsManaged(SharedState& state);

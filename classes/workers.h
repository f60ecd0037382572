// The key work that runs off the window's thread, and the key probe. Each worker gets a share
// of the state, builds its command objects from a copy of the first device-list entry, and
// reports through SharedState::post; none of them touches the screens directly.
#pragma once

#include <memory>

#include "sharedstate.h"

using Worker = void (*)(std::shared_ptr<SharedState>);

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
// 1 or 2 for a probe (PIN set / supported but not set), 0 when operations 1 to 3 succeeded,
// -1 failure, -2 no PIN retries left, -3 blocked until the key is power-cycled, -4 wrong PIN.
int probeKey(SharedState& state, int operation);

// What the feature files of the key work (discovery, PIN, fingerprints, reset) share: the
// handled key's entry, the counters only a key's answer may change, the result codes of a task
// the user cancelled, the hand-over to the window's side, and the PIN session a task runs with.
// Private to the core.
#pragma once

#include <atomic>
#include <optional>

#include "authnclientpin.h"
#include "ctapcommand.h"
#include "sharedstate.h"
#include "workers.h"

namespace work {

// A copy of the handled key's device-list entry; none when no key is handled (it went, or none
// was found), which every task must expect.
std::optional<CTAPCommand> handledKey(const SharedState& state);

// A failure of an enrolment or deletion becomes the cancel code when a cancel was asked for.
WorkerResult failureCode(const SharedState& state, WorkerResult cancelled, WorkerResult failed);

// Counters only take values the key reported: a failed read (-1) keeps what was known, so a
// lost or mangled answer never makes a key look locked or its fingerprints blocked.
bool storeCounterRead(std::atomic<int>& counter, int read);

// Runs call on the window's side, on its thread; dropped when there is no window.
void handToWindow(void (WindowSide::*call)());

// The key's facts say whether it has a PIN from now on.
void rememberPinPresence(SharedState& state, CTAPCommand& entry, bool hasPin);

// The PIN session an enrolment or a deletion runs with: the one the PIN check kept, else a
// token taken with the PIN just created for it (empty: none). kRefused: the PIN is to be asked
// for (no session kept and none created, or the key refused it).
enum class TaskToken { kReady, kRefused, kFailed };
TaskToken takeTaskToken(SharedState& state, const CTAPCommand& entry, AuthNClientPin& pin, const PinBytes& created);

// The standing session of a key that lists its fingerprints only under a token, into pin;
// false when there is none.
bool useStandingSession(SharedState& state, const CTAPCommand& entry, AuthNClientPin& pin);

// The key refused the token it was sent with (it has expired or was replaced), or there is none
// left: it is dropped, the list read with it is no longer shown, and the list screen asks for
// the PIN again.
void forgetRefusedToken(SharedState& state);
// The key refused the token a task was sent with: it is dropped, and the PIN screen that asks
// for a new one says why. The list shown stays.
void noteTokenTakenBack(SharedState& state);

}  // namespace work

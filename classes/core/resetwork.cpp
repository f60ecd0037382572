// The factory reset, and what the key is asked again after it.
#include "authnreset.h"
#include "workcommon.h"
#include "workers.h"

namespace {

// The answer was lost: the key may or may not have reset, so it is asked again whether it has a
// PIN, for the screens. A key that was pulled out is the key monitor's to report.
void askAgainAfterLostAnswer(SharedState& state, CTAPCommand entry) {
  KeyFacts unsure = entry.facts();
  unsure.pinKnown = false;
  entry.setFacts(unsure);
  state.rememberKeyFacts(entry);
  const ProbeResult probed = probeKey(state);
  if (!probeFailed(probed)) state.pinMode = pinModeAfterProbe(probed, state.pinMode.load());
}

}  // namespace

void resetWorker(std::shared_ptr<SharedState> state) {
  const std::optional<CTAPCommand> key = work::handledKey(*state);
  state->workerTask = WorkerTask::kNone;
  state->workerStatus = WorkerResult::kNone;
  if (!key) {
    // No key is listed any more: nothing was sent, so nothing is known to have reset.
    state->post(WorkerTask::kReset, WorkerResult::kResetFailed);
    return;
  }
  AuthNReset command(*key);
  const int reset = command.ResetAuthenticator();
  const int status = command.lastStatus();
  if (reset < 0) {
    askAgainAfterLostAnswer(*state, *key);
    state->post(WorkerTask::kReset, WorkerResult::kResetFailed);
    return;
  }
  if (status != 0) {
    // Refused (only just after power-up, no touch in time, ...): the key is as it was.
    state->resetStatus = status;
    state->post(WorkerTask::kReset, WorkerResult::kResetRefused);
    return;
  }
  // A reset key has no PIN and no fingerprints; its retry counter is read again (a key reset
  // because its PIN was blocked can be used again). The refresh started last reads the emptied
  // list once, and its result brings the list.
  state->dropPinSession();
  state->keyFull = false;
  CTAPCommand entry = *key;
  work::rememberPinPresence(*state, entry, false);
  if (!work::storeCounterRead(state->pinRetries, AuthNClientPin(entry).GetRetries())) {
    state->keyPresent = false;
  } else {
    state->pinMode = pinModeAfterProbe(ProbeResult::kNoPin, state->pinMode.load());
  }
  startTemplateRefresh(state);
}

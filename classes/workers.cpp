#include "workers.h"

#include <atomic>
#include <thread>

#include "authn/authngetinfo.h"
#include "authn/authnreset.h"
#include "authn/authnuserverification.h"
#include "uithread.h"

namespace {

std::atomic<WindowSide*> windowSide{nullptr};

// Runs call on the window's side, on its thread.
void handToWindow(void (WindowSide::*call)()) {
  uithread::run([call] {
    if (WindowSide* side = windowSide.load()) (side->*call)();
  });
}

// A failure of an enrolment or deletion becomes the cancel code when a cancel was asked for.
int failureCode(const SharedState& state, int cancelled, int failed) {
  return state.workerTask.load() == kTaskCancel ? cancelled : failed;
}

// Counters only take values the key reported: a failed read (-1) keeps what was known, so a
// lost or mangled answer never makes a key look locked or its fingerprints blocked.
bool storeCounterRead(std::atomic<int>& counter, int read) {
  if (read < 0) return false;
  counter = read;
  return true;
}

void finishProbe(SharedState& state, const CTAPCommand& entry, int operation, int result) {
  AuthNClientPin afterwards(entry);
  storeCounterRead(state.pinRetries, afterwards.GetRetries());
  // A probe of the counters alone has no outcome of its own; it must not overwrite the outcome
  // of the PIN operation the result screen is about to show.
  if (operation != kProbeOnly) state.pinOutcome = operation * 16 + (result == 0 ? operation : 0);
  if (operation == kProbeSetPin) handToWindow(&WindowSide::showPinResult);
}

// Runs the PIN operation of the probe on a fresh key agreement; the probe's result.
int runPinOperation(SharedState& state, AuthNClientPin& pin, int operation) {
  if (state.pinRetries.load() <= 0) return kProbeNoRetries;
  if (pin.GetKeyAgreement() != 0) return kProbeFailed;
  const PinBytes current = state.currentPin();
  const PinBytes next = state.newPin();
  switch (operation) {
    case kProbeSetPin: return pin.SetPIN(next.bytes.data(), next.length) == 0 ? kProbeDone : kProbeFailed;
    case kProbeChangePin: {
      const int token = pin.GetPINToken(current.bytes.data(), current.length);
      if (token < 0) return token;
      return pin.ChangePIN(current.bytes.data(), current.length, next.bytes.data(), next.length) == 0 ? kProbeDone
                                                                                                      : kProbeFailed;
    }
    case kProbeVerifyPin: {
      const int token = pin.GetPINToken(current.bytes.data(), current.length);
      return token == 0 ? kProbeDone : token;
    }
    default: return kProbeFailed;
  }
}

// The enrolment of one fingerprint, sample by sample. False when the worker has ended.
bool enrollOneFingerprint(SharedState& state, AuthNUserVerification& enrolment) {
  for (bool first = true;; first = false) {
    if ((first ? enrolment.BeginEnroll() : enrolment.CaptureSamples()) < 0) {
      state.post(failureCode(state, kResultEnrollCancelled, kResultEnrollFailed));
      return false;
    }
    const int sampleStatus = enrolment.lastEnrollSampleStatus() & 0xFFFF;
    const int remaining = enrolment.remainingSamples() & 0xFFFF;
    if (sampleStatus == 0) {
      state.sampleProgress = kSamplesPerFingerprint - remaining;
      state.post(kResultSampleTaken);
    } else if (sampleStatus <= 9) {
      state.refusedSampleStatus = sampleStatus;
      state.post(kResultSampleRefused);
    } else {
      state.post(failureCode(state, kResultEnrollCancelled, kResultEnrollFailed));
      return false;
    }
    if (enrolment.enrollmentComplete()) return true;
  }
}

}  // namespace

void setWindowSide(WindowSide* side) { windowSide = side; }

void startWorker(Worker worker, std::shared_ptr<SharedState> state) { std::thread(worker, std::move(state)).detach(); }

int probeKey(SharedState& state, int operation) {
  const std::vector<CTAPCommand> keys = state.keyList();
  if (keys.empty()) return kProbeFailed;
  const CTAPCommand& entry = keys.front();
  int result = kProbeFailed;
  AuthNGetInfo info(entry);
  if (info.Getinfo() != 0) {
    finishProbe(state, entry, operation, result);
    return result;
  }
  switch (info.GetOptionStatus(AuthNGetInfo::kOptionClientPin)) {
    case AuthNGetInfo::kOptionNotReported: finishProbe(state, entry, operation, result); return result;
    case AuthNGetInfo::kOptionTrue:
      result = kProbeHasPin;
      state.pinNotSet = false;
      break;
    case AuthNGetInfo::kOptionFalse:
      result = kProbeNoPin;
      state.pinNotSet = true;
      break;
    default: break;
  }
  AuthNClientPin pin(entry);
  storeCounterRead(state.pinRetries, pin.GetRetries());
  if (operation == kProbeOnly) {
    AuthNUserVerification fingerprints(pin);
    fingerprints.CheckFingerprintSupport();
    storeCounterRead(state.fingerRetries, fingerprints.GettingRetries());
    return result;
  }
  result = runPinOperation(state, pin, operation);
  finishProbe(state, entry, operation, result);
  return result;
}

void cancelWorker(std::shared_ptr<SharedState> state) {
  const std::vector<CTAPCommand> keys = state->keyList();
  if (keys.empty()) return;
  CTAPCommand entry(keys.front());
  entry.CommandCANCEL();
}

void refreshTemplates(SharedState& state) {
  const std::vector<CTAPCommand> keys = state.keyList();
  if (!keys.empty()) {
    AuthNClientPin withoutToken(keys.front());
    AuthNUserVerification fingerprints(withoutToken);
    if (fingerprints.CheckFingerprintSupport() >= 0 && fingerprints.EnumerateTemplate() == 0) {
      state.setTemplateList(fingerprints.templates());
      const bool fingerRetriesRead = storeCounterRead(state.fingerRetries, fingerprints.GettingRetries());
      if (fingerRetriesRead && state.pinRetries.load() > 0 && state.fingerRetries.load() <= 0) {
        handToWindow(&WindowSide::askPinToReleaseMatching);
      }
    }
  }
  state.post();
}

void templateRefreshWorker(std::shared_ptr<SharedState> state) { refreshTemplates(*state); }

void deleteWorker(std::shared_ptr<SharedState> state) {
  const std::vector<CTAPCommand> keys = state->keyList();
  const std::vector<TemplateInfo> templates = state->templateList();
  const int selected = state->selectedTemplate.load();
  // A selection outside the list (it changed under the screen) deletes nothing.
  const bool selectionValid = selected >= 0 && static_cast<std::size_t>(selected) < templates.size();
  if (!keys.empty() && selectionValid) {
    AuthNClientPin pin(keys.front());
    if (pin.GetRetries() > 0 && pin.GetKeyAgreement() == 0) {
      const PinBytes current = state->currentPin();
      if (pin.GetPINToken(current.bytes.data(), current.length) < 0) {
        state->post(kResultDeleteNoToken);
        return;
      }
      AuthNUserVerification fingerprints(pin);
      fingerprints.CheckFingerprintSupport();
      const TemplateInfo& chosen = templates[static_cast<std::size_t>(selected)];
      fingerprints.SetTemplateId(chosen.templateId.data(), chosen.templateIdLength);
      if (fingerprints.RemoveTemplate() == 0) {
        refreshTemplates(*state);
        state->post(kResultDeleted);
        return;
      }
    }
  }
  state->post(failureCode(*state, kResultDeleteCancelled, kResultDeleteFailed));
}

void enrollWorker(std::shared_ptr<SharedState> state) {
  if (state->templateCount() >= kMaxFingerprints) {
    state->post(kResultEnrollDone);
    return;
  }
  const std::vector<CTAPCommand> keys = state->keyList();
  if (keys.empty()) {
    state->post(failureCode(*state, kResultEnrollCancelled, kResultEnrollFailed));
    return;
  }
  AuthNClientPin pin(keys.front());
  if (pin.GetRetries() <= 0 || pin.GetKeyAgreement() != 0) {
    state->post(failureCode(*state, kResultEnrollCancelled, kResultEnrollFailed));
    return;
  }
  const PinBytes current = state->currentPin();
  if (pin.GetPINToken(current.bytes.data(), current.length) < 0) {
    state->post(kResultEnrollNoToken);
    return;
  }
  AuthNUserVerification enrolment(pin);
  if (enrolment.CheckFingerprintSupport() < 0) {
    state->post(failureCode(*state, kResultEnrollCancelled, kResultEnrollFailed));
    return;
  }
  state->post(kResultSampleTaken);
  for (;;) {
    if (!enrollOneFingerprint(*state, enrolment)) return;
    refreshTemplates(*state);
    state->sampleProgress = 0;
    // Cleared before the completion is posted, so the user's answer cannot be overwritten.
    state->setEnrollDecision(0);
    state->post(kResultEnrollDone);
    if (state->templateCount() >= kMaxFingerprints) return;
    if (state->waitForEnrollDecision() < 0) return;
  }
}

void resetWorker(std::shared_ptr<SharedState> state) {
  const std::vector<CTAPCommand> keys = state->keyList();
  state->workerTask = kTaskNone;
  state->workerStatus = kResultNone;
  int reset = -1;
  int status = -1;
  if (!keys.empty()) {
    AuthNReset command(keys.front());
    reset = command.ResetAuthenticator();
    status = command.lastStatus();
  }
  if (reset < 0) {
    // The answer was lost: the key may or may not have reset, so it is read again for the
    // screens. A key that was pulled out is the key monitor's to report.
    const int probed = probeKey(*state, kProbeOnly);
    if (probed >= 0) state->pinMode = probed;
    state->post(kTaskReset, kResultResetFailed);
    return;
  }
  if (status != 0) {
    // Refused (only just after power-up, no touch in time, ...): the key is as it was.
    state->resetStatus = status;
    state->post(kTaskReset, kResultResetRefused);
    return;
  }
  refreshTemplates(*state);
  state->pinMode = probeKey(*state, kProbeOnly);
  if (state->pinMode.load() < 0) state->keyPresent = false;
  startTemplateRefresh(state);
}

void startTemplateRefresh(const std::shared_ptr<SharedState>& state) {
  state->workerTask = kTaskRefresh;
  state->workerStatus = kResultRefreshed;
  startWorker(templateRefreshWorker, state);
}

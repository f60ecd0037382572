#include "workers.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "authngetinfo.h"
#include "authnmanager.h"
#include "authnreset.h"
#include "authnuserverification.h"
#include "keyprofile.h"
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
WorkerResult failureCode(const SharedState& state, WorkerResult cancelled, WorkerResult failed) {
  return state.workerTask.load() == WorkerTask::kCancel ? cancelled : failed;
}

// Counters only take values the key reported: a failed read (-1) keeps what was known, so a
// lost or mangled answer never makes a key look locked or its fingerprints blocked.
bool storeCounterRead(std::atomic<int>& counter, int read) {
  if (read < 0) return false;
  counter = read;
  return true;
}

PinOperation pinOperationOf(ProbeOperation operation) {
  switch (operation) {
    case ProbeOperation::kSetPin: return PinOperation::kSet;
    case ProbeOperation::kChangePin: return PinOperation::kChange;
    case ProbeOperation::kVerifyPin: return PinOperation::kVerify;
    default: return PinOperation::kNone;
  }
}

void finishProbe(SharedState& state, const CTAPCommand& entry, ProbeOperation operation, ProbeResult result) {
  AuthNClientPin afterwards(entry);
  storeCounterRead(state.pinRetries, afterwards.GetRetries());
  // A probe of the counters alone has no outcome of its own; it must not overwrite the outcome
  // of the PIN operation the result screen is about to show.
  if (operation != ProbeOperation::kOnly) {
    state.pinOutcome = PinOutcome{pinOperationOf(operation), result == ProbeResult::kDone};
  }
}

// A PIN token's failure (a negative ProbeResult) or 0.
ProbeResult tokenFailure(int token) { return static_cast<ProbeResult>(token); }

// Runs the PIN operation of the probe on a fresh key agreement; the probe's result.
ProbeResult runPinOperation(SharedState& state, AuthNClientPin& pin, ProbeOperation operation) {
  if (state.pinRetries.load() <= 0) return ProbeResult::kNoRetries;
  if (pin.GetKeyAgreement() != 0) return ProbeResult::kFailed;
  const PinBytes current = state.currentPin();
  const PinBytes next = state.newPin();
  switch (operation) {
    case ProbeOperation::kSetPin:
      return pin.SetPIN(next.bytes.data(), next.length) == 0 ? ProbeResult::kDone : ProbeResult::kFailed;
    case ProbeOperation::kChangePin: {
      const int token = pin.GetPINToken(current.bytes.data(), current.length);
      if (token < 0) return tokenFailure(token);
      return pin.ChangePIN(current.bytes.data(), current.length, next.bytes.data(), next.length) == 0
                 ? ProbeResult::kDone
                 : ProbeResult::kFailed;
    }
    case ProbeOperation::kVerifyPin: {
      const int token = pin.GetPINToken(current.bytes.data(), current.length);
      return token == 0 ? ProbeResult::kDone : tokenFailure(token);
    }
    default: return ProbeResult::kFailed;
  }
}

// The enrolment of one fingerprint, sample by sample. False when the worker has ended.
bool enrollOneFingerprint(SharedState& state, AuthNUserVerification& enrolment) {
  for (bool first = true;; first = false) {
    if ((first ? enrolment.BeginEnroll() : enrolment.CaptureSamples()) < 0) {
      state.post(failureCode(state, WorkerResult::kEnrollCancelled, WorkerResult::kEnrollFailed));
      return false;
    }
    const int sampleStatus = enrolment.lastEnrollSampleStatus() & 0xFFFF;
    const int remaining = enrolment.remainingSamples() & 0xFFFF;
    if (sampleStatus == 0) {
      state.sampleProgress = state.samplesPerFingerprint.load() - remaining;
      state.post(WorkerResult::kSampleTaken);
    } else if (sampleStatus <= enrolment.profile().lastRefusedSampleStatus) {
      state.refusedSampleStatus = sampleStatus;
      state.post(WorkerResult::kSampleRefused);
    } else {
      state.post(failureCode(state, WorkerResult::kEnrollCancelled, WorkerResult::kEnrollFailed));
      return false;
    }
    if (enrolment.enrollmentComplete()) return true;
  }
}

}  // namespace

void setWindowSide(WindowSide* side) { windowSide = side; }

void startWorker(Worker worker, std::shared_ptr<SharedState> state) { std::thread(worker, std::move(state)).detach(); }

ProbeResult probeKey(SharedState& state, ProbeOperation operation) {
  const std::vector<CTAPCommand> keys = state.keyList();
  if (keys.empty()) return ProbeResult::kFailed;
  const CTAPCommand& entry = keys.front();
  ProbeResult result = ProbeResult::kFailed;
  AuthNGetInfo info(entry);
  if (info.Getinfo() != 0) {
    finishProbe(state, entry, operation, result);
    return result;
  }
  switch (info.GetOptionStatus(AuthNGetInfo::kOptionClientPin)) {
    case AuthNGetInfo::kOptionNotReported: finishProbe(state, entry, operation, result); return result;
    case AuthNGetInfo::kOptionTrue:
      result = ProbeResult::kHasPin;
      state.pinNotSet = false;
      break;
    case AuthNGetInfo::kOptionFalse:
      result = ProbeResult::kNoPin;
      state.pinNotSet = true;
      break;
    default: break;
  }
  AuthNClientPin pin(entry);
  storeCounterRead(state.pinRetries, pin.GetRetries());
  if (operation == ProbeOperation::kOnly) {
    AuthNUserVerification fingerprints(pin);
    fingerprints.CheckFingerprintSupport();
    storeCounterRead(state.fingerRetries, fingerprints.GettingRetries());
    return result;
  }
  result = runPinOperation(state, pin, operation);
  finishProbe(state, entry, operation, result);
  return result;
}

ProbeResult runPinOperation(SharedState& state, ProbeOperation operation) {
  const ProbeResult result = probeKey(state, operation);
  const bool showsResult =
      operation == ProbeOperation::kSetPin || (operation == ProbeOperation::kChangePin && result == ProbeResult::kDone);
  if (showsResult) probeKey(state, ProbeOperation::kOnly);
  if (operation != ProbeOperation::kSetPin && result == ProbeResult::kNoRetries) {
    const std::vector<CTAPCommand> keys = state.keyList();
    if (!keys.empty()) CTAPCommand(keys.front()).CommandCANCEL();
  }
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
}

void templateRefreshWorker(std::shared_ptr<SharedState> state) {
  refreshTemplates(*state);
  state->post();
}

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
        state->post(WorkerResult::kDeleteNoToken);
        return;
      }
      AuthNUserVerification fingerprints(pin);
      fingerprints.CheckFingerprintSupport();
      const TemplateInfo& chosen = templates[static_cast<std::size_t>(selected)];
      fingerprints.SetTemplateId(chosen.templateId.data(), chosen.templateIdLength);
      if (fingerprints.RemoveTemplate() == 0) {
        refreshTemplates(*state);
        state->post(WorkerResult::kDeleted);
        return;
      }
    }
  }
  state->post(failureCode(*state, WorkerResult::kDeleteCancelled, WorkerResult::kDeleteFailed));
}

void enrollWorker(std::shared_ptr<SharedState> state) {
  if (state->templateCount() >= static_cast<std::size_t>(state->maxFingerprints.load())) {
    state->post(WorkerResult::kEnrollDone);
    return;
  }
  const std::vector<CTAPCommand> keys = state->keyList();
  if (keys.empty()) {
    state->post(failureCode(*state, WorkerResult::kEnrollCancelled, WorkerResult::kEnrollFailed));
    return;
  }
  AuthNClientPin pin(keys.front());
  if (pin.GetRetries() <= 0 || pin.GetKeyAgreement() != 0) {
    state->post(failureCode(*state, WorkerResult::kEnrollCancelled, WorkerResult::kEnrollFailed));
    return;
  }
  const PinBytes current = state->currentPin();
  if (pin.GetPINToken(current.bytes.data(), current.length) < 0) {
    state->post(WorkerResult::kEnrollNoToken);
    return;
  }
  AuthNUserVerification enrolment(pin);
  if (enrolment.CheckFingerprintSupport() < 0) {
    state->post(failureCode(*state, WorkerResult::kEnrollCancelled, WorkerResult::kEnrollFailed));
    return;
  }
  state->post(WorkerResult::kSampleTaken);
  for (;;) {
    if (!enrollOneFingerprint(*state, enrolment)) return;
    refreshTemplates(*state);
    state->sampleProgress = 0;
    // Cleared before the completion is posted, so the user's answer cannot be overwritten.
    state->setEnrollDecision(0);
    state->post(WorkerResult::kEnrollDone);
    if (state->templateCount() >= static_cast<std::size_t>(state->maxFingerprints.load())) return;
    if (state->waitForEnrollDecision() < 0) return;
  }
}

void resetWorker(std::shared_ptr<SharedState> state) {
  const std::vector<CTAPCommand> keys = state->keyList();
  state->workerTask = WorkerTask::kNone;
  state->workerStatus = WorkerResult::kNone;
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
    const ProbeResult probed = probeKey(*state, ProbeOperation::kOnly);
    if (!probeFailed(probed)) {
      state->probeFinding = probed;
      state->pinMode = pinModeAfterProbe(probed, state->pinMode.load());
    }
    state->post(WorkerTask::kReset, WorkerResult::kResetFailed);
    return;
  }
  if (status != 0) {
    // Refused (only just after power-up, no touch in time, ...): the key is as it was.
    state->resetStatus = status;
    state->post(WorkerTask::kReset, WorkerResult::kResetRefused);
    return;
  }
  // The refresh started last reads the emptied list once, and its result brings the list.
  const ProbeResult probed = probeKey(*state, ProbeOperation::kOnly);
  state->probeFinding = probed;
  state->pinMode = pinModeAfterProbe(probed, state->pinMode.load());
  if (probeFailed(probed)) state->keyPresent = false;
  startTemplateRefresh(state);
}

void startTemplateRefresh(const std::shared_ptr<SharedState>& state) {
  state->workerTask = WorkerTask::kRefresh;
  state->workerStatus = WorkerResult::kRefreshed;
  startWorker(templateRefreshWorker, state);
}

void discoverKeys(SharedState& state, const std::vector<std::string>& devicePaths) {
  std::vector<CTAPCommand> keys = state.keyList();
  if (EnumerateDevices(keys, devicePaths) < 0) return;
  if (!keys.empty() && keys.front().devicePath()) {
    state.keyPath = *keys.front().devicePath();
    state.keyPresent = true;
  }
  state.setKeyList(std::move(keys));
  if (!state.keyPresent.load()) return;
  const ProbeResult probed = probeKey(state, ProbeOperation::kOnly);
  state.probeFinding = probed;
  state.pinMode = pinModeAfterProbe(probed, state.pinMode.load());
  if (probeFailed(probed)) state.keyPresent = false;
}

bool firstKeyIsManaged(SharedState& state) {
  const std::vector<CTAPCommand> keys = state.keyList();
  if (keys.empty()) return false;
  const CTAPCommand& key = keys.front();
  const KeyProfile& profile = key.profile();
  if (key.vendorId() != profile.vendorId || key.productId() != profile.productId) return false;
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04X", key.productId());
  state.productId = digits;
  state.maxFingerprints = profile.maxFingerprints;
  state.samplesPerFingerprint = profile.samplesPerFingerprint;
  return true;
}

bool mayBeManagedKey(unsigned vendorId) { return mayBeManagedVendor(static_cast<std::uint16_t>(vendorId)); }

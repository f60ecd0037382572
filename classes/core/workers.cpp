#include "workers.h"

#include <algorithm>
#include <array>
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

// A PIN token's failure (a negative ProbeResult) or 0.
ProbeResult tokenFailure(int token) { return static_cast<ProbeResult>(token); }

// Whether the key has a PIN: from what it said of itself at discovery, else from a getInfo
// (whose answer joins its facts). kHasPin, kNoPin or kFailed.
ProbeResult readPinPresence(SharedState& state, CTAPCommand& entry) {
  if (!entry.facts().pinKnown) {
    AuthNGetInfo info(entry);
    if (info.Getinfo() != 0) return ProbeResult::kFailed;
    const int clientPin = info.GetOptionStatus(AuthNGetInfo::kOptionClientPin);
    if (clientPin == AuthNGetInfo::kOptionNotReported) return ProbeResult::kFailed;
    KeyFacts learnt = entry.facts();
    learnt.pinKnown = true;
    learnt.hasPin = clientPin == AuthNGetInfo::kOptionTrue;
    entry.setFacts(learnt);
    state.rememberKeyFacts(entry);
  }
  state.pinNotSet = !entry.facts().hasPin;
  return entry.facts().hasPin ? ProbeResult::kHasPin : ProbeResult::kNoPin;
}

// The key's facts say whether it has a PIN from now on.
void rememberPinPresence(SharedState& state, CTAPCommand& entry, bool hasPin) {
  KeyFacts known = entry.facts();
  known.pinKnown = true;
  known.hasPin = hasPin;
  entry.setFacts(known);
  state.rememberKeyFacts(entry);
  state.pinNotSet = !hasPin;
}

// Sets the PIN on a fresh key agreement. The key had none, so its retry counter is not read
// first.
ProbeResult setPin(SharedState& state, AuthNClientPin& pin) {
  if (pin.GetKeyAgreement() != 0) return ProbeResult::kFailed;
  const PinBytes next = state.newPin();
  return pin.SetPIN(next.bytes.data(), next.length) == 0 ? ProbeResult::kDone : ProbeResult::kFailed;
}

// Changes the PIN, or takes a PIN token with it (verify), on a fresh key agreement; a key with
// no PIN retries left is not asked.
ProbeResult checkPin(SharedState& state, AuthNClientPin& pin, ProbeOperation operation) {
  storeCounterRead(state.pinRetries, pin.GetRetries());
  if (state.pinRetries.load() <= 0) return ProbeResult::kNoRetries;
  if (pin.GetKeyAgreement() != 0) return ProbeResult::kFailed;
  const PinBytes current = state.currentPin();
  if (operation == ProbeOperation::kChangePin) {
    const PinBytes next = state.newPin();
    const int changed = pin.ChangePIN(current.bytes.data(), current.length, next.bytes.data(), next.length);
    return changed == 0 ? ProbeResult::kDone : tokenFailure(changed);
  }
  const int token = pin.GetFingerprintToken(current.bytes.data(), current.length);
  return token == 0 ? ProbeResult::kDone : tokenFailure(token);
}

// Whether the PIN just verified is for work that runs with its token: an enrolment or a
// deletion, and on a key that lists its fingerprints only under a token, everything.
bool verifiedForTask(const SharedState& state) {
  const PinMode mode = state.pinMode.load();
  return mode == PinMode::kVerifyForEnrol || mode == PinMode::kVerifyForDelete || state.listNeedsPin.load();
}

// The PIN session an enrolment or a deletion runs with: the one the PIN check kept, else a
// token taken with the PIN typed last (after a PIN was set, or when a task is started again).
enum class TaskToken { kReady, kRefused, kFailed };
TaskToken takeTaskToken(SharedState& state, const CTAPCommand& entry, AuthNClientPin& pin) {
  if (std::unique_ptr<AuthNClientPin> kept = state.takePinSession(); kept != nullptr && kept->hasPinToken()) {
    pin = *kept;
    pin.setFacts(entry.facts());
    return TaskToken::kReady;
  }
  if (pin.GetRetries() <= 0 || pin.GetKeyAgreement() != 0) return TaskToken::kFailed;
  const PinBytes current = state.currentPin();
  if (pin.GetFingerprintToken(current.bytes.data(), current.length) < 0) return TaskToken::kRefused;
  // A key that lists only under a token keeps this one for the list and the next task.
  if (state.listNeedsPin.load()) state.keepPinSession(std::make_unique<AuthNClientPin>(pin));
  return TaskToken::kReady;
}

// The standing session of a key that lists its fingerprints only under a token, into pin;
// false when there is none.
bool useStandingSession(SharedState& state, const CTAPCommand& entry, AuthNClientPin& pin) {
  std::unique_ptr<AuthNClientPin> kept = state.takePinSession();
  if (kept == nullptr || !kept->hasPinToken()) return false;
  pin = *kept;
  pin.setFacts(entry.facts());
  return true;
}

// The key refused the token it was sent with (it has expired or was replaced), or there is none
// left: it is dropped, the list read with it is no longer shown, and the list screen asks for
// the PIN again.
void forgetRefusedToken(SharedState& state) {
  state.dropPinSession();
  state.setTemplateList({});
  state.listLocked = true;
  state.askListPin = true;
}

// What the sensor says that the kind's row leaves open: how many good samples make a
// fingerprint, and the longest name.
void learnSensor(SharedState& state, const AuthNUserVerification& sensor) {
  if (sensor.profile().samplesPerFingerprint == 0 && sensor.samplesPerFingerprint() > 0) {
    state.samplesPerFingerprint = sensor.samplesPerFingerprint();
  }
  state.nameLimit = static_cast<int>(sensor.friendlyNameLimit());
}

// An AAGUID as 8-4-4-4-12 lower-case hexadecimal digits; empty when it is all zero (a key that
// does not say).
std::string aaguidText(const std::array<std::uint8_t, 16>& aaguid) {
  if (std::all_of(aaguid.begin(), aaguid.end(), [](std::uint8_t byte) { return byte == 0; })) return {};
  std::string text;
  for (std::size_t index = 0; index < aaguid.size(); ++index) {
    if (index == 4 || index == 6 || index == 8 || index == 10) text += '-';
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", aaguid[index]);
    text += digits;
  }
  return text;
}

// What the information screen says of the first of keys.
KeyIdentity identityOfFirst(const std::vector<CTAPCommand>& keys) {
  KeyIdentity identity;
  if (keys.empty()) return identity;
  const CTAPCommand& key = keys.front();
  const KeyProfile& profile = key.profile();
  identity.supportedModel = &profile == &supportedModelProfile() && key.vendorId() == profile.vendorId &&
                            key.productId() == profile.productId;
  identity.vendorId = key.vendorId();
  identity.productId = key.productId();
  identity.productName = key.facts().productName;
  identity.aaguid = aaguidText(key.facts().aaguid);
  if (key.facts().firmwareVersionKnown) identity.firmwareVersion = std::to_string(key.facts().firmwareVersion);
  identity.keysAttached = static_cast<int>(keys.size());
  return identity;
}

// An enrolment step that failed: the key is full, refused the token, or the step failed (or was
// cancelled). A cancelled enrolment on a key with the standard sub-commands is ended there too.
void postEnrolmentStepFailure(SharedState& state, AuthNUserVerification& enrolment, int result) {
  if (enrolment.keyFull()) {
    state.keyFull = true;
    state.post(WorkerResult::kEnrollKeyFull);
    return;
  }
  if (result == AuthNClientPin::kTokenRefused) {
    state.dropPinSession();
    state.post(WorkerResult::kEnrollNoToken);
    return;
  }
  const WorkerResult failure = failureCode(state, WorkerResult::kEnrollCancelled, WorkerResult::kEnrollFailed);
  if (failure == WorkerResult::kEnrollCancelled && enrolment.profile().kind != KeyKind::kSupportedModel) {
    enrolment.CancelCurrentEnrollment();
  }
  state.post(failure);
}

// The enrolment of one fingerprint, sample by sample. False when the worker has ended.
bool enrollOneFingerprint(SharedState& state, AuthNUserVerification& enrolment) {
  for (bool first = true;; first = false) {
    const int step = first ? enrolment.BeginEnroll() : enrolment.CaptureSamples();
    if (step < 0) {
      postEnrolmentStepFailure(state, enrolment, step);
      return false;
    }
    const int sampleStatus = enrolment.lastEnrollSampleStatus() & 0xFFFF;
    const int remaining = enrolment.remainingSamples() & 0xFFFF;
    switch (sampleVerdict(enrolment.profile(), sampleStatus)) {
      case SampleVerdict::kTaken:
        state.sampleProgress = std::max(0, state.samplesPerFingerprint.load() - remaining);
        state.post(WorkerResult::kSampleTaken);
        break;
      case SampleVerdict::kRefused:
        state.refusedSampleStatus = sampleStatus;
        state.post(WorkerResult::kSampleRefused);
        break;
      case SampleVerdict::kFull:
        state.keyFull = true;
        state.post(WorkerResult::kEnrollKeyFull);
        return false;
      case SampleVerdict::kFailed:
        state.post(failureCode(state, WorkerResult::kEnrollCancelled, WorkerResult::kEnrollFailed));
        return false;
    }
    if (enrolment.enrollmentComplete()) return true;
  }
}

}  // namespace

void setWindowSide(WindowSide* side) { windowSide = side; }

void startWorker(Worker worker, std::shared_ptr<SharedState> state) { std::thread(worker, std::move(state)).detach(); }

ProbeResult probeKey(SharedState& state) {
  std::vector<CTAPCommand> keys = state.keyList();
  if (keys.empty()) return ProbeResult::kFailed;
  CTAPCommand& entry = keys.front();
  const ProbeResult result = readPinPresence(state, entry);
  AuthNClientPin pin(entry);
  storeCounterRead(state.pinRetries, pin.GetRetries());
  return result;
}

ProbeResult runPinOperation(SharedState& state, ProbeOperation operation) {
  state.dropPinSession();
  std::vector<CTAPCommand> keys = state.keyList();
  if (keys.empty()) return ProbeResult::kFailed;
  CTAPCommand& entry = keys.front();
  AuthNClientPin pin(entry);
  const ProbeResult result =
      operation == ProbeOperation::kSetPin ? setPin(state, pin) : checkPin(state, pin, operation);
  // The counter the result screen and the PIN screen show, after what the key just did.
  storeCounterRead(state.pinRetries, AuthNClientPin(entry).GetRetries());
  state.pinOutcome = PinOutcome{pinOperationOf(operation), result == ProbeResult::kDone};
  if (operation == ProbeOperation::kSetPin && result == ProbeResult::kDone) rememberPinPresence(state, entry, true);
  // A changed PIN ends the key's tokens: the list asks for the new PIN.
  if (operation == ProbeOperation::kChangePin && result == ProbeResult::kDone && state.listNeedsPin.load()) {
    state.listLocked = true;
    state.askListPin = true;
  }
  if (operation == ProbeOperation::kVerifyPin && result == ProbeResult::kDone && verifiedForTask(state)) {
    state.keepPinSession(std::make_unique<AuthNClientPin>(pin));
  }
  if (operation != ProbeOperation::kSetPin && result == ProbeResult::kNoRetries) CTAPCommand(entry).CommandCANCEL();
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
  if (keys.empty() || !state.fingerprintSensor.load()) return;
  AuthNClientPin session(keys.front());
  const bool withToken = state.listNeedsPin.load() && useStandingSession(state, keys.front(), session);
  const bool listable = !state.listNeedsPin.load() || withToken;
  if (!listable) {
    // Nothing to list without a token; a key without a PIN holds no fingerprints.
    state.listLocked = !state.pinNotSet.load();
    state.setTemplateList({});
  }
  AuthNUserVerification fingerprints(session);
  if (fingerprints.CheckFingerprintSupport() < 0) return;
  state.rememberKeyFacts(fingerprints);
  learnSensor(state, fingerprints);
  if (listable) {
    // A list that could not be read leaves what was shown: the old list, or the lock.
    const int listed = fingerprints.EnumerateTemplate();
    if (listed == AuthNClientPin::kTokenRefused) forgetRefusedToken(state);
    if (listed != 0) return;
    state.listLocked = false;
    state.setTemplateList(fingerprints.templates());
  }
  const bool fingerRetriesRead = storeCounterRead(state.fingerRetries, fingerprints.GettingRetries());
  if (fingerRetriesRead && state.pinRetries.load() > 0 && state.fingerRetries.load() <= 0) {
    handToWindow(&WindowSide::askPinToReleaseMatching);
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
    const TaskToken token = takeTaskToken(*state, keys.front(), pin);
    if (token == TaskToken::kRefused) {
      state->post(WorkerResult::kDeleteNoToken);
      return;
    }
    if (token == TaskToken::kReady) {
      AuthNUserVerification fingerprints(pin);
      if (fingerprints.CheckFingerprintSupport() >= 0) state->rememberKeyFacts(fingerprints);
      const TemplateInfo& chosen = templates[static_cast<std::size_t>(selected)];
      fingerprints.SetTemplateId(chosen.templateId.data(), chosen.templateIdLength);
      const int removed = fingerprints.RemoveTemplate();
      if (removed == 0) {
        state->keyFull = false;
        refreshTemplates(*state);
        state->post(WorkerResult::kDeleted);
        return;
      }
      if (removed == AuthNClientPin::kTokenRefused) {
        // The kept token had expired: the deletion is tried again with a token of its own.
        state->dropPinSession();
        state->post(WorkerResult::kDeleteNoToken);
        return;
      }
    }
  }
  state->post(failureCode(*state, WorkerResult::kDeleteCancelled, WorkerResult::kDeleteFailed));
}

void enrollWorker(std::shared_ptr<SharedState> state) {
  if (state->fingerprintLimitReached()) {
    state->post(WorkerResult::kEnrollDone);
    return;
  }
  const std::vector<CTAPCommand> keys = state->keyList();
  if (keys.empty()) {
    state->post(failureCode(*state, WorkerResult::kEnrollCancelled, WorkerResult::kEnrollFailed));
    return;
  }
  AuthNClientPin pin(keys.front());
  const TaskToken token = takeTaskToken(*state, keys.front(), pin);
  if (token != TaskToken::kReady) {
    state->post(token == TaskToken::kRefused
                    ? WorkerResult::kEnrollNoToken
                    : failureCode(*state, WorkerResult::kEnrollCancelled, WorkerResult::kEnrollFailed));
    return;
  }
  AuthNUserVerification enrolment(pin);
  if (enrolment.CheckFingerprintSupport() < 0) {
    state->post(failureCode(*state, WorkerResult::kEnrollCancelled, WorkerResult::kEnrollFailed));
    return;
  }
  state->rememberKeyFacts(enrolment);
  learnSensor(*state, enrolment);
  state->post(WorkerResult::kSampleTaken);
  for (;;) {
    if (!enrollOneFingerprint(*state, enrolment)) return;
    refreshTemplates(*state);
    state->sampleProgress = 0;
    // Cleared before the completion is posted, so the user's answer cannot be overwritten.
    state->setEnrollDecision(0);
    state->post(WorkerResult::kEnrollDone);
    if (state->fingerprintLimitReached()) return;
    if (state->waitForEnrollDecision() < 0) return;
  }
}

void renameWorker(std::shared_ptr<SharedState> state) {
  const std::vector<CTAPCommand> keys = state->keyList();
  std::vector<TemplateInfo> templates = state->templateList();
  const int selected = state->selectedTemplate.load();
  const bool selectionValid = selected >= 0 && static_cast<std::size_t>(selected) < templates.size();
  if (keys.empty() || !selectionValid) {
    state->post(WorkerResult::kRenameFailed);
    return;
  }
  AuthNClientPin pin(keys.front());
  if (!useStandingSession(*state, keys.front(), pin)) {
    forgetRefusedToken(*state);
    state->post(WorkerResult::kRenameNoToken);
    return;
  }
  AuthNUserVerification fingerprints(pin);
  TemplateInfo& chosen = templates[static_cast<std::size_t>(selected)];
  const std::string name = state->pendingName();
  const int named = fingerprints.CheckFingerprintSupport() < 0
                        ? -1
                        : fingerprints.SetFriendlyName(chosen.templateId.data(), chosen.templateIdLength, name);
  if (named == 0) {
    // The list shows the new name without being read again.
    chosen.friendlyName = name;
    state->setTemplateList(std::move(templates));
    state->post(WorkerResult::kRenamed);
  } else if (named == AuthNClientPin::kTokenRefused) {
    forgetRefusedToken(*state);
    state->post(WorkerResult::kRenameNoToken);
  } else {
    state->post(WorkerResult::kRenameFailed);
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
    // The answer was lost: the key may or may not have reset, so it is asked again whether it
    // has a PIN, for the screens. A key that was pulled out is the key monitor's to report.
    CTAPCommand entry = keys.front();
    KeyFacts unsure = entry.facts();
    unsure.pinKnown = false;
    entry.setFacts(unsure);
    state->rememberKeyFacts(entry);
    const ProbeResult probed = probeKey(*state);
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
  // A reset key has no PIN and no fingerprints; its retry counter is read again (a key reset
  // because its PIN was blocked can be used again). The refresh started last reads the emptied
  // list once, and its result brings the list.
  state->dropPinSession();
  state->keyFull = false;
  CTAPCommand entry = keys.front();
  rememberPinPresence(*state, entry, false);
  if (!storeCounterRead(state->pinRetries, AuthNClientPin(entry).GetRetries())) {
    state->probeFinding = ProbeResult::kFailed;
    state->keyPresent = false;
  } else {
    state->probeFinding = ProbeResult::kNoPin;
    state->pinMode = pinModeAfterProbe(ProbeResult::kNoPin, state->pinMode.load());
  }
  startTemplateRefresh(state);
}

void startTemplateRefresh(const std::shared_ptr<SharedState>& state) {
  state->workerTask = WorkerTask::kRefresh;
  state->workerStatus = WorkerResult::kRefreshed;
  startWorker(templateRefreshWorker, state);
}

std::string discoverKeys(SharedState& state, const std::vector<std::string>& devicePaths) {
  std::vector<CTAPCommand> keys = state.keyList();
  if (EnumerateDevices(keys, devicePaths) < 0) return {};
  std::string foundPath;
  if (!keys.empty() && keys.front().devicePath()) foundPath = *keys.front().devicePath();
  state.keyPresent = !foundPath.empty();
  state.setKeyIdentity(identityOfFirst(keys));
  state.setKeyList(std::move(keys));
  if (!state.keyPresent.load()) return foundPath;
  const ProbeResult probed = probeKey(state);
  state.probeFinding = probed;
  state.pinMode = pinModeAfterProbe(probed, state.pinMode.load());
  if (probeFailed(probed)) state.keyPresent = false;
  return foundPath;
}

bool firstKeyIsManaged(SharedState& state) {
  const std::vector<CTAPCommand> keys = state.keyList();
  if (keys.empty()) return false;
  const CTAPCommand& key = keys.front();
  const KeyProfile& profile = key.profile();
  state.productId.clear();
  if (profile.kind == KeyKind::kSupportedModel) {
    if (key.vendorId() != profile.vendorId || key.productId() != profile.productId) return false;
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04X", key.productId());
    state.productId = digits;
  }
  state.fingerprintSensor = profile.kind != KeyKind::kNoFingerprint;
  state.maxFingerprints = profile.maxFingerprints;
  // A kind whose keys say how many samples make a fingerprint: what this key said, when known.
  const int samples =
      profile.samplesPerFingerprint != 0 ? profile.samplesPerFingerprint : key.facts().maxCaptureSamples;
  state.samplesPerFingerprint = samples;
  state.listNeedsPin = profile.enumerateNeedsToken;
  state.setPinSessionStands(profile.enumerateNeedsToken);
  state.listLocked = false;
  state.askListPin = profile.enumerateNeedsToken;
  state.namedFingerprints = profile.friendlyNames;
  state.keyFull = false;
  return true;
}

bool mayBeManagedKey(unsigned vendorId) { return mayBeManagedVendor(static_cast<std::uint16_t>(vendorId)); }

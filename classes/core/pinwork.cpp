// The PIN screen's operations (set, change, verify) and the PIN session the tasks after them
// run with.
#include "templateinfo.h"
#include "workcommon.h"
#include "workers.h"

namespace {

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

// Sets the PIN on a fresh key agreement. The key had none, so its retry counter is not read
// first.
ProbeResult setPin(SharedState& state, AuthNClientPin& pin) {
  if (pin.GetKeyAgreement() != 0) return ProbeResult::kFailed;
  const PinBytes next = state.takeNewPin();
  return pin.SetPIN(next.bytes.data(), next.length) == 0 ? ProbeResult::kDone : ProbeResult::kFailed;
}

// Whether the PIN just verified is for work that runs with its token: an enrolment, a deletion
// or a rename, and on a key that lists its fingerprints only under a token, everything.
bool verifiedForTask(const SharedState& state) {
  const PinMode mode = state.pinMode.load();
  return mode == PinMode::kVerifyForEnrol || mode == PinMode::kVerifyForDelete ||
         mode == PinMode::kVerifyForRename || state.keyOffer().listNeedsPin;
}

// The token a verified PIN took, and what it serves.
struct VerifiedToken {
  int result = -1;
  bool servesFingerprints = false;
  bool servesPasskeys = false;
};

// One token for fingerprints and passkeys where the key grants both at once, so the PIN typed
// serves both while the key stays plugged in; else the token the PIN was verified for (the key
// then holds only one of them at a time).
VerifiedToken takeVerifiedToken(const SharedState& state, AuthNClientPin& pin, const PinBytes& current) {
  if (pin.takesCombinedToken()) {
    const int combined = pin.GetFingerprintAndPasskeyToken(current.bytes.data(), current.length);
    if (combined != AuthNClientPin::kPermissionNotGranted) return {combined, true, true};
  }
  if (state.pinMode.load() == PinMode::kVerifyForPasskeys) {
    return {pin.GetPasskeyToken(current.bytes.data(), current.length), false, true};
  }
  return {pin.GetFingerprintToken(current.bytes.data(), current.length), true, false};
}

// Changes the PIN, or takes a PIN token with it (verify), on a fresh key agreement; a key with
// no PIN retries left is not asked.
ProbeResult checkPin(SharedState& state, AuthNClientPin& pin, ProbeOperation operation) {
  work::storeCounterRead(state.pinRetries, pin.GetRetries());
  if (state.pinRetries.load() <= 0) return ProbeResult::kNoRetries;
  if (pin.GetKeyAgreement() != 0) return ProbeResult::kFailed;
  const PinBytes current = state.takeCurrentPin();
  if (operation == ProbeOperation::kChangePin) {
    const PinBytes next = state.takeNewPin();
    const int changed = pin.ChangePIN(current.bytes.data(), current.length, next.bytes.data(), next.length);
    return changed == 0 ? ProbeResult::kDone : tokenFailure(changed);
  }
  const VerifiedToken token = takeVerifiedToken(state, pin, current);
  if (token.result == 0 && token.servesPasskeys) state.keepPasskeySession(std::make_unique<AuthNClientPin>(pin));
  if (token.result == 0 && token.servesFingerprints && verifiedForTask(state)) {
    state.keepPinSession(std::make_unique<AuthNClientPin>(pin));
  }
  return token.result == 0 ? ProbeResult::kDone : tokenFailure(token.result);
}

// A changed PIN is all a key that wanted one asks for.
void forgetPinChangeRequired(SharedState& state, CTAPCommand& entry) {
  state.updateKeyOffer([](KeyOffer& offer) { offer.pinChangeRequired = false; });
  KeyFacts known = entry.facts();
  known.forcePinChange = false;
  entry.setFacts(known);
  state.rememberKeyFacts(entry);
}

}  // namespace

namespace work {

void rememberPinPresence(SharedState& state, CTAPCommand& entry, bool hasPin) {
  KeyFacts known = entry.facts();
  known.pinKnown = true;
  known.hasPin = hasPin;
  entry.setFacts(known);
  state.rememberKeyFacts(entry);
  state.pinNotSet = !hasPin;
}

TaskToken takeTaskToken(SharedState& state, const CTAPCommand& entry, AuthNClientPin& pin, const PinBytes& created) {
  if (std::unique_ptr<AuthNClientPin> kept = state.takePinSession(); kept != nullptr && kept->hasPinToken()) {
    pin = *kept;
    pin.setFacts(entry.facts());
    return TaskToken::kReady;
  }
  if (created.length == 0) return TaskToken::kRefused;
  if (pin.GetRetries() <= 0 || pin.GetKeyAgreement() != 0) return TaskToken::kFailed;
  if (pin.GetFingerprintToken(created.bytes.data(), created.length) < 0) return TaskToken::kRefused;
  // A key that lists only under a token keeps this one for the list and the next task.
  if (state.keyOffer().listNeedsPin) state.keepPinSession(std::make_unique<AuthNClientPin>(pin));
  return TaskToken::kReady;
}

bool useStandingSession(SharedState& state, const CTAPCommand& entry, AuthNClientPin& pin) {
  std::unique_ptr<AuthNClientPin> kept = state.takePinSession();
  if (kept == nullptr || !kept->hasPinToken()) return false;
  pin = *kept;
  pin.setFacts(entry.facts());
  return true;
}

void forgetRefusedToken(SharedState& state) {
  noteTokenTakenBack(state);
  state.setTemplateList({});
  state.listLocked = true;
  state.askListPin = true;
}

void noteTokenTakenBack(SharedState& state) {
  state.dropPinSession();
  state.tokenTakenBack = true;
}

}  // namespace work

ProbeResult runPinOperation(SharedState& state, ProbeOperation operation) {
  state.dropPinSession();
  std::optional<CTAPCommand> entry = work::handledKey(state);
  if (!entry) return ProbeResult::kFailed;
  AuthNClientPin pin(*entry);
  const ProbeResult result =
      operation == ProbeOperation::kSetPin ? setPin(state, pin) : checkPin(state, pin, operation);
  // The counter the result screen and the PIN screen show, after what the key just did.
  work::storeCounterRead(state.pinRetries, AuthNClientPin(*entry).GetRetries());
  state.pinOutcome = PinOutcome{pinOperationOf(operation), result == ProbeResult::kDone};
  if (operation == ProbeOperation::kSetPin && result == ProbeResult::kDone) {
    work::rememberPinPresence(state, *entry, true);
  }
  // The key refused a right PIN by its policy: it wants the PIN changed first.
  if (operation == ProbeOperation::kVerifyPin && result == ProbeResult::kPinPolicy) {
    state.updateKeyOffer([](KeyOffer& offer) { offer.pinChangeRequired = true; });
  }
  if (operation == ProbeOperation::kChangePin && result == ProbeResult::kDone) forgetPinChangeRequired(state, *entry);
  // A changed PIN ends the key's tokens: the list asks for the new PIN.
  if (operation == ProbeOperation::kChangePin && result == ProbeResult::kDone && state.keyOffer().listNeedsPin) {
    state.listLocked = true;
    state.askListPin = true;
  }
  if (operation != ProbeOperation::kSetPin && result == ProbeResult::kNoRetries) CTAPCommand(*entry).CommandCANCEL();
  return result;
}

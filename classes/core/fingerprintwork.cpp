// The fingerprints: the list (and the retry counter read with it), deletion, enrolment sample by
// sample, and names.
#include <algorithm>
#include <optional>

#include "authnuserverification.h"
#include "keyprofile.h"
#include "workcommon.h"
#include "workers.h"

using work::failureCode;

namespace {

// What the sensor says that the kind's row leaves open: how many good samples make a
// fingerprint, and the longest name.
void learnSensor(SharedState& state, const AuthNUserVerification& sensor) {
  const bool samplesFromSensor = sensor.profile().samplesPerFingerprint == 0 && sensor.samplesPerFingerprint() > 0;
  const int nameLimit = static_cast<int>(sensor.friendlyNameLimit());
  state.updateKeyOffer([&](KeyOffer& offer) {
    if (samplesFromSensor) offer.samplesPerFingerprint = sensor.samplesPerFingerprint();
    offer.nameLimit = nameLimit;
  });
}

// An enrolment step that failed: the key is full, refused the token, or the step failed (or was
// cancelled). A cancelled enrolment on a key with the standard sub-commands is ended there too.
void postEnrolmentStepFailure(SharedState& state, AuthNUserVerification& enrolment, int result, bool begunOnKey) {
  if (enrolment.keyFull()) {
    state.keyFull = true;
    state.post(WorkerResult::kEnrollKeyFull);
    return;
  }
  if (result == AuthNClientPin::kTokenRefused) {
    // An enrolment the key has begun goes on after the PIN, on the template it named.
    const std::uint8_t* templateId = enrolment.templateId();
    const std::int32_t length = begunOnKey ? enrolment.templateIdLength() : 0;
    state.setOpenEnrolment({templateId, templateId + std::max(0, length)});
    work::noteTokenTakenBack(state);
    state.post(WorkerResult::kEnrollNoToken);
    return;
  }
  const WorkerResult failure = failureCode(state, WorkerResult::kEnrollCancelled, WorkerResult::kEnrollFailed);
  if (failure == WorkerResult::kEnrollCancelled && !enrolment.keyCapabilities().supportedModel()) {
    enrolment.CancelCurrentEnrollment();
  }
  state.post(failure);
}

// The user cancelled the enrolment (KeyWork::cancelEnrolment).
bool enrolmentCancelled(const SharedState& state) { return state.workerTask.load() == WorkerTask::kCancel; }

// One enrolment step, the beginning or the next sample: its result, or none when it was not
// sent because the user had cancelled. It is marked as under way before the cancel is looked at,
// so that a cancel asked for after the look keeps telling the key until the step's answer is in
// (cancelWorker).
std::optional<int> runEnrolmentStep(SharedState& state, AuthNUserVerification& enrolment, bool first) {
  state.enrolmentStepUnderway = true;
  std::optional<int> step;
  if (!enrolmentCancelled(state)) step = first ? enrolment.BeginEnroll() : enrolment.CaptureSamples();
  state.enrolmentStepUnderway = false;
  return step;
}

// The user cancelled between two steps: an enrolment a key with the standard sub-commands has
// begun (its beginning was answered) is ended there, so that none is left open on the key; the
// supported model is sent nothing more, as after a cancelled step.
void postCancelBetweenSteps(SharedState& state, AuthNUserVerification& enrolment, bool begunOnKey) {
  if (begunOnKey && !enrolment.keyCapabilities().supportedModel()) enrolment.CancelCurrentEnrollment();
  state.post(WorkerResult::kEnrollCancelled);
}

// The key's answer to a sample of an enrolment it does not know.
constexpr int kStatusInvalidParameter = 0x02;

// What the answer to an enrolment step says of the sample, posted; false when it ended the
// enrolment.
bool postSampleAnswer(SharedState& state, const AuthNUserVerification& enrolment) {
  const int sampleStatus = enrolment.lastEnrollSampleStatus() & 0xFFFF;
  const int remaining = enrolment.remainingSamples() & 0xFFFF;
  switch (sampleVerdict(enrolment.profile(), sampleStatus)) {
    case SampleVerdict::kTaken:
      state.sampleProgress = std::max(0, state.keyOffer().samplesPerFingerprint - remaining);
      state.post(WorkerResult::kSampleTaken);
      return true;
    case SampleVerdict::kRefused:
      state.refusedSampleStatus = sampleStatus;
      state.post(WorkerResult::kSampleRefused);
      return true;
    case SampleVerdict::kFull:
      state.keyFull = true;
      state.post(WorkerResult::kEnrollKeyFull);
      return false;
    case SampleVerdict::kFailed:
      state.post(failureCode(state, WorkerResult::kEnrollCancelled, WorkerResult::kEnrollFailed));
      return false;
  }
  return false;
}

// The enrolment of one fingerprint, sample by sample; one the key has begun already (resumed)
// goes on with its next sample, or begins anew when the key no longer knows it (it was power
// cycled, or ended it for another request meanwhile). False when the worker has ended.
bool enrollOneFingerprint(SharedState& state, AuthNUserVerification& enrolment, bool resumed) {
  bool begunOnKey = resumed;
  for (;;) {
    const std::optional<int> step = runEnrolmentStep(state, enrolment, !begunOnKey);
    if (!step) {
      postCancelBetweenSteps(state, enrolment, begunOnKey);
      return false;
    }
    if (*step < 0 && resumed && enrolment.lastStatus() == kStatusInvalidParameter) {
      resumed = false;
      begunOnKey = false;
      state.sampleProgress = 0;
      state.post(WorkerResult::kEnrollBegunAgain);
      continue;
    }
    resumed = false;
    if (*step < 0) {
      postEnrolmentStepFailure(state, enrolment, *step, begunOnKey);
      return false;
    }
    begunOnKey = true;
    if (!postSampleAnswer(state, enrolment)) return false;
    if (enrolment.enrollmentComplete()) return true;
  }
}

// The enrolment the key took back its token in, to go on with: true when there is one.
bool resumeOpenEnrolment(SharedState& state, AuthNUserVerification& enrolment) {
  const std::vector<std::uint8_t> open = state.openEnrolment();
  state.setOpenEnrolment({});
  if (open.empty()) return false;
  return enrolment.SetTemplateId(open.data(), static_cast<std::int32_t>(open.size())) == 0;
}

// The place of the selected fingerprint in a list of listed fingerprints; none when the
// selection is outside the list (it changed under the screen).
std::optional<std::size_t> selectedIndex(const SharedState& state, std::size_t listed) {
  const int selected = state.selectedTemplate.load();
  if (selected < 0 || static_cast<std::size_t>(selected) >= listed) return std::nullopt;
  return static_cast<std::size_t>(selected);
}

}  // namespace

void refreshTemplates(SharedState& state) {
  const std::optional<CTAPCommand> key = work::handledKey(state);
  const KeyOffer offer = state.keyOffer();
  if (!key || !offer.fingerprints) return;
  AuthNClientPin session(*key);
  const bool withToken = offer.listNeedsPin && work::useStandingSession(state, *key, session);
  const bool listable = !offer.listNeedsPin || withToken;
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
    if (listed == AuthNClientPin::kTokenRefused) work::forgetRefusedToken(state);
    if (listed != 0) return;
    state.listLocked = false;
    state.setTemplateList(fingerprints.templates());
  }
  const bool fingerRetriesRead = work::storeCounterRead(state.fingerRetries, fingerprints.GettingRetries());
  if (fingerRetriesRead && state.pinRetries.load() > 0 && state.fingerRetries.load() <= 0) {
    work::handToWindow(&WindowSide::askPinToReleaseMatching);
  }
}

void templateRefreshWorker(std::shared_ptr<SharedState> state) {
  refreshTemplates(*state);
  state->post();
}

void startTemplateRefresh(const std::shared_ptr<SharedState>& state) {
  state->workerTask = WorkerTask::kRefresh;
  state->workerStatus = WorkerResult::kRefreshed;
  startWorker(templateRefreshWorker, state);
}

void deleteWorker(std::shared_ptr<SharedState> state) {
  const std::optional<CTAPCommand> key = work::handledKey(*state);
  const std::vector<TemplateInfo> templates = state->templateList();
  const std::optional<std::size_t> selected = selectedIndex(*state, templates.size());
  if (key && selected) {
    const TemplateInfo& chosen = templates[*selected];
    AuthNClientPin pin(*key);
    const work::TaskToken token = work::takeTaskToken(*state, *key, pin, PinBytes{});
    if (token == work::TaskToken::kRefused) {
      state->post(WorkerResult::kDeleteNoToken);
      return;
    }
    if (token == work::TaskToken::kReady) {
      AuthNUserVerification fingerprints(pin);
      if (fingerprints.CheckFingerprintSupport() >= 0) state->rememberKeyFacts(fingerprints);
      fingerprints.SetTemplateId(chosen.templateId.data(), chosen.templateIdLength);
      const int removed = fingerprints.RemoveTemplate();
      if (removed == 0) {
        state->keyFull = false;
        refreshTemplates(*state);
        state->post(WorkerResult::kDeleted);
        return;
      }
      if (removed == AuthNClientPin::kTokenRefused) {
        // The key took back the token: the deletion is sent again after the PIN.
        work::noteTokenTakenBack(*state);
        state->post(WorkerResult::kDeleteNoToken);
        return;
      }
    }
  }
  state->post(failureCode(*state, WorkerResult::kDeleteCancelled, WorkerResult::kDeleteFailed));
}

void enrollWorker(std::shared_ptr<SharedState> state) {
  // A PIN created for this enrolment serves its first token only; it is not kept beyond.
  const PinBytes created = state->takeCurrentPin();
  if (state->fingerprintLimitReached()) {
    state->post(WorkerResult::kEnrollDone);
    return;
  }
  const std::optional<CTAPCommand> key = work::handledKey(*state);
  if (!key) {
    state->post(failureCode(*state, WorkerResult::kEnrollCancelled, WorkerResult::kEnrollFailed));
    return;
  }
  AuthNClientPin pin(*key);
  const work::TaskToken token = work::takeTaskToken(*state, *key, pin, created);
  if (token != work::TaskToken::kReady) {
    state->post(token == work::TaskToken::kRefused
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
  bool resumed = resumeOpenEnrolment(*state, enrolment);
  state->post(WorkerResult::kSampleTaken);
  for (;; resumed = false) {
    if (!enrollOneFingerprint(*state, enrolment, resumed)) return;
    if (enrolmentCancelled(*state)) {
      // The last sample was on its way when the user cancelled: the fingerprint is enrolled, and
      // the list read after the cancel shows it.
      state->post(WorkerResult::kEnrollCancelled);
      return;
    }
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
  const std::optional<CTAPCommand> key = work::handledKey(*state);
  std::vector<TemplateInfo> templates = state->templateList();
  const std::optional<std::size_t> selected = selectedIndex(*state, templates.size());
  if (!key || !selected) {
    state->post(WorkerResult::kRenameFailed);
    return;
  }
  AuthNClientPin pin(*key);
  if (!work::useStandingSession(*state, *key, pin)) {
    state->post(WorkerResult::kRenameNoToken);
    return;
  }
  AuthNUserVerification fingerprints(pin);
  TemplateInfo& chosen = templates[*selected];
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
    // The key took back the token: the name is given again after the PIN.
    work::noteTokenTakenBack(*state);
    state->post(WorkerResult::kRenameNoToken);
  } else {
    state->post(WorkerResult::kRenameFailed);
  }
}

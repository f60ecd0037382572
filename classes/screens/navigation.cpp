#include "navigation.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "actions.h"
#include "director.h"
#include "keywork.h"
#include "scene.h"

namespace {

constexpr double kCrossFadeSeconds = 0.2;
constexpr double kRetrySeconds = 0.8;

// Runs work on the running screen after delay seconds; dropped if that screen goes first.
void afterDelayOnRunningScene(double delaySeconds, std::function<void()> work) {
  scene::Scene* running = scene::Director::instance().runningScene();
  if (running == nullptr) return;
  std::vector<std::unique_ptr<scene::Action>> steps;
  steps.push_back(scene::delayTime(delaySeconds));
  steps.push_back(scene::callFunc(std::move(work)));
  running->runAction(scene::sequence(std::move(steps)));
}

std::map<int, ScreenMaker>& screenMakers() {
  static std::map<int, ScreenMaker> makers;
  return makers;
}

scene::Scene* makeScreen(int tag) {
  const auto found = screenMakers().find(tag);
  return found != screenMakers().end() ? found->second() : nullptr;
}

void switchTo(int tag, double delaySeconds) {
  afterDelayOnRunningScene(delaySeconds, [tag] {
    if (scene::Scene* next = makeScreen(tag)) scene::Director::instance().replaceScene(next, kCrossFadeSeconds);
  });
}

// The running screen as the view of its kind, when it is the screen of tag.
template <class View>
View* runningView(int tag) {
  scene::Scene* running = scene::Director::instance().runningScene();
  if (running == nullptr || running->tag() != tag) return nullptr;
  return dynamic_cast<View*>(running);
}

EnrolmentView* runningRegistration() { return runningView<EnrolmentView>(kTagRegistration); }

// Starts task on the KeyWork current when the delay has passed; dropped with the running screen.
void afterDelayOnKeyWork(void (KeyWork::*task)()) {
  afterDelayOnRunningScene(kRetrySeconds, [task] {
    if (KeyWork* work = KeyWork::current()) (work->*task)();
  });
}

// The PIN screen, to verify the PIN for mode; when the key took back the token the program
// held, it says so.
void askPinAgain(SharedState& state, PinMode mode, float delaySeconds) {
  state.pinMode = mode;
  if (state.tokenTakenBack.exchange(false)) state.pinReason = PinReason::kKeyEndedSession;
  goToPin(delaySeconds);
}

// The list, or first the PIN when the key lists its fingerprints only under a token it has not
// given yet (once after it arrived, and again when it refused the token it had).
void showTemplateListOrPin(SharedState& state, float delaySeconds = 0.5f) {
  // A key that takes its PIN for nothing until it is changed (or that asks for verification for
  // everything and has no PIN) says so first, once after it arrived.
  const KeyOffer offer = state.keyOffer();
  const bool pinSet = !state.pinNotSet.load();
  const bool wantsNewPin = offer.pinChangeRequired && pinSet && state.pinRetries.load() > 0;
  const bool wantsAPin = offer.alwaysUv && !pinSet;
  if ((wantsNewPin || wantsAPin) && state.askListPin.exchange(false)) {
    state.pinMode = wantsNewPin ? PinMode::kChange : PinMode::kCreate;
    state.pinReason = wantsNewPin ? PinReason::kKeyWantsNewPin : PinReason::kKeyWantsAPin;
    goToPin(delaySeconds);
    return;
  }
  if (state.listLocked.load() && state.askListPin.exchange(false)) {
    askPinAgain(state, PinMode::kVerifyForList, delaySeconds);
    return;
  }
  goToList(delaySeconds);
}

void handleDeletion(KeyWork& work, WorkerResult status) {
  switch (status) {
    case WorkerResult::kDeleteNoToken:
      work.finishTask();
      askPinAgain(work.state(), PinMode::kVerifyForDelete, 0);
      break;
    case WorkerResult::kDeleted:
      work.finishTask();
      // The list read after the deletion may have met a token the key took back.
      showTemplateListOrPin(work.state(), 0);
      break;
    case WorkerResult::kDeleteFailed: goToAlert(0.1f); break;
    default: break;
  }
}

void handleEnrolment(KeyWork& work, SharedState& state, const PostedResult& posted) {
  EnrolmentView* screen = runningRegistration();
  switch (posted.status) {
    case WorkerResult::kSampleTaken:
      if (screen != nullptr) screen->showProgress();
      break;
    case WorkerResult::kEnrollBegunAgain:
      if (screen != nullptr) {
        screen->restartWaitAnimation();
        screen->resetProgress();
      }
      break;
    case WorkerResult::kEnrollFailed: goToAlert(0.1f); break;
    case WorkerResult::kEnrollNoToken:
      work.finishTask();
      askPinAgain(state, PinMode::kVerifyForEnrol, 0);
      break;
    case WorkerResult::kSampleRefused:
      if (screen != nullptr) screen->flashRefusedSample(posted.refusedSampleStatus);
      break;
    case WorkerResult::kEnrollKeyFull:
      state.alertKind = AlertKind::kKeyFull;
      goToAlert(0.1f);
      break;
    case WorkerResult::kEnrollDone:
      if (screen != nullptr && screen->showEnrollmentDone()) {
        state.setEnrollDecision(-1);
        afterDelayOnKeyWork(&KeyWork::showTemplateList);
      }
      break;
    default: break;
  }
}

// A refused reset is said at once; a lost answer a moment later, so that a key pulled out
// meanwhile is reported as gone instead (its removal drops this screen's pending switch).
void handleReset(KeyWork& work, WorkerResult status) {
  SharedState& state = work.state();
  constexpr float kLostAnswerDelaySeconds = 0.5f;
  switch (status) {
    case WorkerResult::kResetRefused:
      state.alertKind = alertKindForResetStatus(state.resetStatus.load());
      goToAlert(0.1f);
      break;
    case WorkerResult::kResetFailed:
      state.alertKind = AlertKind::kResetFailed;
      goToAlert(kLostAnswerDelaySeconds);
      break;
    default: break;
  }
  work.finishTask();
}

void handleRename(KeyWork& work, WorkerResult status) {
  SharedState& state = work.state();
  work.finishTask();
  switch (status) {
    case WorkerResult::kRenamed: goToList(0); break;
    case WorkerResult::kRenameNoToken: askPinAgain(state, PinMode::kVerifyForRename, 0); break;
    case WorkerResult::kRenameFailed:
      state.alertKind = AlertKind::kGeneralFailure;
      goToAlert(0.1f);
      break;
    default: break;
  }
}

void actOn(KeyWork& work, SharedState& state, const PostedResult& posted) {
  switch (posted.task) {
    case WorkerTask::kDelete: handleDeletion(work, posted.status); break;
    case WorkerTask::kReset: handleReset(work, posted.status); break;
    case WorkerTask::kRename: handleRename(work, posted.status); break;
    case WorkerTask::kRefresh:
      showTemplateListOrPin(state);
      work.finishTask();
      break;
    case WorkerTask::kCancel:
      if (posted.status == WorkerResult::kDeleteCancelled || posted.status == WorkerResult::kEnrollCancelled) {
        work.startTemplateRefresh();
      }
      break;
    case WorkerTask::kEnroll: handleEnrolment(work, state, posted); break;
    default: break;
  }
}

}  // namespace

void registerScreen(int tag, ScreenMaker make) { screenMakers()[tag] = make; }

void goToList(float delaySeconds) { switchTo(kTagList, delaySeconds); }
void goToPin(float delaySeconds) { switchTo(kTagPin, delaySeconds); }
void goToReset(float delaySeconds) { switchTo(kTagReset, delaySeconds); }
void goToRegistration(float delaySeconds) { switchTo(kTagRegistration, delaySeconds); }
void goToAlert(float delaySeconds) { switchTo(kTagAlert, delaySeconds); }
void goToResult(float delaySeconds) { switchTo(kTagResult, delaySeconds); }
void goToPasskeys(float delaySeconds) { switchTo(kTagPasskeys, delaySeconds); }
void goToKeys(float delaySeconds) { switchTo(kTagKeys, delaySeconds); }
void goToInfo() { switchTo(kTagInfo, 0); }
void goToStart() { switchTo(kTagStart, 0.5); }

void runStartScreen() {
  if (scene::Scene* start = makeScreen(kTagStart)) scene::Director::instance().runWithScene(start);
}

void showKeyGone() {
  if (StartView* start = runningView<StartView>(kTagStart)) {
    start->showInsertHint();
    return;
  }
  goToStart();
}

void showKeysChanged() {
  scene::Scene* running = scene::Director::instance().runningScene();
  if (auto* view = dynamic_cast<KeyChoiceView*>(running)) view->showAttachedKeys();
}

void pollWorkerResult() {
  KeyWork* work = KeyWork::current();
  if (work == nullptr) return;
  SharedState& state = work->state();
  // Every result posted since the last poll, oldest first; one a worker posts meanwhile is
  // taken too.
  PostedResult posted;
  while (state.takePosted(posted)) {
    // A worker still busy when its key was pulled out posts its failure afterwards; the start
    // screen stays until a key is handled again.
    if (state.keyConnected.load() == 0) continue;
    actOn(*work, state, posted);
  }
}

#include "navigation.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "keywork.h"
#include "scene/actions.h"
#include "scene/director.h"
#include "scene/scene.h"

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

void handleDeletion(SharedState& state, const std::shared_ptr<SharedState>& shared) {
  switch (state.workerStatus.load()) {
    case kResultDeleteNoToken:
      afterDelayOnRunningScene(kRetrySeconds, [shared] {
        shared->workerTask = kTaskDelete;
        startWorker(deleteWorker, shared);
      });
      break;
    case kResultDeleted:
      state.workerTask = kTaskNone;
      state.workerStatus = kResultNone;
      goToList(0);
      break;
    case kResultDeleteFailed: goToAlert(0.1f); break;
    default: break;
  }
}

void handleEnrolment(SharedState& state, const std::shared_ptr<SharedState>& shared) {
  EnrolmentView* screen = runningRegistration();
  switch (state.workerStatus.load()) {
    case kResultSampleTaken:
      if (screen != nullptr) screen->showProgress();
      break;
    case kResultEnrollFailed: goToAlert(0.1f); break;
    case kResultEnrollNoToken:
      afterDelayOnRunningScene(kRetrySeconds, [shared] {
        shared->sampleProgress = 0;
        if (EnrolmentView* restarting = runningRegistration()) {
          restarting->restartWaitAnimation();
          restarting->resetProgress();
        }
        shared->workerTask = kTaskEnroll;
        startWorker(enrollWorker, shared);
      });
      break;
    case kResultSampleRefused:
      if (screen != nullptr) screen->flashRefusedSample(state.refusedSampleStatus.load());
      break;
    case kResultEnrollDone:
      if (screen != nullptr && screen->showEnrollmentDone()) {
        state.setEnrollDecision(-1);
        afterDelayOnRunningScene(kRetrySeconds, [shared] { startTemplateRefresh(shared); });
      }
      break;
    default: break;
  }
}

// A refused reset is said at once; a lost answer a moment later, so that a key pulled out
// meanwhile is reported as gone instead (its removal drops this screen's pending switch).
void handleReset(SharedState& state) {
  constexpr float kLostAnswerDelaySeconds = 0.5f;
  switch (state.workerStatus.load()) {
    case kResultResetRefused:
      state.alertKind = alertKindForResetStatus(state.resetStatus.load());
      goToAlert(0.1f);
      break;
    case kResultResetFailed:
      state.alertKind = kAlertResetFailed;
      goToAlert(kLostAnswerDelaySeconds);
      break;
    default: break;
  }
  state.workerTask = kTaskNone;
  state.workerStatus = kResultNone;
}

}  // namespace

void registerScreen(int tag, ScreenMaker make) { screenMakers()[tag] = make; }

void goToList(float delaySeconds) { switchTo(kTagList, delaySeconds); }
void goToPin(float delaySeconds) { switchTo(kTagPin, delaySeconds); }
void goToReset(float delaySeconds) { switchTo(kTagReset, delaySeconds); }
void goToRegistration(float delaySeconds) { switchTo(kTagRegistration, delaySeconds); }
void goToAlert(float delaySeconds) { switchTo(kTagAlert, delaySeconds); }
void goToResult(float delaySeconds) { switchTo(kTagResult, delaySeconds); }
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

void pollWorkerResult() {
  KeyWork* work = KeyWork::current();
  if (work == nullptr) return;
  SharedState& state = work->state();
  const std::shared_ptr<SharedState>& shared = work->sharedState();
  // Taken at once: a result a worker posts while this one is handled waits for the next poll
  // instead of being cleared unseen.
  if (!state.workerPosted.exchange(false, std::memory_order_acq_rel)) return;
  // A worker still busy when its key was pulled out posts its failure afterwards; the start
  // screen stays until a key is handled again.
  if (state.keyConnected.load() == 0) return;

  if (state.workerTask.load() == kTaskDelete) handleDeletion(state, shared);
  if (state.workerTask.load() == kTaskReset) handleReset(state);
  switch (state.workerTask.load()) {
    case kTaskRefresh:
      goToList(0.5f);
      state.workerTask = kTaskNone;
      state.workerStatus = kResultNone;
      break;
    case kTaskCancel: {
      const int status = state.workerStatus.load();
      if (status == kResultDeleteCancelled || status == kResultEnrollCancelled) {
        startTemplateRefresh(shared);
      }
      break;
    }
    default: break;
  }
  if (state.workerTask.load() == kTaskEnroll) handleEnrolment(state, shared);
}

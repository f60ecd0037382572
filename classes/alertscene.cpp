#include "alertscene.h"

#include "navigation.h"

namespace {

enum AlertKind : int { kGeneralFailure = 0, kNoPinRetries = 1, kReplugKey = 2 };
constexpr double kShowSeconds = 1.5;

}  // namespace

bool Alert::init() {
  if (!MenuScene::init()) return false;
  setTag(kTagAlert);
  addWhiteBackground();
  return true;
}

void Alert::onEnter() {
  const int kind = shared().alertKind.load();
  addChild(makeSprite("#214", 250, 350, 1.0), 1);
  addChild(makeSprite(kind == kReplugKey ? "#278" : "#277", 250, 250, 0.5), 1);
  if (kind == kNoPinRetries) addChild(makeButton("#258", "#259", "#259", 410, 65, 0.5, [this] { onOk(); }), 1);
}

// A general failure shows for a while, then the list is read again. The wait is an action on
// this screen, so the window stays live and a removal of the key meanwhile still counts.
void Alert::onEnterTransitionDidFinish() {
  if (shared().alertKind.load() == kGeneralFailure) {
    std::vector<std::unique_ptr<scene::Action>> steps;
    steps.push_back(scene::delayTime(kShowSeconds));
    steps.push_back(scene::callFunc([] {
      SharedState& state = AppDelegate::getInstance()->state();
      state.workerStatus = kResultNone;
      state.workerTask = kTaskRefresh;
      AppDelegate::getInstance()->start(templateRefreshWorker);
    }));
    runAction(scene::sequence(std::move(steps)));
  }
  shared().alertKind = kGeneralFailure;
}

void Alert::onOk() { goToReset(0); }

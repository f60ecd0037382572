#include "alertscene.h"

#include "catalog.h"
#include "imageids.h"
#include "navigation.h"

namespace {

constexpr double kShowSeconds = 1.5;

bool isResetOutcome(AlertKind kind) {
  switch (kind) {
    case AlertKind::kResetTooLate:
    case AlertKind::kResetNoTouch:
    case AlertKind::kResetRefused:
    case AlertKind::kResetFailed: return true;
    default: return false;
  }
}

const char* messageFor(AlertKind kind) {
  switch (kind) {
    case AlertKind::kReplugKey: return img::kReplugKey278;
    case AlertKind::kResetTooLate: return img::kResetTooLate286;
    case AlertKind::kResetNoTouch: return img::kResetNoTouch287;
    case AlertKind::kResetRefused: return img::kResetRefused288;
    case AlertKind::kResetFailed: return img::kResetFailed289;
    case AlertKind::kKeyFull: return img::kKeyFull305;
    default: return img::kKeyLocked277;
  }
}

}  // namespace

bool Alert::init() {
  if (!MenuScene::init()) return false;
  setTag(kTagAlert);
  addWhiteBackground();
  return true;
}

void Alert::onEnter() {
  kind_ = shared().alertKind.load();
  addChild(makeSprite(img::kWarningIcon214, 250, 350, 1.0), 1);
  addChild(makeSprite(messageFor(kind_), 250, 250, 0.5), 1);
  if (kind_ == AlertKind::kResetRefused) {
    const QString status =
        lang::text("alertscene.resetStatus")
            .arg(QString::number(shared().resetStatus.load() & 0xFF, 16).rightJustified(2, u'0').toUpper());
    auto* statusLine = new scene::Label(status, "Arial", 14, QColor(0xE2, 0x36, 0x36));
    statusLine->setPosition(250, 228);
    addChild(statusLine, 1);
  }
  // These wait for the user: a message worth reading stays until OK.
  if (kind_ == AlertKind::kNoPinRetries || kind_ == AlertKind::kKeyFull || isResetOutcome(kind_)) {
    scene::Button* ok =
        makeButton(img::kOkNormal258, img::kOkPressed259, img::kOkPressed259, 410, 65, 0.5, [this] { onOk(); });
    addChild(ok, 1);
    setPrimaryButton(ok);
  }
}

// A general failure shows for a while, then the list is read again. The wait is an action on
// this screen, so the window stays live and a removal of the key meanwhile still counts.
void Alert::onEnterTransitionDidFinish() {
  if (shared().alertKind.load() == AlertKind::kGeneralFailure) {
    std::vector<std::unique_ptr<scene::Action>> steps;
    steps.push_back(scene::delayTime(kShowSeconds));
    steps.push_back(scene::callFunc([] { app().startTemplateRefresh(); }));
    runAction(scene::sequence(std::move(steps)));
  }
  shared().alertKind = AlertKind::kGeneralFailure;
}

// No PIN retries left: on to the factory reset. After a reset's outcome or a full key: the list,
// read again, shows the key as it is.
void Alert::onOk() {
  if (okPressed_) return;
  okPressed_ = true;
  if (kind_ == AlertKind::kNoPinRetries) {
    goToReset(0);
    return;
  }
  app().startTemplateRefresh();
}

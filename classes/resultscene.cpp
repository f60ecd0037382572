/*
 * Picks its message from the shared PIN outcome on entry, and on OK reads the outcome again, with
 * the mode, to choose between enrolment and a template refresh.
 */
#include "resultscene.h"

#include "imageids.h"
#include "navigation.h"

namespace {

constexpr int kSetPinFailed = 0x10;

// Set PIN outcomes lie in 0x10..0x1F; a failed set is said as such rather than as a success.
const char* messageFor(int pinOutcome) {
  // Must precede the range test, because 0x10 is 16 and lies inside it.
  if (pinOutcome == kSetPinFailed) return img::kPinSetFailed285;
  return pinOutcome >= 16 && pinOutcome <= 31 ? img::kPinSet276 : img::kPinChanged275;
}

}  // namespace

bool Result::init() {
  if (!MenuScene::init()) return false;
  setTag(kTagResult);
  addWhiteBackground();
  return true;
}

void Result::onEnter() {
  addChild(makeSprite(messageFor(shared().pinOutcome.load()), 250, 300, 0.5), 1);
  okButton = makeButton(img::kOkNormal258, img::kOkPressed259, img::kOkPressed259, 410, 65, 0.5, [this] { onOk(); });
  addChild(okButton, 1);
  setPrimaryButton(okButton);
}

void Result::onOk() {
  if (leaving) return;
  leaving = true;
  setButtonUsable(okButton, false);
  const int mode = shared().pinMode.load();
  // The lowest bit decides: in these modes 0x11 leads to enrolment, 0x10 does not.
  if ((shared().pinOutcome.load() & 1) != 0 && (mode == kPinModeCreate || mode == kPinModeVerifyForEnrol)) {
    goToRegistration(0);
    return;
  }
  app().startTemplateRefresh();
}

/*
 * Shows the image for the stored PIN outcome with an OK button, whose first press picks what
 * follows: the passkeys screen if the PIN was made for it, else registration, else a template
 * refresh.
 */
#include "resultscene.h"

#include "imageids.h"
#include "navigation.h"

namespace {

// A failed set is said as such rather than as a success.
const char* messageFor(PinOutcome outcome) {
  if (outcome.operation != PinOperation::kSet) return img::kPinChanged275;
  return outcome.succeeded ? img::kPinSet276 : img::kPinSetFailed285;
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
  // A PIN created from the passkeys screen leads back there.
  if (shared().pinForPasskeys) {
    goToPasskeys(0);
    return;
  }
  const PinMode mode = shared().pinMode.load();
  const bool enrolmentFollows = mode == PinMode::kCreate || mode == PinMode::kVerifyForEnrol;
  // If one of the three conditions fails, control falls through to the refresh: kCreate on a key
  // whose offer lacks fingerprints goes there, not to registration.
  if (shared().pinOutcome.load().setOrVerified() && enrolmentFollows && shared().keyOffer().fingerprints) {
    goToRegistration(0);
    return;
  }
  app().startTemplateRefresh();
}

/*
 * Makes the user confirm twice before a key is reset, then covers the screen with a prompt to
 * touch the key. Both steps run through the same button and handler: while confirmPending is set,
 * a press only swaps the warning for a question and the button's images for OK. The next press
 * locks both buttons, shows the prompt and starts the reset.
 */
#include "resetscene.h"

#include "catalog.h"
#include "imageids.h"
#include "navigation.h"

namespace {
// Above the 1 that the screen's own children use, so the prompt's white layer covers them.
constexpr int kOverlayZOrder = 99;
}

bool Reset::init() {
  if (!MenuScene::init()) return false;
  setTag(kTagReset);
  addWhiteBackground();
  return true;
}

void Reset::onEnter() {
  addChild(makeSprite(img::kWarningIcon214, 250, 400, 1.0), 1);
  auto* title = new scene::Label(lang::text("resetscene.title"), "Arial", 22, QColor(255, 106, 106));
  title->setPosition(250, 320);
  addChild(title, 1);
  resetMessageSprite = makeSprite(img::kResetWarning238, 250, 220, 0.5);
  addChild(resetMessageSprite, 1);
  cancelButton = makeButton(img::kCancelNormal252, img::kCancelPressed253, img::kCancelPressed253, 310, 65, 0.5,
                            [this] { onCancel(); });
  addChild(cancelButton, 1);
  proceedButton = makeButton(img::kProceedNormal260, img::kProceedPressed261, img::kProceedNormal260, 410, 65, 0.5,
                             [this] { onProceed(); });
  addChild(proceedButton, 1);
  setPrimaryButton(proceedButton);
  setCancelButton(cancelButton);
}

// No reset has been started while this button is usable, so leaving has nothing to undo.
void Reset::onCancel() { goToList(0); }

void Reset::onProceed() {
  // Returning from this branch keeps one press from both asking and confirming.
  if (confirmPending) {
    removeChild(resetMessageSprite);
    resetMessageSprite = makeSprite(img::kResetQuestion245, 250, 220, 0.5);
    addChild(resetMessageSprite, 1);
    if (proceedButton != nullptr)
      proceedButton->loadTextures(img::kOkNormal258, img::kOkPressed259, img::kOkPressed259);
    confirmPending = false;
    return;
  }
  // One reset at a time: the buttons under the prompt take no more touches.
  if (resetStarted) return;
  resetStarted = true;
  setButtonUsable(proceedButton, false);
  setButtonUsable(cancelButton, false);
  showTouchPrompt();
  app().startReset();
}

void Reset::showTouchPrompt() {
  // The prompt's parts share one z order, so the white layer goes in first, beneath the rest.
  addChild(new scene::LayerColor(Qt::white), kOverlayZOrder);
  if (scene::Sprite* hand = makeSprite(img::kHand202, 250, 345, 1.0)) {
    hand->setOpacity(255);
    addChild(hand, kOverlayZOrder);
    hand->runAction(scene::waitingBlink());
  }
  addChild(makeSprite(img::kTouchPromptHeading251, 83, 178, 0.5, 0, 0.5), kOverlayZOrder);
  auto* line = new scene::DrawNode();
  line->setLineWidth(2);
  line->drawLine({63, 150}, {437, 150}, QColor(159, 159, 159));
  addChild(line, kOverlayZOrder);
  addChild(makeSprite(img::kTouchPromptInstruction248, 83, 120, 0.5, 0, 1), kOverlayZOrder);
}

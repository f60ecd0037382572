// The factory reset: a warning, a question, then the prompt to touch the key while the reset
// worker waits for it.
#pragma once

#include "menuscene.h"

class Reset : public MenuScene {
 public:
  bool init() override;
  void onEnter() override;
  void onCancel();
  void onProceed();

 private:
  void showTouchPrompt();

  bool confirmPending = true;
  bool resetStarted = false;
  scene::Sprite* resetMessageSprite = nullptr;
  scene::Button* proceedButton = nullptr;
  scene::Button* cancelButton = nullptr;
};

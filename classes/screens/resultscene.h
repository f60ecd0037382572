// Closes a PIN operation: which one ran, and OK on to the enrolment or back to the list.
#pragma once

#include "menuscene.h"

class Result : public MenuScene {
 public:
  bool init() override;
  void onEnter() override;
  void onOk();

 private:
  scene::Button* okButton = nullptr;
  // Set by the first OK: later presses (queued while the window was busy) start nothing.
  bool leaving = false;
};

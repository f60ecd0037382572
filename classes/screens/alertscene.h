// The full-window message after a failed operation, a locked PIN, a key to replug, or a
// factory reset that did not happen.
#pragma once

#include "menuscene.h"

class Alert : public MenuScene {
 public:
  bool init() override;
  void onEnter() override;
  void onEnterTransitionDidFinish() override;
  void onOk();

 private:
  AlertKind kind_ = AlertKind::kGeneralFailure;
  bool okPressed_ = false;
};

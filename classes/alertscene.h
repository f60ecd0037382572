// The full-window message after a failed operation, a locked PIN or a key to replug.
#pragma once

#include "menuscene.h"

class Alert : public MenuScene {
 public:
  bool init() override;
  void onEnter() override;
  void onEnterTransitionDidFinish() override;
  void onOk();
};

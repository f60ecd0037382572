// The key information screen: the model's caption and photo, the product name and version.
#pragma once

#include "menuscene.h"

class Info : public MenuScene {
 public:
  bool init() override;
  void onEnter() override;
  void onClose();

 private:
  // Set by the first close: the list is read once, however often close (or Escape) is pressed.
  bool closing = false;
};

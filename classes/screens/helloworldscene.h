// The start screen: the frame and the hint to insert the key, until a key is handled.
#pragma once

#include "menuscene.h"
#include "navigation.h"

class HelloWorld : public MenuScene, public StartView {
 public:
  void onEnter() override;
  // Draws the key drawing and the insert caption (again, after a removal).
  void showInsertHint() override;
};

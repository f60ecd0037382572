// The start screen: the frame and the hint to insert the key, until a key is handled; with a
// key that has no fingerprint sensor this program manages, a caption that says so.
#pragma once

#include "menuscene.h"
#include "navigation.h"

class HelloWorld : public MenuScene, public StartView {
 public:
  void onEnter() override;
  // Draws the key drawing and the insert caption (again, after a removal).
  void showInsertHint() override;
  // The caption says the attached key has no fingerprint sensor this program manages.
  void showKeyWithoutSensor() override;

 private:
  void showCaption(const QString& image);
};

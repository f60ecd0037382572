/*
 * Builds the start screen on entry: it tags the scene, adds a white background, then places two
 * hint sprites.
 */
#include "helloworldscene.h"

#include "navigation.h"

namespace {
constexpr int kInsertCaptionTag = 3000;
}

void HelloWorld::onEnter() {
  setTag(kTagStart);
  addWhiteBackground();
  showInsertHint();
}

void HelloWorld::showInsertHint() {
  removeChildByTag(kInsertCaptionTag);
  addChild(makeSprite("#219", 250, 305, 1.0), 1);
  addChild(makeSprite("#236", 250, 130, 0.5), 1, kInsertCaptionTag);
}

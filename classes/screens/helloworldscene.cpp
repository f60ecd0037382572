/*
 * Draws the start screen on entry; showInsertHint can then be called again to restore the hint.
 */
#include "helloworldscene.h"

#include "imageids.h"
#include "navigation.h"

namespace {
constexpr int kInsertCaptionTag = 3000;
constexpr int kKeyDrawingTag = 3001;
}  // namespace

void HelloWorld::onEnter() {
  setTag(kTagStart);
  addWhiteBackground();
  showInsertHint();
}

void HelloWorld::showInsertHint() {
  showConnection(false);
  // Untagged leftovers would stack up; on the first call neither tag is found.
  removeChildByTag(kInsertCaptionTag);
  removeChildByTag(kKeyDrawingTag);
  addChild(makeSprite(img::kKeyUpright219, 250, 305, 1.0), 1, kKeyDrawingTag);
  addChild(makeSprite(img::kInsertKeyCaption236, 250, 130, 0.5), 1, kInsertCaptionTag);
}

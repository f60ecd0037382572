#include "helloworldscene.h"

#include "imageids.h"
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
  addChild(makeSprite(img::kKeyUpright219, 250, 305, 1.0), 1);
  addChild(makeSprite(img::kInsertKeyCaption236, 250, 130, 0.5), 1, kInsertCaptionTag);
}

#include "infoscene.h"

#include <cstring>

#include "imageids.h"
#include "navigation.h"
#include "quorvex/buildconstants.h"

namespace {

// The models this program knows, by product ID.
struct KeyModel {
  const char* productId;
  const char* captionImage;
  const char* photoImage;
};
constexpr KeyModel kKeyModels[] = {
    {buildconstants::kProductIdHex, img::kModelCaption220, img::kKeyPhoto500},
};

const QColor kLabelGrey(118, 118, 118);

}  // namespace

bool Info::init() {
  if (!MenuScene::init()) return false;
  setTag(kTagInfo);
  addWhiteBackground();
  return true;
}

void Info::onEnter() {
  scene::Button* close = makeButton(img::kCloseIcon217, {}, {}, 459, 481, 1.0, [this] { onClose(); });
  if (close != nullptr) close->setAccessibleName(QStringLiteral("Close"));
  addChild(close, 1);
  setCancelButton(close);
  const std::string& productId = shared().productId;
  for (const KeyModel& model : kKeyModels) {
    if (productId.size() == 4 && std::strncmp(model.productId, productId.c_str(), 4) == 0) {
      addChild(makeSprite(model.captionImage, 60, 390, 0.5, 0, 0), 1);
      addChild(makeSprite(model.photoImage, 260, 260, 1.0), 1);
      break;
    }
  }
  auto* product = new scene::Label("Quorvex2", "Arial", 18, kLabelGrey);
  product->setPosition(420, 60);
  addChild(product, 2);
  auto* version = new scene::Label(QString("Ver. ") + buildconstants::kVersionText, "Arial", 18, kLabelGrey);
  version->setPosition(430, 35);
  addChild(version, 2);
}

void Info::onClose() {
  if (closing) return;
  closing = true;
  app().startTemplateRefresh();
}

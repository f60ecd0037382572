/*
 * Fills the information screen once, on entry, from what shared() holds about the key. A product
 * ID found in kKeyModels selects a caption and a photo; failing that, the key's own identity is
 * written out as labels. The close button, which Escape also presses, ends in onClose, and that
 * starts the template refresh that leads away from here.
 */
#include "infoscene.h"

#include <cstring>

#include "catalog.h"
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
const QColor kLabelInk(64, 64, 64);

}  // namespace

bool Info::init() {
  if (!MenuScene::init()) return false;
  setTag(kTagInfo);
  addWhiteBackground();
  return true;
}

void Info::onEnter() {
  scene::Button* close = makeButton(img::kCloseIcon217, {}, {}, 459, 481, 1.0, [this] { onClose(); });
  if (close != nullptr) close->setAccessibleName(lang::text("infoscene.close"));
  addChild(close, 1);
  // A null button is accepted here and by addChild, so just the naming above needs the check.
  setCancelButton(close);
  const KeyIdentity identity = shared().keyIdentity();
  // showKnownModel draws as well as answers, so it must run first. With an unknown model and a
  // vendor ID of 0, neither picture nor details appear.
  if (!showKnownModel(shared().productId) && identity.vendorId != 0) showKeyDetails(identity);
  if (identity.keysAttached > 1) {
    addLabel(lang::plural("infoscene.oneOfKeysShown", identity.keysAttached), 14, 250, 92);
  }
  auto* product = new scene::Label("Quorvex2", "Arial", 18, kLabelGrey);
  product->setPosition(420, 60);
  addChild(product, 2);
  auto* version = new scene::Label(lang::text("infoscene.version").arg(QString::fromUtf8(buildconstants::kVersionText)), "Arial",
                                 18, kLabelGrey);
  version->setPosition(430, 35);
  addChild(version, 2);
}

bool Info::showKnownModel(const std::string& productId) {
  for (const KeyModel& model : kKeyModels) {
    // strncmp looks at four characters at most, so the size check is what keeps a longer ID with
    // the same start from matching. The comparison is case-sensitive.
    if (productId.size() == 4 && std::strncmp(model.productId, productId.c_str(), 4) == 0) {
      addChild(makeSprite(model.captionImage, 60, 390, 0.5, 0, 0), 1);
      addChild(makeSprite(model.photoImage, 260, 260, 1.0), 1);
      return true;
    }
  }
  return false;
}

// A key of another model: a plain key drawing, and what the key says of itself.
void Info::showKeyDetails(const KeyIdentity& identity) {
  addChild(makeSprite(img::kKeyUpright219, 250, 345, 0.8), 1);
  const QString name =
      identity.productName.empty() ? lang::text("infoscene.fidoKey") : QString::fromStdString(identity.productName);
  addLabel(name, 20, 250, 232, kLabelInk);
  // Four hex digits, padded with zeros: 2748 is shown as 0abc.
  addLabel(lang::text("infoscene.usbId")
               .arg(QStringLiteral("%1").arg(identity.vendorId, 4, 16, QLatin1Char('0')),
                    QStringLiteral("%1").arg(identity.productId, 4, 16, QLatin1Char('0'))),
           15, 250, 200);
  // Each line has a fixed height on the screen, so an absent AAGUID leaves a gap and does not move
  // the firmware line up.
  if (!identity.aaguid.empty()) addLabel(lang::text("infoscene.aaguid").arg(QString::fromStdString(identity.aaguid)), 13, 250, 175);
  if (!identity.firmwareVersion.empty()) {
    addLabel(lang::text("infoscene.firmware").arg(QString::fromStdString(identity.firmwareVersion)), 15, 250, 150);
  }
}

void Info::addLabel(const QString& text, double fontSize, double x, double y, QColor colour) {
  auto* label = new scene::Label(text, "Arial", fontSize, colour);
  label->setPosition(x, y);
  addChild(label, 2);
}

void Info::onClose() {
  if (closing) return;
  closing = true;
  app().startTemplateRefresh();
}

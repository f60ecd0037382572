#include "menuscene.h"

#include "imageids.h"
#include "navigation.h"

namespace {

constexpr int kFrameZOrder = 999;

struct TabImages {
  const char* normal;
  const char* pressed;
  const char* disabled;
};
constexpr TabImages kTabs[] = {
    {img::kChangePinTabNormal264, img::kChangePinTabPressed265, img::kChangePinTabDisabled266},  // Change PIN
    {img::kFactoryResetTabNormal235, img::kFactoryResetTabPressed233,
     img::kFactoryResetTabDisabled234},                                           // Factory Reset
    {img::kInfoTabNormal232, img::kInfoTabPressed230, img::kInfoTabDisabled231},  // Info
};

}  // namespace

void MenuScene::showConnection(bool connected) {
  constexpr int kConnectionCaptionTag = 3100;
  constexpr int kConnectionStatusTag = 3101;
  removeChildByTag(kConnectionCaptionTag);
  removeChildByTag(kConnectionStatusTag);
  addChild(makeSprite(connected ? img::kCaptionKeyConnected227 : img::kCaptionKeyNotDetected228, 408, 550, 0.5, 1, 0.5),
           kFrameZOrder, kConnectionCaptionTag);
  addChild(makeSprite(connected ? img::kKeyStatusCheck222 : img::kKeyStatusCross221, 442, 548, 0.5), kFrameZOrder,
           kConnectionStatusTag);
}

bool MenuScene::init() {
  addChild(makeSprite(img::kLogo208, 116, 553, 0.5), kFrameZOrder);
  showConnection(shared().keyConnected.load() != 0);
  // The width set last counts: half a point, which the draw node makes one crisp device pixel
  // (inside the rectangle) at any device pixel ratio.
  auto* border = new scene::DrawNode();
  border->setLineWidth(2.0);
  border->drawRect({19, 18}, {481, 503}, QColor(159, 159, 159));
  border->setLineWidth(0.5);
  addChild(border, kFrameZOrder);
  if (menuHidden != 0) return true;

  const std::function<void()> handlers[] = {[this] { onChangePin(); }, [this] { onFactoryReset(); },
                                            [this] { onInfo(); }};
  scene::Button* tabs[3] = {};
  for (int index = 0; index < 3; ++index) {
    tabs[index] = makeButton(kTabs[index].normal, kTabs[index].pressed, kTabs[index].disabled, 108 + 144 * index, 45,
                             0.5, handlers[index]);
    addChild(tabs[index], kFrameZOrder);
  }
  changePinTab = tabs[0];
  resetTab = tabs[1];
  infoTab = tabs[2];
  // Without a PIN, Add fingerprint creates one; on a key without fingerprints Change PIN does.
  const bool noPinToChange = shared().pinNotSet.load() && shared().keyOffer().fingerprints;
  if (noPinToChange || shared().pinRetries.load() <= 0) setButtonUsable(changePinTab, false);
  return true;
}

void MenuScene::onChangePin() {
  shared().pinMode = shared().pinNotSet.load() ? PinMode::kCreate : PinMode::kChange;
  goToPin(0);
}

// From the list nothing of ours waits on the key: the reset screen sends its own request.
void MenuScene::onFactoryReset() { goToReset(0); }

void MenuScene::onInfo() {
  app().cancelKeyWait();
  goToInfo();
}

void MenuScene::addWhiteBackground() { addChild(new scene::LayerColor(Qt::white), 1); }

scene::Sprite* MenuScene::makeSprite(const QString& image, double x, double y, double scale, double anchorX,
                                     double anchorY) {
  scene::Sprite* sprite = scene::Sprite::create(image);
  if (sprite == nullptr) return nullptr;
  sprite->setAnchorPoint(anchorX, anchorY);
  sprite->setScale(scale);
  sprite->setPosition(x, y);
  return sprite;
}

scene::Button* MenuScene::makeButton(const QString& normal, const QString& pressed, const QString& disabled, double x,
                                     double y, double scale, std::function<void()> onClick) {
  scene::Button* button = scene::Button::create(normal, pressed, disabled);
  if (button == nullptr) return nullptr;
  button->setScale(scale);
  button->setPosition(x, y);
  button->setClickCallback(std::move(onClick));
  return button;
}

void MenuScene::setButtonUsable(scene::Button* button, bool usable) {
  if (button == nullptr) return;
  button->setTouchEnabled(usable);
  button->setEnabled(usable);
}

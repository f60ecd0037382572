#include "menuscene.h"

#include <cstdint>
#include <vector>

#include "catalog.h"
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
// A key with passkeys has a fourth tab, first in the row; the four are narrower to fit.
constexpr TabImages kNarrowTabs[] = {
    {img::kPasskeysTabNormal501, img::kPasskeysTabPressed502, img::kPasskeysTabDisabled503},
    {img::kChangePinNarrowTabNormal504, img::kChangePinNarrowTabPressed505, img::kChangePinNarrowTabDisabled506},
    {img::kFactoryResetNarrowTabNormal507, img::kFactoryResetNarrowTabPressed508,
     img::kFactoryResetNarrowTabDisabled509},
    {img::kInfoNarrowTabNormal510, img::kInfoNarrowTabPressed511, img::kInfoNarrowTabDisabled512},
};
// The tabs' line, and the centres of the first tab and the step to the next: three tabs 120
// points wide 24 apart, or four 104 points wide 8 apart, 11 from the frame's sides.
constexpr double kTabLine = 45;
constexpr double kFirstTabCentre = 108;
constexpr double kTabStep = 144;
constexpr double kFirstNarrowTabCentre = 82;
constexpr double kNarrowTabStep = 112;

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

  addTabs();
  showAttachedKeys();
  // Without a PIN, Add fingerprint creates one; on a key without fingerprints Change PIN does.
  const bool noPinToChange = shared().pinNotSet.load() && shared().keyOffer().fingerprints;
  if (noPinToChange || shared().pinRetries.load() <= 0) setButtonUsable(changePinTab, false);
  // A locked PIN opens no passkeys; one not read yet, or none set, leaves the screen to say.
  if (shared().pinRetries.load() == 0) setButtonUsable(passkeysTab, false);
  return true;
}

void MenuScene::showAttachedKeys() {
  constexpr int kKeyChoiceTag = 3102;
  constexpr double kRightEdge = 470;
  constexpr double kLine = 521;
  // The brand's orange darkened so that small text reads on white (contrast above 4.5:1).
  const QColor kChoiceOrange(0xB3, 0x47, 0x00);
  if (menuHidden != 0) return;
  removeChildByTag(kKeyChoiceTag);
  const auto keysAttached = static_cast<std::int64_t>(app().attachedKeys().size());
  if (keysAttached < 2) return;
  scene::Button* choose = scene::Button::createWithTitle(lang::plural("menuscene.keysAttached", keysAttached), "Arial",
                                                         13, kChoiceOrange);
  choose->setAnchorPoint(1, 0.5);
  choose->setPosition(kRightEdge, kLine);
  choose->setAccessibleName(lang::plural("menuscene.chooseKey", keysAttached));
  choose->setClickCallback([this] { onChooseKey(); });
  addChild(choose, kFrameZOrder, kKeyChoiceTag);
}

void MenuScene::onChooseKey() {
  app().cancelKeyWait();
  goToKeys(0);
}

void MenuScene::addTabs() {
  std::vector<std::function<void()>> handlers{[this] { onChangePin(); }, [this] { onFactoryReset(); },
                                              [this] { onInfo(); }};
  std::vector<scene::Button**> tabSlots{&changePinTab, &resetTab, &infoTab};
  const TabImages* images = kTabs;
  double firstCentre = kFirstTabCentre;
  double step = kTabStep;
  if (shared().keyOffer().passkeys) {
    handlers.insert(handlers.begin(), [this] { onPasskeys(); });
    tabSlots.insert(tabSlots.begin(), &passkeysTab);
    images = kNarrowTabs;
    firstCentre = kFirstNarrowTabCentre;
    step = kNarrowTabStep;
  }
  for (std::size_t index = 0; index < handlers.size(); ++index) {
    const TabImages& tab = images[index];
    *tabSlots[index] = makeButton(tab.normal, tab.pressed, tab.disabled, firstCentre + step * static_cast<double>(index),
                               kTabLine, 0.5, handlers[index]);
    addChild(*tabSlots[index], kFrameZOrder);
  }
}

void MenuScene::onChangePin() {
  shared().pinMode = shared().pinNotSet.load() ? PinMode::kCreate : PinMode::kChange;
  goToPin(0);
}

// From the list nothing of ours waits on the key: the reset screen sends its own request.
void MenuScene::onFactoryReset() { goToReset(0); }

// The passkeys screen reads the store when it comes up (and asks for the PIN when it needs it).
void MenuScene::onPasskeys() {
  shared().pendingPasskeyRequest = PasskeyRequest{};
  goToPasskeys(0);
}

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

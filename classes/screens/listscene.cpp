#include "listscene.h"

#include "imageids.h"
#include "imagelookup.h"
#include "navigation.h"
#include "timingreport.h"

namespace {

constexpr const char* kRowLabels[] = {img::kFingerprint1Label240, img::kFingerprint2Label241,
                                      img::kFingerprint3Label242};
constexpr int kRowLabelImages = sizeof kRowLabels / sizeof kRowLabels[0];
constexpr double kDimmedOpacity = 64;
const char kAddTitle[] = "              Add fingerprint                     ";

double rowLine(int row) { return 465 - 73 * row; }

// Named after the row's label, "Delete Fingerprint 2", so that each button says what it deletes.
QString deleteButtonName(int row) {
  const QString label =
      row < kRowLabelImages ? scene::imageText(kRowLabels[row]) : QStringLiteral("Fingerprint %1").arg(row + 1);
  return QStringLiteral("Delete ") + label;
}

}  // namespace

bool List::init() {
  menuHidden = 0;
  if (!MenuScene::init()) return false;
  setTag(kTagList);
  addWhiteBackground();
  return true;
}

void List::onEnter() {
  const int count = static_cast<int>(shared().templateCount());
  const bool locked = shared().pinRetries.load() <= 0;
  for (int row = 0; row < count; ++row) addRow(row, locked);

  const double y = rowLine(count);
  scene::Sprite* addIcon = makeSprite(img::kAddFingerprintIcon211, 70, y, 1.0);
  if (addIcon != nullptr && count >= shared().maxFingerprints.load()) addIcon->setOpacity(kDimmedOpacity);
  addChild(addIcon, 1);

  auto* add = scene::Button::createWithTitle(kAddTitle, "Arial", 40, QColor(106, 106, 106));
  add->setAnchorPoint(0, 0);
  add->setScale(0.5);
  add->setPosition(47, y - 10);
  add->setClickCallback([this] { onAddFingerprint(); });
  addChild(add, 1, -1);
  if (count >= shared().maxFingerprints.load() || locked) {
    setButtonUsable(add, false);
    add->setOpacity(kDimmedOpacity);
  }
  if (locked) addChild(makeSprite(img::kKeyLocked277, 250, 80, 0.5), 1);
}

void List::onEnterTransitionDidFinish() { timingreport::listShown(); }

// Rows past the third have no label image; they still show their icon and delete button.
void List::addRow(int row, bool locked) {
  const double y = rowLine(row);
  addChild(makeSprite(img::kRowPrintIcon210, 70, y, 1.0), 1);
  if (row < kRowLabelImages) addChild(makeSprite(kRowLabels[row], 180, y, 0.5), 1);
  scene::Button* remove = makeButton(img::kDeleteNormal212, img::kDeletePressed213, img::kDeleteDisabled283, 440, y,
                                     1.0, [this, row] { onDeleteFingerprint(row); });
  if (remove != nullptr) {
    remove->setTag(row);
    remove->setAccessibleName(deleteButtonName(row));
    if (locked) setButtonUsable(remove, false);
  }
  addChild(remove, 1);
  auto* separator = new scene::DrawNode();
  separator->setLineWidth(2);
  separator->drawLine({43, y - 37}, {457, y - 37}, QColor(200, 200, 200));
  addChild(separator, 1);
}

bool List::takeFirstPress() {
  if (leaving) return false;
  leaving = true;
  return true;
}

void List::onDeleteFingerprint(int row) {
  if (!takeFirstPress()) return;
  shared().selectedTemplate = row;
  shared().pinMode = PinMode::kVerifyForDelete;
  goToPin(0);
}

void List::onAddFingerprint() {
  if (!takeFirstPress()) return;
  shared().selectedTemplate = -1;
  shared().pinMode = shared().pinNotSet.load() ? PinMode::kCreate : PinMode::kVerifyForEnrol;
  goToPin(0);
}

void List::onChangePin() {
  if (takeFirstPress()) MenuScene::onChangePin();
}

void List::onFactoryReset() {
  if (takeFirstPress()) MenuScene::onFactoryReset();
}

void List::onInfo() {
  if (takeFirstPress()) MenuScene::onInfo();
}

#include "listscene.h"

#include <QTimer>

#include <algorithm>

#include "catalog.h"
#include "imageids.h"
#include "imagelookup.h"
#include "navigation.h"
#include "timingreport.h"

namespace {

constexpr const char* kRowLabels[] = {img::kFingerprint1Label240, img::kFingerprint2Label241,
                                      img::kFingerprint3Label242};
constexpr int kRowLabelImages = sizeof kRowLabels / sizeof kRowLabels[0];
constexpr double kDimmedOpacity = 64;
// Spaces either side of the Add label widen the area that takes its click.
constexpr int kAddPadBefore = 14;
constexpr int kAddPadAfter = 21;
// The first row's centre, the room the rows and Add share above the tabs, and the distance of
// rows that is their full size.
constexpr double kFirstRowLine = 465;
constexpr double kRowsRoom = 340;
constexpr double kFullRowStep = 73;
// The name's left edge, as the label images of the first rows have it.
constexpr double kNameLeft = 132;
const QColor kNameInk(64, 64, 64);
const QColor kWarningRed(0xE2, 0x36, 0x36);
const QColor kButtonGrey(106, 106, 106);

// What a row is called: the key's name for it, else "Fingerprint N".
QString rowName(const std::vector<std::string>& names, int row) {
  if (row < static_cast<int>(names.size()) && !names[row].empty()) return QString::fromStdString(names[row]);
  return lang::text("listscene.fingerprintN").arg(row + 1);
}

}  // namespace

bool List::init() {
  menuHidden = 0;
  if (!MenuScene::init()) return false;
  setTag(kTagList);
  addWhiteBackground();
  return true;
}

List::RowLayout List::layoutFor(int rows) const {
  const double step = rows <= 0 ? kFullRowStep : std::min(kFullRowStep, kRowsRoom / rows);
  return {step, std::min(1.0, step / kFullRowStep * 1.1)};
}

double List::rowLine(int row) const { return kFirstRowLine - layout_.step * row; }

void List::onEnter() {
  // Whatever the passkeys screen left is over once the list is back.
  shared().pinForPasskeys = false;
  shared().pendingPasskeyRequest = PasskeyRequest{};
  const bool locked = shared().pinRetries.load() <= 0;
  if (!shared().keyOffer().fingerprints) {
    // A key without fingerprints: what it lacks, and the tabs for what it has.
    addChild(makeSprite(img::kKeyUpright219, 250, 330, 0.9), 1);
    addChild(makeSprite(img::kNoSensorCaption237, 250, 180, 0.5), 1);
    if (locked) addChild(makeSprite(img::kKeyLocked277, 250, 80, 0.5), 1);
    return;
  }
  const int count = static_cast<int>(shared().templateCount());
  layout_ = layoutFor(count);
  nameButtons_.assign(static_cast<std::size_t>(count), nullptr);
  deleteButtons_.assign(static_cast<std::size_t>(count), nullptr);
  for (int row = 0; row < count; ++row) addRow(row, locked);
  addAddButton(count, locked);
  if (locked) addChild(makeSprite(img::kKeyLocked277, 250, 80, 0.5), 1);
  if (!locked && shared().listLocked.load()) showLockedList();
}

void List::onEnterTransitionDidFinish() { timingreport::listShown(); }

void List::addAddButton(int count, bool locked) {
  const double y = rowLine(count);
  const bool full = shared().fingerprintLimitReached();
  scene::Sprite* addIcon = makeSprite(img::kAddFingerprintIcon211, 70, y, layout_.scale);
  if (addIcon != nullptr && full) addIcon->setOpacity(kDimmedOpacity);
  addChild(addIcon, 1);

  auto* add = scene::Button::createWithTitle(
      QString(kAddPadBefore, u' ') + lang::text("listscene.addFingerprint") + QString(kAddPadAfter, u' '), "Arial", 40,
      kButtonGrey);
  add->setAnchorPoint(0, 0);
  add->setScale(0.5);
  add->setPosition(47, y - 10);
  add->setClickCallback([this] { onAddFingerprint(); });
  addChild(add, 1, -1);
  if (full || locked) {
    setButtonUsable(add, false);
    add->setOpacity(kDimmedOpacity);
  }
}

// A key that lists its fingerprints only under a token it has not given: what the list lacks,
// and the way to the PIN.
void List::showLockedList() {
  addChild(makeSprite(img::kListLockedNotice306, 250, 370, 0.5), 1);
  auto* unlock = scene::Button::createWithTitle(lang::text("listscene.enterPin"), "Arial", 36, kButtonGrey);
  unlock->setScale(0.5);
  unlock->setPosition(250, 320);
  unlock->setClickCallback([this] { onUnlock(); });
  addChild(unlock, 1);
}

void List::addRowLabel(int row, double y) {
  if (!shared().keyOffer().namedFingerprints) {
    if (row < kRowLabelImages) addChild(makeSprite(kRowLabels[row], 180, y, 0.5 * layout_.scale), 1);
    return;
  }
  const QString name = rowName(shared().fingerprintNames(), row);
  const double fontSize = layout_.step < 45 ? 30 : 36;
  auto* label = scene::Button::createWithTitle(name, "Arial", fontSize, kNameInk);
  label->setAnchorPoint(0, 0.5);
  label->setScale(0.5);
  label->setPosition(kNameLeft, y);
  label->setAccessibleName(lang::text("listscene.renameName").arg(name));
  label->setClickCallback([this, row] { onRename(row); });
  addChild(label, 1);
  nameButtons_[static_cast<std::size_t>(row)] = label;
}

// Every row shows its icon, its name and its delete button, which is named after the row
// ("Delete Fingerprint 2") so that each says what it deletes.
void List::addRow(int row, bool locked) {
  const double y = rowLine(row);
  addChild(makeSprite(img::kRowPrintIcon210, 70, y, layout_.scale), 1);
  addRowLabel(row, y);
  scene::Button* remove = makeButton(img::kDeleteNormal212, img::kDeletePressed213, img::kDeleteDisabled283, 440, y,
                                     layout_.scale, [this, row] { onDeleteFingerprint(row); });
  if (remove != nullptr) {
    remove->setTag(row);
    const QString label = shared().keyOffer().namedFingerprints || row >= kRowLabelImages
                              ? rowName(shared().fingerprintNames(), row)
                              : scene::imageText(kRowLabels[row]);
    remove->setAccessibleName(lang::text("listscene.deleteName").arg(label));
    if (locked) setButtonUsable(remove, false);
  }
  addChild(remove, 1);
  deleteButtons_[static_cast<std::size_t>(row)] = remove;
  auto* separator = new scene::DrawNode();
  separator->setLineWidth(2);
  const double below = layout_.step / 2;
  separator->drawLine({43, y - below}, {457, y - below}, QColor(200, 200, 200));
  addChild(separator, 1);
}

bool List::takeFirstPress() {
  if (leaving) return false;
  leaving = true;
  return true;
}

void List::onDeleteFingerprint(int row) {
  if (renamedRow_ >= 0 || !takeFirstPress()) return;
  shared().selectedTemplate = row;
  shared().pinMode = PinMode::kVerifyForDelete;
  goToPin(0);
}

void List::onAddFingerprint() {
  if (renamedRow_ >= 0 || !takeFirstPress()) return;
  shared().selectedTemplate = -1;
  shared().pinMode = shared().pinNotSet.load() ? PinMode::kCreate : PinMode::kVerifyForEnrol;
  goToPin(0);
}

void List::onUnlock() {
  if (!takeFirstPress()) return;
  shared().pinMode = PinMode::kVerifyForList;
  goToPin(0);
}

// The row's name gives way to a box holding it, with Save and Cancel where the delete button
// was; Return saves and Escape cancels.
void List::onRename(int row) {
  if (leaving || renamedRow_ >= 0 || shared().keyOffer().nameLimit <= 0) return;
  renamedRow_ = row;
  nameButtons_[static_cast<std::size_t>(row)]->setOpacity(0);
  if (scene::Button* remove = deleteButtons_[static_cast<std::size_t>(row)]) remove->setOpacity(0);
  const double y = rowLine(row);
  addNameBox(row, y);
  addRenameButtons(y);
  nameLimitLine_ = new scene::Label(
      lang::plural("listscene.nameLimit", shared().keyOffer().nameLimit), "Arial", 13, kWarningRed);
  nameLimitLine_->setPosition(kNameLeft + 110, y - 22);
  addChild(nameLimitLine_, 2);
  updateNameLimitLine();
  nameBox_->openKeyboard();
}

// A box that shows the row's name as the key holds it (empty for a nameless one), framed, and
// named after the row for screen readers.
void List::addNameBox(int row, double y) {
  const std::vector<std::string> names = shared().fingerprintNames();
  nameBox_ = new scene::EditBox(220, 30, img::kPinBoxBackground218);
  nameBox_->showText();
  nameBox_->setAccessibleName(lang::text("listscene.nameOf").arg(rowName(names, row)));
  nameBox_->setFont("Arial", 16, Qt::black);
  nameBox_->setMaxLength(shared().keyOffer().nameLimit);
  nameBox_->setPosition(kNameLeft + 110, y);
  if (row < static_cast<int>(names.size())) nameBox_->setText(names[row]);
  nameBox_->setDelegate(this);
  addChild(nameBox_, 2);
  nameFrame_ = new scene::DrawNode();
  nameFrame_->setLineWidth(1);
  nameFrame_->drawRect({kNameLeft - 1, y + 16}, {kNameLeft + 221, y - 16}, QColor(118, 118, 118));
  addChild(nameFrame_, 2);
}

void List::addRenameButtons(double y) {
  saveButton_ = scene::Button::createWithTitle(lang::text("listscene.save"), "Arial", 32, kButtonGrey);
  saveButton_->setScale(0.5);
  saveButton_->setPosition(385, y);
  saveButton_->setClickCallback([this] { onSaveName(); });
  addChild(saveButton_, 2);
  cancelRenameButton_ = scene::Button::createWithTitle(lang::text("listscene.cancel"), "Arial", 32, kButtonGrey);
  cancelRenameButton_->setScale(0.5);
  cancelRenameButton_->setPosition(440, y);
  cancelRenameButton_->setClickCallback([this] { onCancelRename(); });
  addChild(cancelRenameButton_, 2);
  setPrimaryButton(saveButton_);
  setCancelButton(cancelRenameButton_);
}

bool List::nameFits(const std::string& name) const {
  return !name.empty() && name.size() <= static_cast<std::size_t>(shared().keyOffer().nameLimit);
}

// The limit line shows while the name is too long; Save takes only a name that fits.
void List::updateNameLimitLine() {
  if (nameBox_ == nullptr) return;
  const std::string name = nameBox_->text();
  const bool tooLong = name.size() > static_cast<std::size_t>(shared().keyOffer().nameLimit);
  if (nameLimitLine_ != nullptr) nameLimitLine_->setOpacity(tooLong ? 255 : 0);
  const bool fits = nameFits(name);
  setButtonUsable(saveButton_, fits);
  if (saveButton_ != nullptr) saveButton_->setOpacity(fits ? 255 : kDimmedOpacity);
}

void List::onSaveName() {
  if (nameBox_ == nullptr || !nameFits(nameBox_->text()) || !takeFirstPress()) return;
  setButtonUsable(saveButton_, false);
  shared().selectedTemplate = renamedRow_;
  app().startRename(nameBox_->text());
}

// The box and its buttons are hidden at once and removed once the key press that cancelled
// (which the box may still be handling) is done.
void List::onCancelRename() {
  if (renamedRow_ < 0 || leaving) return;
  const int row = renamedRow_;
  renamedRow_ = -1;
  setPrimaryButton(nullptr);
  setCancelButton(nullptr);
  std::vector<scene::Node*> renameNodes{nameBox_, nameFrame_, saveButton_, cancelRenameButton_, nameLimitLine_};
  for (scene::Node* node : renameNodes) {
    if (node == nullptr) continue;
    node->setOpacity(0);
    node->setVisible(false);
  }
  QTimer::singleShot(0, this, [this, renameNodes] {
    for (scene::Node* node : renameNodes) removeChild(node);
  });
  nameBox_ = nullptr;
  nameFrame_ = nullptr;
  saveButton_ = nullptr;
  cancelRenameButton_ = nullptr;
  nameLimitLine_ = nullptr;
  if (scene::Button* remove = deleteButtons_[static_cast<std::size_t>(row)]) remove->setOpacity(255);
  scene::Button* name = nameButtons_[static_cast<std::size_t>(row)];
  name->setOpacity(255);
  setFocusedNode(name);
}

void List::editBoxTextChanged(scene::EditBox*, const std::string&) { updateNameLimitLine(); }

// Return saves; Tab goes on to Save (or Cancel while the name cannot be saved).
void List::editBoxEditingDidEndWithAction(scene::EditBox*, EndAction action) {
  if (action == EndAction::Return) onSaveName();
  if (action == EndAction::TabToNext && saveButton_ != nullptr) {
    setFocusedNode(saveButton_->isEnabled() ? saveButton_ : cancelRenameButton_);
  }
}

void List::onChangePin() {
  if (renamedRow_ < 0 && takeFirstPress()) MenuScene::onChangePin();
}

void List::onFactoryReset() {
  if (renamedRow_ < 0 && takeFirstPress()) MenuScene::onFactoryReset();
}

void List::onInfo() {
  if (renamedRow_ < 0 && takeFirstPress()) MenuScene::onInfo();
}

void List::onPasskeys() {
  if (renamedRow_ < 0 && takeFirstPress()) MenuScene::onPasskeys();
}

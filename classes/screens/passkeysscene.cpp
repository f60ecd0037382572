#include "passkeysscene.h"

#include <QGraphicsSceneWheelEvent>
#include <QKeyEvent>
#include <QPointer>

#include <algorithm>
#include <optional>
#include <utility>

#include "catalog.h"
#include "imageids.h"
#include "imagelookup.h"
#include "navigation.h"
#include "passkeytext.h"

namespace {

// The title's line, the counts' line, the list's top edge, its rows and how many show at once,
// and the line of the notice under the list.
constexpr double kTitleLine = 462;
constexpr double kCountsLine = 432;
constexpr double kListTop = 414;
constexpr double kRowHeight = 32;
constexpr int kShownRows = 11;
constexpr double kStatusLine = 40;
constexpr double kTitleLeft = 38;
// Where a site's name and an account's names begin, and how far they may reach.
constexpr double kSiteLeft = 40;
constexpr double kAccountLeft = 60;
constexpr double kSiteWidth = 415;
constexpr double kAccountWidth = 312;
constexpr double kAccountWidthWithoutRename = 365;
constexpr double kRenameCentre = 404;
constexpr double kDeleteCentre = 447;
constexpr double kScrollBarX = 470;
// Over the list: the confirmation and the rename, with their buttons on the PIN screen's line.
constexpr int kOverlayZOrder = 20;
constexpr double kButtonLine = 65;
constexpr double kCancelCentre = 310;
constexpr double kConfirmCentre = 410;
constexpr double kOverlayTextWidth = 420;
// How long the key may work before the busy sign says that it does; wheel turns per row.
constexpr int kBusySignDelayMs = 300;
constexpr int kWheelDeltaPerRow = 40;

const QColor kInk(64, 64, 64);
const QColor kLabelGrey(118, 118, 118);
const QColor kLineGrey(200, 200, 200);
const QColor kButtonGrey(106, 106, 106);
const QColor kWarningRed(0xE2, 0x36, 0x36);

// A line of text the key gave, shortened to its place; a screen reader hears it whole.
scene::Label* makeLine(const QString& text, double size, QColor colour, double width, bool bold = false) {
  auto* line =
      new scene::Label(passkeytext::elided(text, passkeytext::labelFont(size, bold), width), "Arial", size, colour);
  line->setBold(bold);
  line->setAccessibleName(text);
  return line;
}

QString countsText(const PasskeyList& list) {
  const QString stored = lang::plural("passkeysscene.stored", list.stored);
  if (list.remaining == 0) return stored + lang::text("passkeysscene.noRoom");
  return stored + lang::plural("passkeysscene.room", list.remaining);
}

}  // namespace

bool Passkeys::init() {
  if (!MenuScene::init()) return false;
  setTag(kTagPasskeys);
  addWhiteBackground();
  busyTimer_.setSingleShot(true);
  busyTimer_.setInterval(kBusySignDelayMs);
  QObject::connect(&busyTimer_, &QTimer::timeout, this, [this] { showBusy(true); });
  return true;
}

Passkeys::~Passkeys() { showBusy(false); }

// The request the PIN screen left (or a plain listing) runs at once; a key without a PIN, or
// one the PIN screen found refusing, is said to be so.
void Passkeys::onEnter() {
  addChild(makeSprite(img::kPasskeysTitle513, kTitleLeft, kTitleLine, 0.5, 0, 0.5), 1);
  closeButton_ = makeButton(img::kCloseIcon217, {}, {}, 459, 481, 1.0, [this] { onClose(); });
  if (closeButton_ != nullptr) closeButton_->setAccessibleName(lang::text("passkeysscene.close"));
  addChild(closeButton_, 1);
  setCancelButton(closeButton_);
  busySign_ = new scene::BusySign();
  busySign_->setPosition(250, kStatusLine);
  addChild(busySign_, kOverlayZOrder + 1);

  const PasskeyRequest pending = shared().pendingPasskeyRequest;
  shared().pendingPasskeyRequest = PasskeyRequest{};
  shared().pinForPasskeys = false;
  const std::optional<ProbeResult> finding = std::exchange(shared().passkeyPinFinding, std::nullopt);
  if (finding == ProbeResult::kNotPermitted) {
    showNotPermitted();
  } else if (finding == ProbeResult::kNoPinSet || shared().pinNotSet.load()) {
    showNoPin();
  } else {
    startRequest(pending);
  }
}

// The key's work runs off the window's thread; the report comes back to this screen only
// while it runs and has not left for another.
void Passkeys::startRequest(const PasskeyRequest& request) {
  running_ = true;
  sent_ = request;
  if (confirmButton_ != nullptr) setButtonUsable(confirmButton_, false);
  if (cancelButton_ != nullptr) setButtonUsable(cancelButton_, false);
  busyTimer_.start();
  QPointer<Passkeys> self(this);
  app().startPasskeyRequest(request, [self](PasskeyReport report) {
    if (self != nullptr && !self->leaving_) self->finishRequest(report);
  });
}

void Passkeys::showBusy(bool busy) {
  busyTimer_.stop();
  if (busySign_ != nullptr) busySign_->setShown(busy);
}

// A request the key refused for want of a token is asked again, whole, after the PIN; one it
// carried out is not (the store alone is read again then).
void Passkeys::finishRequest(const PasskeyReport& report) {
  running_ = false;
  showBusy(false);
  // The key was pulled out meanwhile: the start screen is on its way.
  if (shared().keyConnected.load() == 0) return;
  closeOverlay();
  if (report.request == PasskeyOutcome::kPinNeeded || report.listing == PasskeyOutcome::kPinNeeded) {
    if (report.tokenTakenBack) shared().pinReason = PinReason::kKeyEndedSession;
    askForPin(report.request == PasskeyOutcome::kPinNeeded ? sent_ : PasskeyRequest{});
    return;
  }
  if (report.request == PasskeyOutcome::kNoPin || report.listing == PasskeyOutcome::kNoPin) {
    showNoPin();
  } else if (report.listing == PasskeyOutcome::kNotPermitted) {
    showNotPermitted();
  } else if (report.listing != PasskeyOutcome::kDone) {
    showReadFailed();
  } else {
    showList(report.list);
  }
  if (report.action == PasskeyAction::kDelete && report.request != PasskeyOutcome::kDone) {
    showStatus(img::kPasskeyDeleteFailed519);
  }
  if (report.action == PasskeyAction::kRename && report.request != PasskeyOutcome::kDone) {
    showStatus(img::kPasskeyRenameFailed520);
  }
}

void Passkeys::askForPin(const PasskeyRequest& pending) {
  leaving_ = true;
  shared().pendingPasskeyRequest = pending;
  shared().pinForPasskeys = true;
  shared().pinMode = PinMode::kVerifyForPasskeys;
  goToPin(0);
}

void Passkeys::addNode(scene::Node* node, std::vector<scene::Node*>& group, int zOrder) {
  if (node == nullptr) return;
  addChild(node, zOrder);
  group.push_back(node);
}

void Passkeys::discard(std::vector<scene::Node*>& group) {
  std::vector<scene::Node*> gone;
  gone.swap(group);
  for (scene::Node* node : gone) {
    node->setOpacity(0);
    node->setVisible(false);
  }
  QTimer::singleShot(0, this, [this, gone] {
    for (scene::Node* node : gone) removeChild(node);
  });
}

void Passkeys::clearContent() {
  discard(rowNodes_);
  discard(content_);
  shownControls_.assign(controls_.size(), nullptr);
}

void Passkeys::showNotice(const char* image, double y) { addNode(makeSprite(image, 250, y, 0.5), content_); }

void Passkeys::showNoPin() {
  clearContent();
  showNotice(img::kPasskeysNoPin516, 320);
  addNode(makeButton(img::kCreatePinNormal533, img::kCreatePinPressed534, {}, 250, 250, 0.5, [this] { onCreatePin(); }),
          content_);
}

void Passkeys::showNotPermitted() {
  clearContent();
  showNotice(img::kPasskeysNotPermitted517, 300);
}

void Passkeys::showReadFailed() {
  clearContent();
  showNotice(img::kPasskeysReadFailed518, 320);
  addNode(makeButton(img::kTryAgainNormal531, img::kTryAgainPressed532, {}, 250, 250, 0.5, [this] { onTryAgain(); }),
          content_);
}

void Passkeys::showStatus(const char* image) { showNotice(image, kStatusLine); }

void Passkeys::addCounts(const PasskeyList& list) {
  auto* counts = new scene::Label(countsText(list), "Arial", 15, kLabelGrey);
  counts->setAnchorPoint(0, 0.5);
  counts->setPosition(kSiteLeft, kCountsLine);
  addNode(counts, content_);
}

// The list as the key gave it, scrolled where it was (as far as it still reaches), with the
// focus back on the control that had it.
void Passkeys::showList(PasskeyList list) {
  const int focused = focusedControl();
  clearContent();
  list_ = std::move(list);
  addCounts(list_);
  rows_.clear();
  controls_.clear();
  const bool renames = shared().keyOffer().passkeyRename;
  for (int site = 0; site < static_cast<int>(list_.sites.size()); ++site) {
    rows_.push_back({site, -1});
    for (int account = 0; account < static_cast<int>(list_.sites[site].accounts.size()); ++account) {
      const int row = static_cast<int>(rows_.size());
      rows_.push_back({site, account});
      if (renames) controls_.push_back({row, true});
      controls_.push_back({row, false});
    }
  }
  shownControls_.assign(controls_.size(), nullptr);
  if (rows_.empty()) showNotice(img::kNoPasskeys515, 300);
  firstRow_ = std::clamp(firstRow_, 0, lastFirstRow());
  buildRows();
  if (focused >= 0 && !controls_.empty()) focusControl(std::min(focused, static_cast<int>(controls_.size()) - 1));
}

int Passkeys::lastFirstRow() const { return std::max(0, static_cast<int>(rows_.size()) - kShownRows); }

const PasskeySiteEntry& Passkeys::siteOf(int row) const {
  return list_.sites[static_cast<std::size_t>(rows_[static_cast<std::size_t>(row)].site)];
}

const PasskeyEntry& Passkeys::accountOf(int row) const {
  return siteOf(row).accounts[static_cast<std::size_t>(rows_[static_cast<std::size_t>(row)].account)];
}

QString Passkeys::accountOnSite(int row) const {
  const PasskeyEntry& account = accountOf(row);
  return lang::text("passkeysscene.accountOnSite")
      .arg(passkeytext::accountText(account.userName, account.displayName), passkeytext::plainTextOf(siteOf(row).rpId));
}

// The rows from firstRow_ on that fit, and the bar that says where they are in the list.
void Passkeys::buildRows() {
  const int end = std::min(static_cast<int>(rows_.size()), firstRow_ + kShownRows);
  for (int row = firstRow_; row < end; ++row) {
    const double y = kListTop - kRowHeight * (row - firstRow_ + 0.5);
    const Row& shown = rows_[static_cast<std::size_t>(row)];
    if (shown.account < 0) {
      addSiteRow(shown, y, row == firstRow_);
    } else {
      addAccountRow(row, y);
    }
  }
  addScrollBar();
}

// The rows again from firstRow_; the focus goes to control when given, else stays on the
// control that had it or, scrolled away, on the shown control nearest to it.
void Passkeys::rebuildRows(int control) {
  const int focused = focusedControl();
  discard(rowNodes_);
  shownControls_.assign(controls_.size(), nullptr);
  buildRows();
  const int target = control >= 0 ? control : focused;
  if (target < 0) return;
  if (scene::Button* same = shownControls_[static_cast<std::size_t>(target)]) {
    setFocusedNode(same);
    return;
  }
  auto shown = std::find_if(shownControls_.begin(), shownControls_.end(), [](auto* b) { return b != nullptr; });
  auto lastShown = std::find_if(shownControls_.rbegin(), shownControls_.rend(), [](auto* b) { return b != nullptr; });
  if (shown == shownControls_.end()) return;
  const bool wasAbove = target < static_cast<int>(shown - shownControls_.begin());
  setFocusedNode(wasAbove ? *shown : *lastShown);
}

// A site: its id (and name), with a line above it that parts it from the site before.
void Passkeys::addSiteRow(const Row& row, double y, bool first) {
  const PasskeySiteEntry& site = list_.sites[static_cast<std::size_t>(row.site)];
  scene::Label* name = makeLine(passkeytext::siteText(site.rpId, site.rpName), 15, kInk, kSiteWidth, true);
  name->setAnchorPoint(0, 0.5);
  name->setPosition(kSiteLeft, y - 2);
  addNode(name, rowNodes_);
  if (first) return;
  auto* line = new scene::DrawNode();
  line->setLineWidth(1);
  line->drawLine({kSiteLeft, y + kRowHeight / 2}, {kScrollBarX - 12, y + kRowHeight / 2}, kLineGrey);
  addNode(line, rowNodes_);
}

// An account: its names, which a screen reader hears with the site, its Rename (where the key
// allows it) and its Delete, each named after the account and the site.
void Passkeys::addAccountRow(int rowIndex, double y) {
  const PasskeyEntry& account = accountOf(rowIndex);
  const bool renames = shared().keyOffer().passkeyRename;
  const QString names = passkeytext::accountText(account.userName, account.displayName);
  scene::Label* line = makeLine(names, 15, kInk, renames ? kAccountWidth : kAccountWidthWithoutRename);
  line->setAccessibleName(passkeytext::plainTextOf(siteOf(rowIndex).rpId) + QStringLiteral(", ") + names);
  line->setAnchorPoint(0, 0.5);
  line->setPosition(kAccountLeft, y);
  addNode(line, rowNodes_);
  for (std::size_t control = 0; control < controls_.size(); ++control) {
    if (controls_[control].row != rowIndex) continue;
    scene::Button* button = nullptr;
    if (controls_[control].rename) {
      button = scene::Button::createWithTitle(lang::text("passkeysscene.rename"), "Arial", 26, kButtonGrey);
      button->setScale(0.5);
      button->setPosition(kRenameCentre, y);
      button->setClickCallback([this, rowIndex] { onRename(rowIndex); });
      button->setAccessibleName(lang::text("passkeysscene.renameAccount").arg(accountOnSite(rowIndex)));
    } else {
      button = makeButton(img::kDeleteNormal212, img::kDeletePressed213, img::kDeleteDisabled283, kDeleteCentre, y, 0.6,
                          [this, rowIndex] { onDelete(rowIndex); });
      if (button != nullptr)
        button->setAccessibleName(lang::text("passkeysscene.deleteAccount").arg(accountOnSite(rowIndex)));
    }
    addNode(button, rowNodes_);
    shownControls_[control] = button;
  }
}

// A thin track beside the rows with a thumb as long and as far down as the rows shown are.
void Passkeys::addScrollBar() {
  const int rows = static_cast<int>(rows_.size());
  if (rows <= kShownRows) return;
  const double height = kRowHeight * kShownRows;
  auto* track = new scene::DrawNode();
  track->setLineWidth(1);
  track->drawLine({kScrollBarX, kListTop - 2}, {kScrollBarX, kListTop - height + 2}, kLineGrey);
  addNode(track, rowNodes_);
  const double thumbTop = kListTop - 2 - (height - 4) * firstRow_ / rows;
  const double thumbLength = std::max(12.0, (height - 4) * kShownRows / rows);
  auto* thumb = new scene::DrawNode();
  thumb->setLineWidth(3);
  thumb->drawLine({kScrollBarX, thumbTop - 1},
                  {kScrollBarX, std::max(kListTop - height + 3, thumbTop - thumbLength + 1)}, QColor(159, 159, 159));
  addNode(thumb, rowNodes_);
}

bool Passkeys::scrollTo(int firstRow, int control) {
  const int target = std::clamp(firstRow, 0, lastFirstRow());
  if (target == firstRow_) return false;
  firstRow_ = target;
  rebuildRows(control);
  return true;
}

void Passkeys::scrollBy(int rows) { scrollTo(firstRow_ + rows); }

// Scrolls as little as brings row into view (the first account of a site brings its site's row
// along), with the focus on control; false when nothing had to scroll.
bool Passkeys::showRow(int row, int control) {
  const bool firstOfSite = row > 0 && rows_[static_cast<std::size_t>(row - 1)].account < 0;
  if (row < firstRow_ || (firstOfSite && row - 1 < firstRow_)) return scrollTo(firstOfSite ? row - 1 : row, control);
  if (row >= firstRow_ + kShownRows) return scrollTo(row - kShownRows + 1, control);
  return false;
}

int Passkeys::focusedControl() const {
  scene::Node* focused = focusedNode();
  if (focused == nullptr) return -1;
  const auto found = std::find(shownControls_.begin(), shownControls_.end(), focused);
  return found == shownControls_.end() ? -1 : static_cast<int>(found - shownControls_.begin());
}

void Passkeys::focusControl(int control) {
  if (showRow(controls_[static_cast<std::size_t>(control)].row, control)) return;
  if (scene::Button* button = shownControls_[static_cast<std::size_t>(control)]) setFocusedNode(button);
}

// Tab and Shift+Tab within the list go to the next or previous control of the whole list; from
// outside it, to its first (or, going back, its last) control. Beyond its ends the screen's
// own order goes on.
bool Passkeys::moveThroughList(bool forward) {
  const int count = static_cast<int>(controls_.size());
  const int current = focusedControl();
  if (current >= 0) {
    const int next = current + (forward ? 1 : -1);
    if (next < 0 || next >= count) return false;
    focusControl(next);
    return true;
  }
  moveFocus(forward);
  if (focusedControl() >= 0) focusControl(forward ? 0 : count - 1);
  return true;
}

bool Passkeys::handleListKey(const QKeyEvent& key) {
  if (!overlay_.empty() || rows_.empty() || focusItem() != nullptr) return false;
  if (key.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  switch (key.key()) {
    case Qt::Key_Tab: return !controls_.empty() && moveThroughList(!(key.modifiers() & Qt::ShiftModifier));
    case Qt::Key_Backtab: return !controls_.empty() && moveThroughList(false);
    case Qt::Key_PageDown: scrollBy(kShownRows - 1); return true;
    case Qt::Key_PageUp: scrollBy(1 - kShownRows); return true;
    case Qt::Key_Down: scrollBy(1); return true;
    case Qt::Key_Up: scrollBy(-1); return true;
    case Qt::Key_Home: scrollTo(0); return true;
    case Qt::Key_End: scrollTo(lastFirstRow()); return true;
    default: return false;
  }
}

bool Passkeys::event(QEvent* event) {
  if (event->type() == QEvent::KeyPress && handleListKey(*static_cast<QKeyEvent*>(event))) {
    event->accept();
    return true;
  }
  return MenuScene::event(event);
}

// A turn of the wheel (or a touchpad's swipe, in smaller steps) scrolls three rows a notch.
void Passkeys::wheelEvent(QGraphicsSceneWheelEvent* event) {
  event->accept();
  if (!overlay_.empty() || event->orientation() != Qt::Vertical) return;
  wheelRest_ += event->delta();
  const int rows = wheelRest_ / kWheelDeltaPerRow;
  wheelRest_ -= rows * kWheelDeltaPerRow;
  if (rows != 0) scrollBy(-rows);
}

// Over the list: a white layer that keeps its controls from the pointer, the keys and screen
// readers, the title, and what the account is.
void Passkeys::openOverlay(const char* title, int row) {
  overlayRow_ = row;
  addNode(new scene::LayerColor(Qt::white), overlay_, kOverlayZOrder);
  addNode(makeSprite(title, kTitleLeft, kTitleLine, 0.5, 0, 0.5), overlay_, kOverlayZOrder + 1);
  cancelButton_ = makeButton(img::kCancelNormal252, img::kCancelPressed253, img::kCancelPressed253, kCancelCentre,
                             kButtonLine, 0.5, [this] { onCancelOverlay(); });
  addNode(cancelButton_, overlay_, kOverlayZOrder + 1);
  setCancelButton(cancelButton_);
  busySign_->setPosition(kCancelCentre - 75, kButtonLine);
}

void Passkeys::closeOverlay() {
  if (overlay_.empty()) return;
  discard(overlay_);
  overlayRow_ = -1;
  confirmButton_ = cancelButton_ = nullptr;
  userNameBox_ = displayNameBox_ = nullptr;
  nameLimitLine_ = nullptr;
  setPrimaryButton(nullptr);
  setCancelButton(closeButton_);
  busySign_->setPosition(250, kStatusLine);
}

// The confirmation names the account and the site, and what deleting the passkey means.
void Passkeys::onDelete(int row) {
  if (running_ || leaving_ || !overlay_.empty()) return;
  const PasskeyEntry& account = accountOf(row);
  openOverlay(img::kDeletePasskeyTitle521, row);
  scene::Label* who =
      makeLine(passkeytext::accountText(account.userName, account.displayName), 18, kInk, kOverlayTextWidth, true);
  who->setPosition(250, 380);
  addNode(who, overlay_, kOverlayZOrder + 1);
  const QString site =
      lang::text("passkeysscene.onSite").arg(passkeytext::siteText(siteOf(row).rpId, siteOf(row).rpName));
  scene::Label* where = makeLine(site, 15, kLabelGrey, kOverlayTextWidth);
  where->setPosition(250, 352);
  addNode(where, overlay_, kOverlayZOrder + 1);
  addNode(makeSprite(img::kDeletePasskeyWarning523, 250, 290, 0.5), overlay_, kOverlayZOrder + 1);
  confirmButton_ = makeButton(img::kDeleteButtonNormal526, img::kDeleteButtonPressed527, {}, kConfirmCentre,
                              kButtonLine, 0.5, [this] { onConfirmDelete(); });
  addNode(confirmButton_, overlay_, kOverlayZOrder + 1);
  setFocusedNode(cancelButton_);
}

void Passkeys::onConfirmDelete() {
  if (running_ || overlayRow_ < 0) return;
  startRequest(PasskeyRequest{PasskeyAction::kDelete, accountOf(overlayRow_)});
}

// The rename: a box for each name, filled with the account's, and the line that says the
// limit while a name is over it.
void Passkeys::onRename(int row) {
  if (running_ || leaving_ || !overlay_.empty() || !shared().keyOffer().passkeyRename) return;
  const PasskeyEntry& account = accountOf(row);
  openOverlay(img::kRenamePasskeyTitle522, row);
  scene::Label* site =
      makeLine(passkeytext::siteText(siteOf(row).rpId, siteOf(row).rpName), 15, kLabelGrey, kOverlayTextWidth);
  site->setAnchorPoint(0, 0.5);
  site->setPosition(55, 420);
  addNode(site, overlay_, kOverlayZOrder + 1);
  userNameBox_ = addNameBox(img::kUserNameLabel524, 340, account.userName);
  displayNameBox_ = addNameBox(img::kDisplayNameLabel525, 265, account.displayName);
  nameLimitLine_ =
      new scene::Label(lang::plural("passkeysscene.nameLimit", static_cast<std::int64_t>(kMaxPasskeyNameBytes)),
                       "Arial", 13, kWarningRed);
  nameLimitLine_->setPosition(300, 240);
  addNode(nameLimitLine_, overlay_, kOverlayZOrder + 1);
  confirmButton_ = makeButton(img::kSaveNormal528, img::kSavePressed529, img::kSaveDisabled530, kConfirmCentre,
                              kButtonLine, 0.5, [this] { onSaveNames(); });
  addNode(confirmButton_, overlay_, kOverlayZOrder + 1);
  setPrimaryButton(confirmButton_);
  updateSave();
  userNameBox_->openKeyboard();
}

// A label, and under its right part a framed box that shows the name as text.
scene::EditBox* Passkeys::addNameBox(const char* label, double line, const std::string& name) {
  addNode(makeSprite(label, 55, line + 10, 0.5, 0, 0), overlay_, kOverlayZOrder + 1);
  auto* box = new scene::EditBox(240, 35, img::kPinBoxBackground218);
  box->showText();
  box->setAccessibleName(scene::imageText(label));
  box->setFont("Arial", 16, Qt::black);
  // Room to type past the limit, so that the limit line can say what is wrong.
  box->setMaxLength(static_cast<int>(kMaxPasskeyNameBytes) * 2);
  box->setPosition(300, line + 20);
  box->setText(passkeytext::plainTextOf(name).toStdString());
  box->setDelegate(this);
  addNode(box, overlay_, kOverlayZOrder + 1);
  auto* frame = new scene::DrawNode();
  frame->setLineWidth(1);
  frame->drawRect({179, line + 36}, {421, line}, kLabelGrey);
  addNode(frame, overlay_, kOverlayZOrder + 2);
  return box;
}

bool Passkeys::namesFit() const {
  return userNameBox_ != nullptr && displayNameBox_ != nullptr && userNameBox_->text().size() <= kMaxPasskeyNameBytes &&
         displayNameBox_->text().size() <= kMaxPasskeyNameBytes;
}

void Passkeys::updateSave() {
  const bool fits = namesFit();
  if (nameLimitLine_ != nullptr) nameLimitLine_->setOpacity(fits ? 0 : 255);
  setButtonUsable(confirmButton_, fits && !running_);
}

void Passkeys::onSaveNames() {
  if (running_ || overlayRow_ < 0 || !namesFit()) return;
  PasskeyEntry renamed = accountOf(overlayRow_);
  renamed.userName = userNameBox_->text();
  renamed.displayName = displayNameBox_->text();
  startRequest(PasskeyRequest{PasskeyAction::kRename, std::move(renamed)});
}

// Nothing is sent; the focus goes back to the control the overlay came from.
void Passkeys::onCancelOverlay() {
  if (running_ || overlayRow_ < 0) return;
  const int row = overlayRow_;
  const bool renaming = userNameBox_ != nullptr;
  closeOverlay();
  for (std::size_t control = 0; control < controls_.size(); ++control) {
    if (controls_[control].row == row && controls_[control].rename == renaming) focusControl(static_cast<int>(control));
  }
}

void Passkeys::editBoxTextChanged(scene::EditBox*, const std::string&) { updateSave(); }

// Tab goes from the user name to the display name and on to Save (or Cancel while the names
// cannot be saved); Return saves.
void Passkeys::editBoxEditingDidEndWithAction(scene::EditBox* box, EndAction action) {
  if (action == EndAction::Return) {
    onSaveNames();
  } else if (action == EndAction::TabToNext && box == userNameBox_) {
    displayNameBox_->openKeyboard();
  } else if (action == EndAction::TabToNext) {
    setFocusedNode(confirmButton_ != nullptr && confirmButton_->isEnabled() ? confirmButton_ : cancelButton_);
  } else if (action == EndAction::TabToPrevious && box == displayNameBox_) {
    userNameBox_->openKeyboard();
  } else {
    setFocusedNode(cancelButton_);
  }
}

// Back to the fingerprint list, read again as the information screen's Close does.
void Passkeys::onClose() {
  if (leaving_) return;
  leaving_ = true;
  app().startTemplateRefresh();
}

void Passkeys::onCreatePin() {
  if (leaving_) return;
  leaving_ = true;
  shared().pendingPasskeyRequest = PasskeyRequest{};
  shared().pinForPasskeys = true;
  shared().pinMode = PinMode::kCreate;
  goToPin(0);
}

void Passkeys::onTryAgain() {
  if (running_ || leaving_) return;
  clearContent();
  startRequest(PasskeyRequest{});
}

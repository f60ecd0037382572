/*
 * Lists the attached keys as rows and hands the chosen one to app(). showAttachedKeys can run many
 * times: it throws away the previous rows, asks for the keys again and builds each row through
 * addRow, which records its nodes in rows_ for the next redraw. A press on a row ends in onChoose,
 * the close button in onClose. Both share leaving_, so one departure is started until a redraw
 * clears the flag.
 */
#include "keysscene.h"

#include <QFontMetricsF>

#include "catalog.h"
#include "imageids.h"
#include "passkeytext.h"
#include "quorvex/buildconstants.h"

namespace {

constexpr double kTitleLine = 455;
constexpr double kFirstRowLine = 400;
// Five rows stand at 400, 330, 260, 190 and 120, which leaves 50 for the line that counts the
// rest.
constexpr double kRowStep = 70;
constexpr double kRowLeft = 56;
constexpr double kRowWidth = 300;
constexpr double kInUseRight = 448;
// Rows that fit above the frame's bottom; more keys than this are named in one line.
constexpr std::size_t kRowsShown = 5;

const QColor kInk(64, 64, 64);
const QColor kLabelGrey(118, 118, 118);
const QColor kInUseGreen(0x2E, 0x8B, 0x3E);

QString offerText(const KeyChoice& key) {
  if (key.fingerprints && key.passkeys) return lang::text("keysscene.offerBoth");
  if (key.fingerprints) return lang::text("keysscene.offerFingerprints");
  if (key.passkeys) return lang::text("keysscene.offerPasskeys");
  return lang::text("keysscene.offerPinOnly");
}

// anchorX says which part of the text sits at x: 0 its left edge, 0.5 its middle, 1 its right
// edge.
scene::Label* makeLabel(const QString& text, double size, QColor colour, double x, double y, double anchorX = 0) {
  auto* label = new scene::Label(text, "Arial", size, colour);
  label->setAnchorPoint(anchorX, 0.5);
  label->setPosition(x, y);
  return label;
}

}  // namespace

namespace keychoicetext {

// The supported model by its own name; another key by what its USB product string says (bytes
// of the device, shown as plain text).
QString nameOf(const KeyChoice& key) {
  if (key.supportedModel) return QString::fromUtf8(buildconstants::kModelName);
  if (key.productName.empty()) return lang::text("keysscene.fidoKey");
  return passkeytext::plainTextOf(key.productName);
}

QString detailsOf(const KeyChoice& key) {
  return lang::text("keysscene.details").arg(offerText(key), lang::ordinal(key.pluggedOrder));
}

// Carries the whole name and path, since the visible row may show them shortened.
QString accessibleNameOf(const KeyChoice& key) {
  QString name =
      lang::text("keysscene.accessibleName")
          .arg(nameOf(key), offerText(key), lang::ordinal(key.pluggedOrder), passkeytext::plainTextOf(key.path));
  if (key.handled) name += lang::text("keysscene.accessibleInUse");
  return name;
}

}  // namespace keychoicetext

bool Keys::init() {
  if (!MenuScene::init()) return false;
  setTag(kTagKeys);
  addWhiteBackground();
  return true;
}

void Keys::onEnter() {
  addTitle();
  showAttachedKeys();
}

void Keys::addTitle() {
  auto* title = makeLabel(lang::text("keysscene.title"), 20, kInk, 250, kTitleLine, 0.5);
  title->setBold(true);
  addChild(title, 2);
}

// Drawn anew whenever a key comes or goes. Close is there while a key is in use to go back to.
void Keys::showAttachedKeys() {
  // removeChild deletes the node, so the pointers in rows_ dangle until the clear below; nothing
  // may read them in between.
  for (scene::Node* row : rows_) removeChild(row);
  rows_.clear();
  if (closeButton_ != nullptr) removeChild(closeButton_);
  closeButton_ = nullptr;
  // Escape then does nothing unless a key in use brings the button back further down.
  setCancelButton(nullptr);
  // The new row buttons start out usable, so the flag must be lowered with them or they would
  // ignore presses.
  leaving_ = false;

  const std::vector<KeyChoice> keys = app().attachedKeys();
  showConnection(!keys.empty());
  bool keyInUse = false;
  for (std::size_t index = 0; index < keys.size() && index < kRowsShown; ++index) {
    addRow(keys[index], kFirstRowLine - kRowStep * static_cast<double>(index));
    keyInUse = keyInUse || keys[index].handled;
  }
  // With seven keys, five get rows and this line counts the other two.
  if (keys.size() > kRowsShown) {
    auto* more = makeLabel(lang::plural("keysscene.moreKeys", static_cast<std::int64_t>(keys.size() - kRowsShown)), 13,
                           kLabelGrey, kRowLeft, kFirstRowLine - kRowStep * static_cast<double>(kRowsShown));
    addChild(more, 2);
    rows_.push_back(more);
  }
  if (keyInUse) {
    closeButton_ = makeButton(img::kCloseIcon217, {}, {}, 459, 481, 1.0, [this] { onClose(); });
    if (closeButton_ != nullptr) closeButton_->setAccessibleName(lang::text("keysscene.close"));
    addChild(closeButton_, 2);
    setCancelButton(closeButton_);
  }
  // The redraw deleted any focused row, so the focus is set again. rows_ also holds labels, hence
  // the cast; addRow stores the button first, so the top key gets it.
  for (scene::Node* row : rows_) {
    if (auto* button = dynamic_cast<scene::Button*>(row)) {
      setFocusedNode(button);
      break;
    }
  }
}

void Keys::addRow(const KeyChoice& key, double y) {
  const QString name = keychoicetext::nameOf(key);
  scene::Button* choose = scene::Button::createWithTitle(
      passkeytext::elided(name, passkeytext::labelFont(20), kRowWidth), "Arial", 20, kInk);
  choose->setAnchorPoint(0, 0.5);
  choose->setPosition(kRowLeft, y + 10);
  choose->setAccessibleName(keychoicetext::accessibleNameOf(key));
  // The key is captured by value because the list it comes from is gone once showAttachedKeys
  // returns.
  choose->setClickCallback([this, key] { onChoose(key); });
  addChild(choose, 2);
  rows_.push_back(choose);

  const QString details = keychoicetext::detailsOf(key);
  auto* line = makeLabel(passkeytext::elided(details, passkeytext::labelFont(13), kInUseRight - kRowLeft), 13,
                         kLabelGrey, kRowLeft, y - 14);
  addChild(line, 2);
  rows_.push_back(line);

  // The path tells two keys of one model apart: its start and its end both matter.
  const QString path = passkeytext::plainTextOf(key.path);
  auto* where =
      makeLabel(QFontMetricsF(passkeytext::labelFont(12)).elidedText(path, Qt::ElideMiddle, kInUseRight - kRowLeft), 12,
                kLabelGrey, kRowLeft, y - 31);
  where->setAccessibleName(path);
  addChild(where, 2);
  rows_.push_back(where);

  if (key.handled) {
    // Right-aligned on the name's line: a name ends by 356 at the latest, which leaves 92 points
    // up to 448.
    auto* inUse = makeLabel(lang::text("keysscene.inUse"), 15, kInUseGreen, kInUseRight, y + 10, 1);
    inUse->setBold(true);
    addChild(inUse, 2);
    rows_.push_back(inUse);
  }
}

void Keys::onChoose(const KeyChoice& key) {
  // Choosing the key already in use is the same as closing. This comes before the flag is raised,
  // as onClose tests it too and would otherwise return at once.
  if (key.handled) {
    onClose();
    return;
  }
  if (leaving_) return;
  leaving_ = true;
  // The rows stay disabled until showAttachedKeys builds new ones.
  for (scene::Node* row : rows_) {
    if (auto* button = dynamic_cast<scene::Button*>(row)) setButtonUsable(button, false);
  }
  app().chooseKey(key.path);
}

// Back to the key in use: its list is read again, as from the information screen.
void Keys::onClose() {
  if (leaving_) return;
  leaving_ = true;
  app().startTemplateRefresh();
}

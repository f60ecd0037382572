/*
 * Collects a PIN on one screen whose boxes depend on the shared pinMode, then probes the key with
 * it and moves on to the next screen or worker. onEnter builds the widgets for the mode, and each
 * text change re-measures the boxes and decides whether OK can be pressed. onOk stores the typed
 * PINs in the shared state before the probes that verify or change, and the probe's result picks
 * what follows. pinBoxes and textLengths run in parallel: a null box and a length of -1 mark a
 * slot this mode does not show.
 */
#include "pinscene.h"

#include "navigation.h"

namespace {

// Parity carries meaning: even modes show the New and Confirm boxes (slots 1 and 2), odd ones only
// slot 0. A new mode must be numbered to match, since onEnter and onOk test mode % 2.
enum PinMode : int { kChange = 0, kVerifyBlocked = 1, kCreate = 2, kVerifyForDelete = 3, kVerifyForEnrol = 7 };

constexpr int kMinPinBytes = 4;
constexpr int kMaxPinCharacters = 64;

const char* titleFor(int mode) {
  if (mode == kChange) return "#267";
  if (mode == kCreate) return "#268";
  return "#270";
}

// UTF-8 of one UTF-16 unit (never a surrogate here: units come from single bytes).
std::string utf8Of(char16_t unit) {
  std::string encoded;
  if (unit < 0x80) {
    encoded += static_cast<char>(unit);
  } else if (unit < 0x800) {
    encoded += static_cast<char>(0xC0 | (unit >> 6));
    encoded += static_cast<char>(0x80 | (unit & 0x3F));
  } else {
    encoded += static_cast<char>(0xE0 | (unit >> 12));
    encoded += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    encoded += static_cast<char>(0x80 | (unit & 0x3F));
  }
  return encoded;
}

}  // namespace

PinBytes Pin::pinBytesOf(const std::string& text) {
  PinBytes pin;
  std::size_t used = 0;
  for (const char byte : text) {
    // Sign extension makes bytes from 0x80 up land at 0xFF80–0xFFFF, so each takes three bytes of
    // UTF-8: 0xC3 becomes 0xFFC3, stored as EF BF 83. ASCII bytes stay as they are.
    const auto unit = static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(byte)));
    const std::string encoded = utf8Of(unit);
    // One byte stays free for the terminating zero.
    if (used + encoded.size() + 1 > pin.bytes.size()) break;
    std::copy(encoded.begin(), encoded.end(), pin.bytes.begin() + static_cast<std::ptrdiff_t>(used));
    used += encoded.size();
    // Counts converted units, not stored bytes: a typed "é" (C3 A9) adds 2 here but 6 to used.
    ++pin.length;
  }
  return pin;
}

bool Pin::init() {
  if (!MenuScene::init()) return false;
  setTag(kTagPin);
  addWhiteBackground();
  return true;
}

void Pin::onEnter() {
  const int mode = shared().pinMode.load();
  addChild(makeSprite("#269", 30, 450, 0.5, 0, 0.5), 1);
  addChild(makeSprite(titleFor(mode), 70, 450, 0.5, 0, 0.5), 1);
  warningSprite = makeSprite("#281", 250, 150, 0.5);
  // Present but invisible from the start, so that later warnings need only a texture and full
  // opacity.
  if (warningSprite != nullptr) warningSprite->setOpacity(0);
  addChild(warningSprite, 1);
  if (shared().fingerRetries.load() > 0) {
    cancelButton = makeButton("#252", "#253", "#253", 310, 65, 0.5, [this] { onCancel(); });
    addChild(cancelButton, 1);
  }
  okButton = makeButton("#258", "#259", "#280", 410, 65, 0.5, [this] { onOk(); });
  setButtonUsable(okButton, false);
  addChild(okButton, 1);

  if (mode % 2 == 0) {
    if (mode == kChange) {
      addChild(makeSprite("#273", 55, 357, 0.5, 0, 0.5), 1);
      addBox(0, 300, 365, QRectF(QPointF(180, 380), QPointF(421, 345)));
    }
    // Change mode starts lower to leave room for the current PIN's box: its lines are 280 and 215,
    // against 329 and 264 when creating.
    const double boxOneLine = mode == kChange ? 280 : 329;
    const double lines[] = {boxOneLine, boxOneLine - 65};
    const char* labels[] = {mode == kChange ? "#274" : "#272", "#271"};
    for (int box = 1; box <= 2; ++box) {
      const double line = lines[box - 1];
      addChild(makeSprite(labels[box - 1], 55, line + 10, 0.5, 0, 0), 1);
      addBox(box, 300, line + 20, QRectF(QPointF(180, line + 35), QPointF(421, line)));
    }
  } else {
    addBox(0, 250, 320, QRectF(QPointF(130, 335), QPointF(371, 300)));
  }
  showEntryWarnings();
  // Create mode has no box in slot 0, so typing starts in slot 1.
  scene::EditBox* focused = pinBoxes[mode == kCreate ? 1 : 0];
  if (focused != nullptr) focused->openKeyboard();
}

// Draws a black rectangle with a white one a unit inside it. The first corner must be the left one
// with the larger y: (180, 380) moves in to (181, 379); with the corners' heights swapped the
// white line would shift outward vertically.
void Pin::addFrame(QPointF outerCorner, QPointF outerOpposite) {
  auto* frame = new scene::DrawNode();
  frame->setLineWidth(2);
  frame->drawRect(outerCorner, outerOpposite, Qt::black);
  frame->drawRect(outerCorner + QPointF(1, -1), outerOpposite + QPointF(-1, 1), Qt::white);
  addChild(frame, 1);
}

void Pin::addBox(int index, double boxX, double boxY, QRectF outer) {
  addFrame(outer.topLeft(), outer.bottomRight());
  auto* box = new scene::EditBox(240, 35, "#218");
  box->setFont("Arial", 24, Qt::black);
  box->setMaxLength(kMaxPinCharacters);
  box->setPosition(boxX, boxY);
  box->setDelegate(this);
  addChild(box, 1);
  pinBoxes[index] = box;
  // Going from -1 to 0 makes updateOk count this box, so OK stays unusable until it is filled.
  textLengths[index] = 0;
}

void Pin::showEntryWarnings() {
  const int pinRetries = shared().pinRetries.load();
  const int fingerRetries = shared().fingerRetries.load();
  if (warningSprite == nullptr) return;
  if (pinRetries == 1) {
    warningSprite->setTexture("#279");
    warningSprite->setOpacity(255);
    // The warning sprite already shows the last-attempt picture, so the one for used-up finger
    // tries gets a sprite of its own higher up.
    if (fingerRetries < 1) addChild(makeSprite("#284", 250, 250, 0.5), 1);
  } else if (pinRetries > 0 && fingerRetries < 1) {
    warningSprite->setTexture("#284");
    warningSprite->setOpacity(255);
  }
}

void Pin::onCancel() { goToList(0); }

std::string Pin::textOf(int index) const {
  return pinBoxes[index] != nullptr ? pinBoxes[index]->text() : std::string();
}

int Pin::indexOf(const scene::EditBox* box) const {
  for (int index = 0; index < kBoxes; ++index) {
    if (pinBoxes[index] == box) return index;
  }
  return -1;
}

// Needs at least 4 bytes in every box shown: lengths {4, -1, -1} enable OK, {4, 4, 3} do not. The
// two new PINs are compared only in onOk.
void Pin::updateOk() {
  bool allowed = true;
  for (int length : textLengths) {
    if (length != -1 && length < kMinPinBytes) allowed = false;
  }
  setButtonUsable(okButton, allowed);
}

void Pin::editBoxTextChanged(scene::EditBox*, const std::string&) {
  // With one try left the warning stays visible while the user types.
  if (shared().pinRetries.load() > 1 && warningSprite != nullptr) warningSprite->setOpacity(0);
  for (int index = 0; index < kBoxes; ++index) {
    if (textLengths[index] != -1) textLengths[index] = static_cast<int>(textOf(index).size());
  }
  updateOk();
}

// Tab moves between the boxes; Return submits as OK does, and only when OK is usable, so a
// change is never sent with empty New and Confirm boxes.
void Pin::editBoxEditingDidEndWithAction(scene::EditBox* box, EndAction action) {
  const int index = indexOf(box);
  if (index < 0) return;
  int target = -1;
  if (action == EndAction::TabToNext) target = index + 1;
  if (action == EndAction::TabToPrevious) target = index - 1;
  if (action == EndAction::Return) {
    if (okButton != nullptr && okButton->isEnabled() && okButton->isTouchEnabled()) onOk();
    return;
  }
  // Tab does not wrap, and stops at slots this mode leaves empty.
  if (target >= 0 && target < kBoxes && pinBoxes[target] != nullptr) pinBoxes[target]->openKeyboard();
}

// Clears only slot 0, so in change mode the new PIN and its confirmation remain typed.
void Pin::showWrongPin() {
  setButtonUsable(okButton, false);
  if (pinBoxes[0] != nullptr) pinBoxes[0]->setText("");
  const bool lastAttempt = shared().pinRetries.load() == 1;
  if (warningSprite == nullptr) return;
  warningSprite->setTexture(lastAttempt ? "#279" : "#282");
  if (lastAttempt && shared().fingerRetries.load() < 1) addChild(makeSprite("#284", 250, 250, 0.5), 1);
  warningSprite->setOpacity(255);
}

void Pin::onOk() {
  const int mode = shared().pinMode.load();
  const bool evenMode = mode % 2 == 0;
  if (evenMode) {
    // A mismatch returns before anything is stored or the key is probed, so it costs no attempt.
    if (textOf(1) != textOf(2)) {
      setButtonUsable(okButton, false);
      pinBoxes[1]->setText("");
      pinBoxes[2]->setText("");
      if (warningSprite != nullptr) {
        warningSprite->setTexture("#281");
        warningSprite->setOpacity(255);
      }
      return;
    }
    shared().setNewPin(pinBytesOf(textOf(1)));
  }
  if (mode == kCreate) {
    app().probeKey(kProbeSetPin);
    shared().setCurrentPin(pinBytesOf(textOf(1)));
  } else {
    shared().setCurrentPin(pinBytesOf(textOf(0)));
    const int result = app().probeKey(mode == kChange ? kProbeChangePin : kProbeVerifyPin);
    if (result == -2) {
      app().cancelNow();
      shared().alertKind = 1;
      // Task and status are set before the worker starts, because pollWorkerResult chooses its
      // handling by workerTask; for a refresh it goes to the list.
      shared().workerTask = kTaskRefresh;
      shared().workerStatus = kResultRefreshed;
      app().start(templateRefreshWorker);
      return;
    }
    if (result == -3) {
      shared().alertKind = 2;
      goToAlert(0.1f);
      return;
    }
    // Any other non-zero result keeps the user on this screen to try again.
    if (result != 0) {
      showWrongPin();
      return;
    }
  }
  switch (mode) {
    case kVerifyForDelete:
      shared().workerTask = kTaskDelete;
      app().start(deleteWorker);
      break;
    case kChange:
    case kCreate:
      app().probeKey(kProbeOnly);
      goToResult(0);
      break;
    case kVerifyForEnrol:
      goToRegistration(0);
      break;
    // Reached by kVerifyBlocked: once the PIN is verified, the templates are refreshed and the
    // poll leads back to the list.
    default:
      shared().workerTask = kTaskRefresh;
      shared().workerStatus = kResultRefreshed;
      app().start(templateRefreshWorker);
      break;
  }
}

#include "pinscene.h"

#include <QPointer>
#include "catalog.h"
#include "imageids.h"
#include "imagelookup.h"

#include "navigation.h"
#include "pintext.h"

namespace {

// How long the key may work before the busy sign and cursor say that it does.
constexpr int kBusySignDelayMs = 300;
// The busy sign's centre, left of Cancel on the buttons' line.
constexpr double kBusySignX = 240;

// What a box takes, in UTF-16 units; the PIN rule itself is on code points and bytes.
constexpr int kMaxPinCharacters = 64;
// The too-long line sits this far below the lowest box's frame (its centre; it is 20 high).
constexpr double kTooLongBelowBox = 17;

const char* titleFor(PinMode mode) {
  if (mode == PinMode::kChange) return img::kChangePinTitle267;
  if (mode == PinMode::kCreate) return img::kCreatePinTitle268;
  if (mode == PinMode::kVerifyForList) return img::kUnlockListTitle304;
  if (mode == PinMode::kVerifyForPasskeys) return img::kPasskeysPinTitle514;
  return img::kVerifyPinTitle270;
}

const QColor kReasonInk(64, 64, 64);
const QColor kRefusalRed(0xE2, 0x36, 0x36);

// The line under the title that says why the key asks for this PIN; empty: none.
QString reasonText(PinReason reason) {
  switch (reason) {
    case PinReason::kKeyWantsNewPin: return lang::text("pinscene.keyWantsNewPin");
    case PinReason::kKeyWantsAPin: return lang::text("pinscene.keyWantsAPin");
    case PinReason::kKeyEndedSession: return lang::text("pinscene.keyEndedSession");
    default: return {};
  }
}

}  // namespace

// Blocked only when the key said it has no fingerprint retries left; a counter not read (yet)
// claims nothing.
bool Pin::matchingBlocked() { return shared().fingerRetries.load() == 0; }

bool Pin::init() {
  if (!MenuScene::init()) return false;
  setTag(kTagPin);
  addWhiteBackground();
  busyTimer_.setSingleShot(true);
  busyTimer_.setInterval(kBusySignDelayMs);
  QObject::connect(&busyTimer_, &QTimer::timeout, this, [this] { showBusy(true); });
  return true;
}

Pin::~Pin() { showBusy(false); }

void Pin::onEnter() {
  const PinMode mode = shared().pinMode.load();
  addChild(makeSprite(img::kKeypadIcon269, 30, 450, 0.5, 0, 0.5), 1);
  addChild(makeSprite(titleFor(mode), 70, 450, 0.5, 0, 0.5), 1);
  addReasonLine();
  warningSprite = makeSprite(img::kPinMismatch281, 250, 150, 0.5);
  if (warningSprite != nullptr) warningSprite->setOpacity(0);
  addChild(warningSprite, 1);
  if (!matchingBlocked()) {
    cancelButton = makeButton(img::kCancelNormal252, img::kCancelPressed253, img::kCancelPressed253, 310, 65, 0.5,
                              [this] { onCancel(); });
    addChild(cancelButton, 1);
  }
  busySign = new scene::BusySign();
  busySign->setPosition(kBusySignX, 65);
  addChild(busySign, 1);
  okButton = makeButton(img::kOkNormal258, img::kOkPressed259, img::kOkDisabled280, 410, 65, 0.5, [this] { onOk(); });
  setButtonUsable(okButton, false);
  addChild(okButton, 1);
  setPrimaryButton(okButton);
  setCancelButton(cancelButton);

  double boxCentre = 250;
  double lowestBoxBottom = 300;
  if (asksForNewPin(mode)) {
    if (mode == PinMode::kChange) {
      addChild(makeSprite(img::kCurrentPinLabel273, 55, 357, 0.5, 0, 0.5), 1);
      addBox(0, 300, 365, QRectF(QPointF(180, 380), QPointF(421, 345)), img::kCurrentPinLabel273);
    }
    const double boxOneLine = mode == PinMode::kChange ? 280 : 329;
    const double lines[] = {boxOneLine, boxOneLine - 65};
    const char* labels[] = {mode == PinMode::kChange ? img::kNewPinLabel274 : img::kCreatePinLabel272,
                            img::kConfirmPinLabel271};
    for (int box = 1; box <= 2; ++box) {
      const double line = lines[box - 1];
      addChild(makeSprite(labels[box - 1], 55, line + 10, 0.5, 0, 0), 1);
      addBox(box, 300, line + 20, QRectF(QPointF(180, line + 35), QPointF(421, line)), labels[box - 1]);
    }
    boxCentre = 300;
    lowestBoxBottom = lines[1];
  } else {
    addBox(0, 250, 320, QRectF(QPointF(130, 335), QPointF(371, 300)), titleFor(mode));
  }
  // Between the lowest box and the warnings centred at 150 (and 250 on the verify screen).
  tooLongSprite = makeSprite(img::kPinTooLong290, boxCentre, lowestBoxBottom - kTooLongBelowBox, 0.5);
  if (tooLongSprite != nullptr) tooLongSprite->setOpacity(0);
  addChild(tooLongSprite, 1);
  showEntryWarnings();
  scene::EditBox* focused = pinBoxes[mode == PinMode::kCreate ? 1 : 0];
  if (focused != nullptr) focused->openKeyboard();
}

void Pin::addReasonLine() {
  const QString reason = reasonText(shared().pinReason);
  if (reason.isEmpty()) return;
  auto* line = new scene::Label(reason, "Arial", 14, kReasonInk);
  line->setBold(true);
  line->setPosition(250, 412);
  addChild(line, 1);
}

// The key refused the new PIN by its own rules (a longer one, or one unlike the last).
void Pin::showNewPinRefused() {
  setButtonUsable(okButton, false);
  for (int box = 1; box < kBoxes; ++box) {
    if (pinBoxes[box] != nullptr) pinBoxes[box]->setText("");
  }
  if (warningSprite != nullptr) warningSprite->setOpacity(0);
  if (refusalLine == nullptr) {
    refusalLine = new scene::Label(lang::text("pinscene.newPinRefused"), "Arial", 14, kRefusalRed);
    refusalLine->setPosition(250, 150);
    addChild(refusalLine, 1);
  }
}

void Pin::addFrame(QPointF outerCorner, QPointF outerOpposite) {
  auto* frame = new scene::DrawNode();
  frame->setLineWidth(2);
  frame->drawRect(outerCorner, outerOpposite, Qt::black);
  frame->drawRect(outerCorner + QPointF(1, -1), outerOpposite + QPointF(-1, 1), Qt::white);
  addChild(frame, 1);
}

// The frame goes above the box, whose background would otherwise cover the frame's top line.
// Screen readers call the box by what its label (or, alone on the screen, the title) reads.
void Pin::addBox(int index, double boxX, double boxY, QRectF outer, const char* nameImage) {
  auto* box = new scene::EditBox(240, 35, img::kPinBoxBackground218);
  box->setAccessibleName(scene::imageText(nameImage));
  box->setFont("Arial", 24, Qt::black);
  box->setMaxLength(kMaxPinCharacters);
  box->setPosition(boxX, boxY);
  box->setDelegate(this);
  addChild(box, 1);
  addFrame(outer.topLeft(), outer.bottomRight());
  pinBoxes[index] = box;
}

void Pin::showEntryWarnings() {
  const int pinRetries = shared().pinRetries.load();
  if (warningSprite == nullptr) return;
  if (pinRetries == 1) {
    warningSprite->setTexture(img::kLastAttemptWarning279);
    warningSprite->setOpacity(255);
    if (matchingBlocked()) addChild(makeSprite(img::kFingerprintsBlocked284, 250, 250, 0.5), 1);
  } else if (pinRetries > 0 && matchingBlocked()) {
    warningSprite->setTexture(img::kFingerprintsBlocked284);
    warningSprite->setOpacity(255);
  }
}

// Cancel starts no work of its own, so it stays usable while a task runs: it is the way out
// of a task the key keeps refusing. It counts once.
// A PIN being created from the passkeys screen goes back there; any other, to the list.
void Pin::onCancel() {
  if (cancelled) return;
  cancelled = true;
  showBusy(false);
  // The task the key took back its token in is given up: the list is read as it now stands (on
  // a key that lists only under a token, the lock), and an enrolment left open is not resumed.
  const bool taskGivenUp = shared().pinReason == PinReason::kKeyEndedSession && !shared().pinForPasskeys;
  shared().pinReason = PinReason::kNone;
  if (taskGivenUp) {
    shared().setOpenEnrolment({});
    app().startTemplateRefresh();
    return;
  }
  const bool backToPasskeys = shared().pinForPasskeys && shared().pinMode.load() == PinMode::kCreate;
  shared().pinForPasskeys = false;
  shared().pendingPasskeyRequest = PasskeyRequest{};
  if (backToPasskeys) {
    goToPasskeys(0);
    return;
  }
  goToList(0);
}

std::string Pin::textOf(int index) const {
  return pinBoxes[index] != nullptr ? pinBoxes[index]->text() : std::string();
}

int Pin::indexOf(const scene::EditBox* box) const {
  for (int index = 0; index < kBoxes; ++index) {
    if (pinBoxes[index] == box) return index;
  }
  return -1;
}

// OK is usable when every box holds a PIN the key can take: at least four code points and at
// most 63 bytes. A box over the limit brings up the too-long line.
void Pin::updateOk() {
  bool allowed = !acting;
  bool tooLong = false;
  for (int index = 0; index < kBoxes; ++index) {
    if (pinBoxes[index] == nullptr) continue;
    const pintext::Size size = pintext::sizeOf(textOf(index));
    if (size.tooShort() || size.tooLong()) allowed = false;
    if (size.tooLong()) tooLong = true;
  }
  setButtonUsable(okButton, allowed);
  if (tooLongSprite != nullptr) tooLongSprite->setOpacity(tooLong ? 255 : 0);
}

void Pin::setActing(bool nowActing) {
  acting = nowActing;
  updateOk();
}

void Pin::editBoxTextChanged(scene::EditBox*, const std::string&) {
  if (shared().pinRetries.load() > 1 && warningSprite != nullptr) warningSprite->setOpacity(0);
  updateOk();
}

// Tab moves between the boxes, and stays in the last (or first) one; Return submits as OK does,
// and only when OK is usable, so a change is never sent with empty New and Confirm boxes.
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
  if (target >= 0 && target < kBoxes && pinBoxes[target] != nullptr) pinBoxes[target]->openKeyboard();
}

void Pin::showWrongPin() {
  setButtonUsable(okButton, false);
  if (pinBoxes[0] != nullptr) pinBoxes[0]->setText("");
  const bool lastAttempt = shared().pinRetries.load() == 1;
  if (warningSprite == nullptr) return;
  warningSprite->setTexture(lastAttempt ? img::kLastAttemptWarning279 : img::kWrongPin282);
  if (lastAttempt && matchingBlocked()) addChild(makeSprite(img::kFingerprintsBlocked284, 250, 250, 0.5), 1);
  warningSprite->setOpacity(255);
}

// Runs once per press that counts: from here until the screen is left, or takes a PIN again
// after a mismatch or a refused PIN, OK and Return start nothing.
void Pin::onOk() {
  if (acting) return;
  setActing(true);
  const PinMode mode = shared().pinMode.load();
  if (asksForNewPin(mode)) {
    // The same PIN, however it was composed.
    if (pintext::encode(textOf(1)) != pintext::encode(textOf(2))) {
      pinBoxes[1]->setText("");
      pinBoxes[2]->setText("");
      setActing(false);
      if (warningSprite != nullptr) {
        warningSprite->setTexture(img::kPinMismatch281);
        warningSprite->setOpacity(255);
      }
      return;
    }
    shared().setNewPin(pintext::pinBytesOf(textOf(1)));
  }
  ProbeOperation operation = ProbeOperation::kVerifyPin;
  if (mode == PinMode::kCreate) {
    operation = ProbeOperation::kSetPin;
    shared().setCurrentPin(pintext::pinBytesOf(textOf(1)));
  } else {
    if (mode == PinMode::kChange) operation = ProbeOperation::kChangePin;
    shared().setCurrentPin(pintext::pinBytesOf(textOf(0)));
  }
  startPinOperation(operation);
}

// The key's work runs off the window's thread; after a moment the busy sign says it goes on.
// The answer comes back to this screen only while it runs and was not cancelled meanwhile.
void Pin::startPinOperation(ProbeOperation operation) {
  QPointer<Pin> self(this);
  busyTimer_.start();
  app().startPinOperation(operation, [self](ProbeResult result) {
    if (self != nullptr && !self->cancelled) self->finishPinOperation(result);
  });
}

void Pin::showBusy(bool busy) {
  busyTimer_.stop();
  if (busySign != nullptr) busySign->setShown(busy);
}

void Pin::finishPinOperation(ProbeResult result) {
  showBusy(false);
  // The key was pulled out meanwhile: the start screen is on its way, and the answer (a failure)
  // starts nothing.
  if (shared().keyConnected.load() == 0) return;
  const PinMode mode = shared().pinMode.load();
  if (result == ProbeResult::kPinPolicy) {
    finishRefusedByPolicy(mode);
    return;
  }
  if (shared().pinForPasskeys && finishForPasskeys(mode, result)) return;
  if (mode != PinMode::kCreate) {
    if (result == ProbeResult::kNoRetries) {
      shared().alertKind = AlertKind::kNoPinRetries;
      app().startTemplateRefresh();
      return;
    }
    if (result == ProbeResult::kBlocked) {
      shared().alertKind = AlertKind::kReplugKey;
      goToAlert(0.1f);
      return;
    }
    if (result != ProbeResult::kDone) {
      showWrongPin();
      setActing(false);
      return;
    }
  }
  if (result == ProbeResult::kDone) shared().pinReason = PinReason::kNone;
  switch (mode) {
    case PinMode::kVerifyForDelete: app().startDeletion(); break;
    case PinMode::kChange:
    case PinMode::kCreate: goToResult(0); break;
    case PinMode::kVerifyForEnrol: goToRegistration(0); break;
    case PinMode::kVerifyForRename: app().startRename(shared().pendingName()); break;
    default: app().startTemplateRefresh(); break;
  }
}

// A new PIN the key's rules refuse is said here, to be typed again; a right PIN the key takes for
// nothing until it is changed leads to the change of PIN, which says why.
void Pin::finishRefusedByPolicy(PinMode mode) {
  if (asksForNewPin(mode)) {
    showNewPinRefused();
    setActing(false);
    return;
  }
  shared().pinForPasskeys = false;
  shared().pendingPasskeyRequest = PasskeyRequest{};
  shared().pinMode = PinMode::kChange;
  shared().pinReason = PinReason::kKeyWantsNewPin;
  goToPin(0);
}

// A PIN created for the passkeys is verified at once with what was typed, so the passkeys
// screen needs no second entry of it; the result screen then reports the PIN set. A verify for
// the passkeys goes back there, also when the key has no PIN or grants no passkey management:
// that screen says so.
bool Pin::finishForPasskeys(PinMode mode, ProbeResult result) {
  if (mode == PinMode::kCreate && result == ProbeResult::kDone) {
    tokenAfterCreate = true;
    shared().pinMode = PinMode::kVerifyForPasskeys;
    startPinOperation(ProbeOperation::kVerifyPin);
    return true;
  }
  if (mode != PinMode::kVerifyForPasskeys) return false;
  if (tokenAfterCreate) {
    if (result == ProbeResult::kNotPermitted) shared().passkeyPinFinding = result;
    shared().pinOutcome = PinOutcome{PinOperation::kSet, true};
    goToResult(0);
    return true;
  }
  if (result == ProbeResult::kNoPinSet || result == ProbeResult::kNotPermitted) {
    shared().passkeyPinFinding = result;
    goToPasskeys(0);
    return true;
  }
  if (result != ProbeResult::kDone) return false;
  goToPasskeys(0);
  return true;
}

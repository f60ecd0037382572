/*
 * Plays a user's tasks on the program's screens and checks their outcome against its own record,
 * pin_ and fingerprints_, of what the key should hold. A task starts on the list, clicks and waits
 * its way through the screens, brings the record up to date and ends in settleAndCheck(), which
 * compares it with the key's state and with the program's. The steps are chained so that the first
 * one that fails leaves a message in failures_ and ends the task with false.
 */
#include "userflows.h"

#include <QCryptographicHash>

#include "director.h"
#include "imageids.h"
#include "navigation.h"

namespace soak {

namespace {

// Generous, for a machine under load and a program built with sanitizers.
constexpr int kScreenWaitMs = 30000;
// Five samples and the key's keep-alives between them.
constexpr int kEnrolmentWaitMs = 60000;
// A PIN set on the key, with its retry counter full: no PIN the soak typed was wrong.
constexpr long kFullPinRetries = 8;

const char* screenName(int tag) {
  switch (tag) {
    case kTagStart: return "start";
    case kTagList: return "list";
    case kTagRegistration: return "enrolment";
    case kTagPin: return "PIN";
    case kTagInfo: return "information";
    case kTagReset: return "factory reset";
    case kTagResult: return "result";
    case kTagAlert: return "alert";
    default: return "no";
  }
}

// The key keeps the first 16 bytes of the PIN's SHA-256.
std::string keyHashOf(const std::string& pin) {
  // Gives 32 lower-case hex digits, compared as text with the hash in the key's state.
  return QCryptographicHash::hash(QByteArray::fromStdString(pin), QCryptographicHash::Sha256)
      .left(16)
      .toHex()
      .toStdString();
}

std::vector<scene::Button*> deleteButtons(guidriver::Driver& driver) {
  std::vector<scene::Button*> found;
  for (scene::Button* button : driver.buttons()) {
    if (button->normalTextureName() == img::kDeleteNormal212) found.push_back(button);
  }
  return found;
}

// A delete button carries its row as its tag; null when no button has that row.
scene::Button* deleteButton(guidriver::Driver& driver, int row) {
  for (scene::Button* button : deleteButtons(driver)) {
    if (button->tag() == row) return button;
  }
  return nullptr;
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

// Uses pinToCreate only while the record holds no PIN, as after a factory reset; otherwise the
// known PIN is entered.
bool UserFlows::enrolOne(const std::string& pinToCreate) {
  if (!expect(driver_.click(driver_.addFingerprintButton()), "the list offers Add fingerprint") ||
      !waitFor(kTagPin, "Add fingerprint opens the PIN screen")) {
    return false;
  }
  // The choice follows the record, not the screen. If the program shows the other PIN screen, the
  // number of boxes (two to create, one to verify) does not fit and typeIntoBoxes() reports it.
  const bool pinEntered = pin_.empty() ? createPin(pinToCreate) : enterPinOnVerifyScreen();
  if (!pinEntered || !waitFor(kTagRegistration, "the PIN leads to the enrolment screen")) return false;
  if (!expect(driver_.waitUntil([this] { return driver_.enrolmentPromptShown(); }, kEnrolmentWaitMs),
              "the samples complete a fingerprint")) {
    return false;
  }
  // Counted once the prompt shows that the samples are complete, and before the check, which would
  // otherwise expect the old number.
  ++fingerprints_;
  return expect(driver_.clickButton(img::kDoneNormal256), "the enrolment screen offers Done") &&
         waitFor(kTagList, "Done returns to the list") && settleAndCheck("the enrolment");
}

bool UserFlows::deleteFirst() {
  // Entering the PIN is the last step the user takes here: the deletion follows with no further
  // question.
  if (!expect(driver_.click(deleteButton(driver_, 0)), "the first row has a delete button") ||
      !waitFor(kTagPin, "delete asks for the PIN") || !enterPinOnVerifyScreen() ||
      !waitFor(kTagList, "the PIN deletes the fingerprint and the list follows")) {
    return false;
  }
  --fingerprints_;
  return settleAndCheck("the deletion");
}

bool UserFlows::changePin(const std::string& newPin) {
  // The three boxes take the current PIN and the new one twice, so the record must hold the PIN
  // that is on the key.
  if (!expect(driver_.clickButton(img::kChangePinTabNormal264), "the list offers Change PIN") ||
      !waitFor(kTagPin, "Change PIN opens the PIN screen") || !typeIntoBoxes({pin_, newPin, newPin}, "Change PIN") ||
      !waitFor(kTagResult, "OK changes the PIN")) {
    return false;
  }
  // Creating a PIN ends on a result screen with the same tag, so the picture has to tell what the
  // result is. The record keeps the old PIN until it has been seen.
  if (!expect(driver_.findSprite(img::kPinChanged275) != nullptr, "the result says the PIN was changed")) return false;
  pin_ = newPin;
  return expect(driver_.clickButton(img::kOkNormal258), "the result screen offers OK") &&
         waitFor(kTagList, "OK on the result returns to the list") && settleAndCheck("the PIN change");
}

bool UserFlows::factoryReset() {
  if (!expect(driver_.clickButton(img::kFactoryResetTabNormal235), "the list offers Factory Reset") ||
      !waitFor(kTagReset, "Factory Reset opens its warning") ||
      !expect(driver_.clickButton(img::kProceedNormal260), "the warning offers Proceed") ||
      !expect(driver_.findSprite(img::kResetQuestion245) != nullptr, "Proceed asks to confirm") ||
      !expect(driver_.clickButton(img::kOkNormal258), "the question offers OK") ||
      !expect(driver_.findSprite(img::kHand202) != nullptr, "OK asks for a touch")) {
    return false;
  }
  // From here the key may have reset; the check says whether it did.
  pin_.clear();
  // With the PIN cleared as well, the next enrolment goes through createPin().
  fingerprints_ = 0;
  // Nothing is clicked for the touch: the key has to give it by itself, in its automatic mode,
  // within the wait for the list.
  return waitFor(kTagList, "the touched key is reset and the list follows") && settleAndCheck("the factory reset");
}

bool UserFlows::unplugAndReplug() {
  // The start screen must be seen before the key goes back in; otherwise the list still showing
  // from before could pass for the one that follows the replug. The record stays as it is, so the
  // check also shows that PIN and fingerprints outlast the replug.
  return expect(key_.unplug(), "the key is pulled out") &&
         waitFor(kTagStart, "the start screen follows the key pulled out") &&
         expect(key_.plug(), "the key is put back") && waitFor(kTagList, "the list follows the key put back") &&
         settleAndCheck("the replug");
}

bool UserFlows::settleAndCheck(const char* after) {
  SharedState& program = driver_.state();
  // The list being the running screen is not enough: a transition, a worker's task or a posted
  // result could still change what is compared below.
  const bool programIdle = driver_.waitUntil(
      [&] {
        return driver_.runningTag() == kTagList && !scene::Director::instance().inTransition() &&
               program.workerTask.load() == WorkerTask::kNone && !program.workerPosted.load();
      },
      kScreenWaitMs);
  if (!expect(programIdle, "the program comes to rest on the list") ||
      !expect(key_.waitFor("idle", kScreenWaitMs), "the key comes to rest")) {
    return false;
  }
  const std::vector<std::string> differences = differencesFromExpected();
  // Every difference is kept, not just the first, each with the task it followed.
  for (const std::string& difference : differences)
    failures_.push_back("after " + std::string(after) + ": " + difference);
  return differences.empty();
}

// Hands its condition back so that calls can be chained. A failure reads, for example, "Done
// returns to the list did not happen (the program shows the enrolment screen)".
bool UserFlows::expect(bool happened, const char* what) {
  if (!happened) {
    failures_.push_back(std::string(what) + " did not happen (the program shows the " +
                        screenName(driver_.runningTag()) + " screen)");
  }
  return happened;
}

bool UserFlows::waitFor(int tag, const char* what) { return expect(driver_.waitForScreen(tag, kScreenWaitMs), what); }

// Clicks into each PIN box of the running screen in turn, types its text, and presses OK.
bool UserFlows::typeIntoBoxes(const std::vector<std::string>& texts, const char* screen) {
  const std::vector<scene::EditBox*> boxes = driver_.nodesOf<scene::EditBox>();
  // Checked before anything is typed: it catches a wrong PIN screen and keeps the index below
  // within both lists.
  if (boxes.size() != texts.size()) {
    failures_.push_back(std::string("the ") + screen + " screen shows " + std::to_string(boxes.size()) +
                        " PIN boxes instead of " + std::to_string(texts.size()));
    return false;
  }
  for (std::size_t index = 0; index < boxes.size(); ++index) {
    // The click comes first so that the typed text goes into this box and not the one before.
    driver_.click(boxes[index]);
    driver_.type(QString::fromStdString(texts[index]));
  }
  return expect(driver_.clickButton(img::kOkNormal258), "OK on the PIN screen");
}

bool UserFlows::enterPinOnVerifyScreen() { return typeIntoBoxes({pin_}, "Verify PIN"); }

// A key without a PIN: the program asks for a new one (twice), sets it and says so.
bool UserFlows::createPin(const std::string& pin) {
  if (!typeIntoBoxes({pin, pin}, "Create PIN") || !waitFor(kTagResult, "OK sets the PIN") ||
      !expect(driver_.findSprite(img::kPinSet276) != nullptr, "the result says the PIN is set")) {
    return false;
  }
  // Recorded only after the result has confirmed it. The OK that follows leaves the result screen,
  // and enrolOne() waits for the enrolment screen after it.
  pin_ = pin;
  return expect(driver_.clickButton(img::kOkNormal258), "the result screen offers OK");
}

std::vector<std::string> UserFlows::differencesFromExpected() {
  const auto parsed = virtualkey::Json::parse(key_.stateJson());
  // Without the key's state there is nothing to compare with, so this is the only difference
  // reported.
  if (!parsed) return {"the key's state is unreadable"};
  const virtualkey::Json& onKey = (*parsed)["authenticator"];
  SharedState& program = driver_.state();
  scene::Button* add = driver_.addFingerprintButton();

  std::vector<std::string> differences;
  // Numbers, yes/no values and hashes are all compared as text, so one helper serves them and the
  // message can show both sides.
  auto compare = [&differences](const char* what, const std::string& expected, const std::string& found) {
    if (expected != found) differences.push_back(std::string(what) + ": expected " + expected + ", found " + found);
  };
  const bool pinSet = !pin_.empty();
  compare("fingerprints on the key", std::to_string(fingerprints_), std::to_string(onKey["templates"].size()));
  compare("PIN set on the key", yesNo(pinSet), yesNo(onKey["pinSet"].asBool()));
  if (pinSet) {
    compare(("the key's PIN hash (PIN \"" + pin_ + "\")").c_str(), keyHashOf(pin_), onKey["pinHash"].asString());
  }
  if (pinSet)
    compare("PIN retries on the key", std::to_string(kFullPinRetries), std::to_string(onKey["pinRetries"].asInt()));
  compare("an enrolment open on the key", "no", yesNo(!onKey["enrollment"].isNull()));
  // The same count is checked on the key, in the program's memory and on the screen, so a message
  // tells which of them is off.
  compare("fingerprints the program holds", std::to_string(fingerprints_), std::to_string(program.templateCount()));
  compare("delete buttons on the list", std::to_string(fingerprints_), std::to_string(deleteButtons(driver_).size()));
  // The button must be usable exactly while there is room: with a maximum of 5, four fingerprints
  // expect "yes" and five "no". A missing button counts as not usable.
  compare("Add fingerprint usable", yesNo(fingerprints_ < driver_.state().keyOffer().maxFingerprints),
          yesNo(add != nullptr && add->isEnabled()));
  compare("the program knows the key has a PIN", yesNo(pinSet), yesNo(!program.pinNotSet.load()));
  return differences;
}

}  // namespace soak

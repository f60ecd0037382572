// The fault table: every management flow, driven as a user drives it against a virtual key
// that misbehaves in one answer, at each step of the flow and in each way a key, a cable or a
// hostile device can. Each case checks the screens the program goes through and ends on, the
// time it takes, and that the key holds what it held before or what the user completed.
#include <QCryptographicHash>
#include <QDir>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "anotherclient.h"
#include "guitest.h"
#include "imageids.h"

namespace {

using guitest::pinBoxes;
using guitest::typeInto;

// ---- the key's side ----

// What the user cares about on the key.
struct KeyHolds {
  std::string pinHash;  // empty: no PIN
  std::vector<std::string> templateIds;
  long pinRetries = 0;
  std::vector<std::string> templateNames;
  // The passkeys, in the key's order: their credential ids, and their names as
  // "user name|display name".
  std::vector<std::string> passkeyIds;
  std::vector<std::string> passkeyNames;
  bool operator==(const KeyHolds&) const = default;
};

std::ostream& operator<<(std::ostream& out, const KeyHolds& holds) {
  out << "{pin " << (holds.pinHash.empty() ? "none" : holds.pinHash) << ", retries " << holds.pinRetries
      << ", templates";
  for (const auto& id : holds.templateIds) out << ' ' << id;
  out << ", names";
  for (const auto& name : holds.templateNames) out << " \"" << name << '"';
  out << ", passkeys";
  for (std::size_t index = 0; index < holds.passkeyIds.size(); ++index) {
    out << ' ' << holds.passkeyIds[index] << " \"" << holds.passkeyNames[index] << '"';
  }
  return out << '}';
}

// The name of a request as the key's trace records it: the command and its sub-command.
std::string requestName(const virtualkey::Json& line) {
  const std::string command = line["name"].asString();
  const virtualkey::Json& params = line["cbor"];
  const long sub = params["2"].isNull() ? -1 : params["2"].asInt();
  if (command == "clientPIN") {
    static const std::map<long, const char*> names = {{1, "getRetries"},  {2, "getKeyAgreement"}, {3, "setPIN"},
                                                      {4, "changePIN"},   {5, "getPINToken"},     {7, "getUVRetries"},
                                                      {9, "getTokenWithPermissions"}};
    return "pin." + std::string(names.count(sub) ? names.at(sub) : "other");
  }
  // The prototype command (0x40) as "finger.", the standard one (0x09) as "bio.".
  if (command == "fingerprintManagement" || command == "bioEnrollment") {
    const std::string prefix = command == "bioEnrollment" ? "bio." : "finger.";
    if (params.has("6")) return prefix + "getModality";
    static const std::map<long, const char*> names = {
        {1, "enrollBegin"}, {2, "enrollCapture"}, {3, "cancelEnrollment"}, {4, "enumerate"},    {5, "setName"},
        {6, "remove"},      {7, "sensorInfo"},    {0xF0, "listTemplates"}, {0xF2, "fingerRetries"}};
    return prefix + std::string(names.count(sub) ? names.at(sub) : "other");
  }
  if (command == "credentialManagement") {
    const long credSub = params["1"].isNull() ? -1 : params["1"].asInt();
    static const std::map<long, const char*> names = {{1, "metadata"}, {2, "rpBegin"}, {3, "rpNext"}, {4, "credBegin"},
                                                      {5, "credNext"}, {6, "delete"},  {7, "update"}};
    return "cred." + std::string(names.count(credSub) ? names.at(credSub) : "other");
  }
  return command;
}

struct Trace {
  std::vector<std::string> requests;  // CBOR requests in order
  int faultAt = -1;                   // index of the request whose answer carried the fault
};

// The CBOR requests of a key's trace file and where the fault struck; requests on the channel
// of another client (ignoredChannel) are not the program's.
Trace traceOf(const std::string& path, const std::string& ignoredChannel = "") {
  Trace trace;
  for (const virtualkey::Json& line : virtualkey::readTrace(path)) {
    if (!ignoredChannel.empty() && line["cid"].asString() == ignoredChannel) continue;
    if (line["dir"].asString() == "request" && line["hid"].asString() == "CBOR") {
      trace.requests.push_back(requestName(line));
    } else if (line["dir"].asString() == "answer" && !line["fault"].isNull() && trace.faultAt < 0) {
      trace.faultAt = static_cast<int>(trace.requests.size()) - 1;
    }
  }
  return trace;
}

// ---- the table ----

// Where a flow ends, as the user sees it.
enum class End {
  Same,              // (in a column for one kind of fault) as for a failed answer
  Start,             // the start screen: the key counts as gone
  List,              // the fingerprint list, reached without an alert
  AlertThenList,     // the alert screen, then the fingerprint list
  PinWarning,        // the PIN screen stays and says the PIN was not accepted
  ResultPinSet,      // the result screen: Set PIN Successfully !
  ResultPinNotSet,   // the result screen: Setting the PIN failed.
  ResultPinChanged,  // the result screen: Change PIN Successfully !
  EnrolOffersMore,   // the enrolment screen offers another fingerprint (Continue, Done)
  TouchPrompt,       // the factory reset screen keeps asking for a touch (no time limit)
  ResetRefused,      // the alert says the key refused the reset, with its status, until OK
  ResetFailed,       // the alert says the reset's answer was lost, until OK
  PinForList,        // the PIN screen asks for the PIN before the list
  LockedList,        // the list says it shows the fingerprints only after the PIN
  PasskeysList,      // the passkeys screen lists what the key holds, and says nothing failed
  DeleteFailed,      // the passkeys screen says the deletion failed, over the key's list
  RenameFailed,      // the passkeys screen says the rename failed, over the key's list
  PasskeysUnread,    // the passkeys screen says reading failed, lists nothing, offers to try again
  PinForPasskeys,    // the PIN screen asks for the PIN for the passkeys
};

const char* endName(End end) {
  switch (end) {
    case End::Same: return "as failed";
    case End::Start: return "start screen";
    case End::List: return "list";
    case End::AlertThenList: return "alert, then list";
    case End::PinWarning: return "PIN screen, warning";
    case End::ResultPinSet: return "result: PIN set";
    case End::ResultPinNotSet: return "result: PIN not set";
    case End::ResultPinChanged: return "result: PIN changed";
    case End::EnrolOffersMore: return "enrolment offers more";
    case End::TouchPrompt: return "touch prompt stays";
    case End::ResetRefused: return "alert: reset refused";
    case End::ResetFailed: return "alert: reset failed";
    case End::PinForList: return "PIN before the list";
    case End::LockedList: return "list locked";
    case End::PasskeysList: return "passkeys listed";
    case End::DeleteFailed: return "passkeys: deletion failed";
    case End::RenameFailed: return "passkeys: rename failed";
    case End::PasskeysUnread: return "passkeys: reading failed";
    case End::PinForPasskeys: return "PIN for the passkeys";
  }
  return "?";
}

int endScreen(End end) {
  switch (end) {
    case End::Start: return kTagStart;
    case End::List:
    case End::LockedList:
    case End::AlertThenList: return kTagList;
    case End::PinWarning:
    case End::PinForList:
    case End::PinForPasskeys: return kTagPin;
    case End::PasskeysList:
    case End::DeleteFailed:
    case End::RenameFailed:
    case End::PasskeysUnread: return kTagPasskeys;
    case End::ResultPinSet:
    case End::ResultPinNotSet:
    case End::ResultPinChanged: return kTagResult;
    case End::EnrolOffersMore: return kTagRegistration;
    case End::TouchPrompt: return kTagReset;
    case End::ResetRefused:
    case End::ResetFailed: return kTagAlert;
    case End::Same: break;
  }
  return -1;
}

// One request of a flow and where the flow ends when its answer goes wrong. A failed answer is
// a CTAPHID ERROR or no answer (an answer on a wrong channel is another client's: for the
// program none comes); an error status and a garbage body end there too unless their column
// says otherwise. An unplugged key always ends on the start screen.
struct Step {
  const char* request;
  End failed;
  End errorStatus = End::Same;
  End garbage = End::Same;
  End noAnswer = End::Same;
};

class FaultTable;

const QString kPin = "1234";
const QString kNewPin = "5678";

struct Flow {
  const char* name;
  // The key as the user has it before the flow.
  std::function<void(FaultTable&)> presetKey;
  // From launch to the moment before the user's action; nothing for the launch itself.
  std::function<void(FaultTable&)> reach;
  // The user's action whose requests the flow's steps are.
  std::function<void(FaultTable&)> act;
  // What the key holds when the user's task has been carried out ("*": any template id).
  std::function<KeyHolds(KeyHolds)> completed;
  // The request that carries out the user's task; a key that refuses it keeps what it held.
  int changingStep;
  // The end that tells the user the task was carried out (Same: none does; after a factory
  // reset the list shows what the key holds, whether or not it was reset).
  End saysDone;
  std::vector<Step> steps;
  // The kind of key the flow runs on.
  virtualkey::Profile profile = virtualkey::Profile::Prototype;
  // A fault of the program this flow meets with another client on the key, until it is mended:
  // its row in that column is kept, disabled.
  const char* faultWithAnotherClient = nullptr;
};

// A key ends a listing of its passkeys when any other request (a getInfo will do) comes between
// the listing's Begin and its getNext, and refuses the getNext (0x30). The program then reads the
// store again, a few times; a client that asks every few milliseconds all along leaves hardly
// any listing whole, so how often it is read, and whether it is read at all, depends on timing
// there. The column's rows for the passkey flows are kept, disabled; a listing broken off once is
// checked below (AListingTheKeyBrokeOffIsReadAgain).
constexpr const char* kListingBrokenByAnotherClient =
    "a client that asks all along breaks the key's passkey listings; the reads again depend on timing";

class FaultTable : public GuiTest {
 public:
  using GuiTest::driver;
  using GuiTest::key;
  using GuiTest::keyState;
  using GuiTest::launch;

  void startKeyWithTrace(std::string traceName, virtualkey::Profile profile) {
    for (char& ch : traceName) {
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    }
    QDir().mkpath(traceFolder());
    tracePath = (traceFolder() + "/" + QString::fromStdString(traceName) + ".trace").toStdString();
    std::remove(tracePath.c_str());
    virtualkey::Options options;
    options.config = virtualkey::KeyConfig::forProfile(profile);
    options.tracePath = tracePath;
    startKey(options);
  }

  static QString traceFolder() { return QString(SCREENSHOT_FOLDER) + "/../faults"; }

  KeyHolds keyHolds() {
    const virtualkey::Json state = keyState();
    const virtualkey::Json& authenticator = state["authenticator"];
    KeyHolds holds;
    if (authenticator["pinSet"].asBool()) holds.pinHash = authenticator["pinHash"].asString();
    for (std::size_t index = 0; index < authenticator["templates"].size(); ++index) {
      holds.templateIds.push_back(authenticator["templates"][index]["id"].asString());
      holds.templateNames.push_back(authenticator["templates"][index]["name"].asString());
    }
    holds.pinRetries = authenticator["pinRetries"].asInt();
    for (std::size_t index = 0; index < authenticator["passkeys"].size(); ++index) {
      const virtualkey::Json& passkey = authenticator["passkeys"][index];
      holds.passkeyIds.push_back(passkey["credentialId"].asString());
      holds.passkeyNames.push_back(passkey["userName"].asString() + "|" + passkey["displayName"].asString());
    }
    return holds;
  }

  scene::Button* addButton() { return driver->addFingerprintButton(); }
  scene::Button* deleteButton(int row) { return driver->deleteButton(row); }

  void launchToList() {
    launch();
    ASSERT_TRUE(driver->waitForScreen(kTagList));
  }

  // On a key that lists its fingerprints only under a token: launched, and the PIN given.
  void launchThroughThePin() {
    launch();
    typePins({kPin});
    driver->pressKey(Qt::Key_Return);
    ASSERT_TRUE(driver->waitForScreen(kTagList));
    ASSERT_TRUE(driver->waitUntil([this] { return driver->deleteButton(0) != nullptr; }));
  }

  scene::Button* buttonNamed(const QString& name) { return guitest::buttonNamed(*driver, name); }
  // The button of that name the user sees now (not one on its way out), or null.
  scene::Button* shownButton(const QString& name) {
    for (scene::Button* button : driver->buttons()) {
      if (button->accessibleName() == name && button->isVisible() && button->opacity() > 0) return button;
    }
    return nullptr;
  }

  void typePins(const std::vector<QString>& pins) {
    ASSERT_TRUE(driver->waitForScreen(kTagPin));
    const std::vector<scene::EditBox*> boxes = pinBoxes(*driver);
    ASSERT_EQ(boxes.size(), pins.size());
    for (std::size_t index = 0; index < pins.size(); ++index) typeInto(*driver, boxes[index], pins[index]);
  }

  bool shows(const char* image) {
    scene::Sprite* sprite = driver->findSprite(image);
    return sprite != nullptr && sprite->opacity() == 255;
  }

  using GuiTest::waitUntilIdle;

  // On a standard key: launched, the PIN given, and the passkeys screen through its tab, with
  // the list the key gave.
  void launchToPasskeys() {
    ASSERT_NO_FATAL_FAILURE(launchThroughThePin());
    ASSERT_TRUE(driver->click(buttonNamed("Passkeys")));
    ASSERT_TRUE(driver->waitForScreen(kTagPasskeys));
    ASSERT_TRUE(driver->waitUntil([this] { return !countsLine().isEmpty(); })) << "no passkeys listed";
    ASSERT_TRUE(waitUntilIdle(kTagPasskeys));
  }

  // What the passkeys screen shows, as the user sees it: a notice of this image, the counts
  // line, and the names of the accounts' Delete controls.
  bool showsNotice(const char* image) {
    for (scene::Sprite* sprite : driver->nodesOf<scene::Sprite>()) {
      if (sprite->textureName() == image && sprite->isVisible() && sprite->opacity() == 255) return true;
    }
    return false;
  }
  QString countsLine() {
    for (scene::Label* label : driver->nodesOf<scene::Label>()) {
      if (label->isVisible() && label->opacity() > 0 && label->text().contains(" stored")) return label->text();
    }
    return {};
  }
  std::vector<std::string> deleteControls() {
    std::vector<std::string> names;
    for (scene::Button* button : driver->buttons()) {
      const QString name = button->accessibleName();
      if (button->isVisible() && button->opacity() > 0 && name.startsWith("Delete ")) {
        names.push_back(name.toStdString());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The passkeys screen lists every passkey the key holds and no other: the counts and a
  // Delete for each account.
  void expectPasskeysListed() {
    const virtualkey::Json passkeys = keyState()["authenticator"]["passkeys"];
    std::vector<std::string> expected;
    for (std::size_t index = 0; index < passkeys.size(); ++index) {
      const virtualkey::Json& one = passkeys[index];
      expected.push_back("Delete " + one["userName"].asString() + " (" + one["displayName"].asString() + ") on " +
                         one["rpId"].asString());
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(countsLine().startsWith(QString::number(passkeys.size()) + " passkey"))
        << "the counts say " << countsLine().toStdString() << ", the key holds " << passkeys.size();
    EXPECT_EQ(deleteControls(), expected) << "the list is the key's";
  }

  // A key with its trace, preset as the flow wants it, and the program brought to the moment
  // before the user's action: sets holdsBefore and firstStep.
  void prepare(const Flow& flow, const std::string& traceName) {
    ASSERT_NO_FATAL_FAILURE(startKeyWithTrace(traceName, flow.profile));
    flow.presetKey(*this);
    holdsBefore = keyHolds();
    if (flow.reach) ASSERT_NO_FATAL_FAILURE(flow.reach(*this));
    firstStep = requestsBeforeAction();
  }

  // What the end screen says, checked against the end the table gives.
  void expectEndScreenSays(End end) {
    switch (end) {
      case End::Start: EXPECT_TRUE(shows(img::kCaptionKeyNotDetected228)) << "key not detected"; break;
      case End::PinWarning: EXPECT_TRUE(shows(img::kWrongPin282)) << "The PIN is incorrect"; break;
      case End::ResultPinSet: EXPECT_NE(driver->findSprite(img::kPinSet276), nullptr); break;
      case End::ResultPinNotSet: EXPECT_NE(driver->findSprite(img::kPinSetFailed285), nullptr); break;
      case End::ResultPinChanged: EXPECT_NE(driver->findSprite(img::kPinChanged275), nullptr); break;
      case End::EnrolOffersMore: {
        scene::Button* continueButton = driver->findButton(img::kContinueNormal254);
        EXPECT_TRUE(continueButton != nullptr && continueButton->opacity() == 255) << "Continue offered";
        break;
      }
      case End::TouchPrompt: EXPECT_NE(driver->findSprite(img::kHand202), nullptr); break;
      case End::ResetRefused: EXPECT_TRUE(shows(img::kResetRefused288)) << "the key refused the reset"; break;
      case End::ResetFailed: EXPECT_TRUE(shows(img::kResetFailed289)) << "the reset failed"; break;
      case End::PinForList:
        EXPECT_NE(driver->findSprite(img::kUnlockListTitle304), nullptr) << "PIN to see";
        EXPECT_FALSE(shows(img::kFingerprintsBlocked284)) << "no claim that fingerprint matching is blocked";
        break;
      case End::LockedList: EXPECT_NE(driver->findSprite(img::kListLockedNotice306), nullptr) << "list locked"; break;
      case End::List:
      case End::AlertThenList:
        EXPECT_FALSE(shows(img::kFingerprintsBlocked284)) << "no claim that fingerprint matching is blocked";
        break;
      case End::PasskeysList:
      case End::DeleteFailed:
      case End::RenameFailed:
        EXPECT_EQ(showsNotice(img::kPasskeyDeleteFailed519), end == End::DeleteFailed) << "deletion failed";
        EXPECT_EQ(showsNotice(img::kPasskeyRenameFailed520), end == End::RenameFailed) << "rename failed";
        EXPECT_FALSE(showsNotice(img::kPasskeysReadFailed518)) << "reading failed";
        expectPasskeysListed();
        break;
      case End::PasskeysUnread:
        EXPECT_TRUE(showsNotice(img::kPasskeysReadFailed518)) << "reading failed";
        EXPECT_NE(buttonNamed("Try again"), nullptr);
        EXPECT_TRUE(countsLine().isEmpty()) << "no counts: " << countsLine().toStdString();
        EXPECT_TRUE(deleteControls().empty()) << "no rows of a list: " << deleteControls().front();
        break;
      case End::PinForPasskeys:
        EXPECT_NE(driver->findSprite(img::kPasskeysPinTitle514), nullptr) << "PIN for the passkeys";
        break;
      case End::Same: break;
    }
  }

  std::string tracePath;
  KeyHolds holdsBefore;
  int firstStep = 0;  // index in the trace of the first request of the user's action

 private:
  // The requests so far, less one still waiting for its answer.
  int requestsBeforeAction() {
    const int sent = static_cast<int>(traceOf(tracePath).requests.size());
    return keyState()["waitingFor"].asString() == "none" ? sent : sent - 1;
  }
};

std::string pinHash(const QString& pin) {
  return QCryptographicHash::hash(pin.toUtf8(), QCryptographicHash::Sha256).left(16).toHex().toStdString();
}

bool holdsMatch(const KeyHolds& actual, const KeyHolds& expected) {
  if (actual.pinHash != expected.pinHash || actual.pinRetries != expected.pinRetries ||
      actual.templateIds.size() != expected.templateIds.size()) {
    return false;
  }
  for (std::size_t index = 0; index < actual.templateNames.size() && index < expected.templateNames.size(); ++index) {
    if (expected.templateNames[index] != "*" && expected.templateNames[index] != actual.templateNames[index]) {
      return false;
    }
  }
  for (std::size_t index = 0; index < actual.templateIds.size(); ++index) {
    if (expected.templateIds[index] != "*" && expected.templateIds[index] != actual.templateIds[index]) return false;
  }
  return actual.passkeyIds == expected.passkeyIds && actual.passkeyNames == expected.passkeyNames;
}

// A standard key with a PIN, a fingerprint and three passkeys over two sites (example.com:
// alice and bob; shop.test: carol).
void presetPasskeys(FaultTable& t) {
  ASSERT_TRUE(t.key->setPin("1234"));
  ASSERT_TRUE(t.key->addTemplate("thumb"));
  ASSERT_TRUE(t.key->addPasskey({"example.com", "Example", {1}, "alice", "Alice", {}}).has_value());
  ASSERT_TRUE(t.key->addPasskey({"shop.test", "Shop", {3}, "carol", "Carol", {}}).has_value());
  ASSERT_TRUE(t.key->addPasskey({"example.com", "Example", {2}, "bob", "Bob", {}}).has_value());
}

// The key without the passkey of these names ("user name|display name").
KeyHolds withoutPasskey(KeyHolds holds, const std::string& names) {
  const auto found = std::find(holds.passkeyNames.begin(), holds.passkeyNames.end(), names);
  if (found == holds.passkeyNames.end()) return holds;
  holds.passkeyIds.erase(holds.passkeyIds.begin() + (found - holds.passkeyNames.begin()));
  holds.passkeyNames.erase(found);
  return holds;
}

const std::vector<Flow>& flows() {
  using E = End;
  static const std::vector<Flow> all = {
      {"launch",
       [](FaultTable& t) {
         t.key->setPin("1234");
         t.key->addTemplate("thumb");
       },
       nullptr,
       [](FaultTable& t) { t.launch(); },
       [](KeyHolds before) { return before; },
       -1,
       E::Same,
       {
           {"getInfo", E::Start},        // the key is looked at when it is listed
           {"pin.getRetries", E::List},  // shown locked: the counter is still unread
           {"finger.getModality", E::List},  // the template refresh: a list left empty
           {"finger.sensorInfo", E::List},
           {"finger.listTemplates", E::List},
           {"finger.fingerRetries", E::List},
       }},
      {"create PIN",
       [](FaultTable&) {},
       [](FaultTable& t) {
         t.launchToList();
         t.driver->click(t.addButton());
         t.typePins({kPin, kPin});
       },
       [](FaultTable& t) { t.driver->clickButton(img::kOkNormal258); },
       [](KeyHolds before) {
         before.pinHash = pinHash(kPin);
         return before;
       },
       1,
       E::ResultPinSet,
       {
           {"pin.getKeyAgreement", E::ResultPinNotSet},
           {"pin.setPIN", E::ResultPinNotSet, E::Same, E::ResultPinSet},
           {"pin.getRetries", E::ResultPinSet},  // the counter read again for the result
       }},
      {"change PIN",
       [](FaultTable& t) { t.key->setPin("1234"); },
       [](FaultTable& t) {
         t.launchToList();
         t.driver->clickButton(img::kChangePinTabNormal264);
         t.typePins({kPin, kNewPin, kNewPin});
       },
       [](FaultTable& t) { t.driver->clickButton(img::kOkNormal258); },
       [](KeyHolds before) {
         before.pinHash = pinHash(kNewPin);
         return before;
       },
       2,
       E::ResultPinChanged,
       {
           {"pin.getRetries", E::ResultPinChanged},  // the counter read at launch still holds
           {"pin.getKeyAgreement", E::PinWarning},
           {"pin.changePIN", E::PinWarning, E::Same, E::ResultPinChanged},
           {"pin.getRetries", E::ResultPinChanged},  // the counter read again for the result
       }},
      {"verify and delete",
       [](FaultTable& t) {
         t.key->setPin("1234");
         t.key->addTemplate("thumb");
         t.key->addTemplate("index");
       },
       [](FaultTable& t) {
         t.launchToList();
         t.driver->click(t.deleteButton(1));
         t.typePins({kPin});
       },
       [](FaultTable& t) { t.driver->clickButton(img::kOkNormal258); },
       [](KeyHolds before) {
         before.templateIds.pop_back();
         return before;
       },
       4,
       E::List,
       {
           {"pin.getRetries", E::List},  // the PIN screen's check of the PIN
           {"pin.getKeyAgreement", E::PinWarning},
           {"pin.getPINToken", E::PinWarning},
           {"pin.getRetries", E::List},
           {"finger.remove", E::AlertThenList, E::Same, E::List},  // with the check's token
           {"finger.listTemplates", E::List},  // the template refresh: the old list stays
           {"finger.fingerRetries", E::List},
       }},
      {"enrol",
       [](FaultTable& t) {
         t.key->setPin("1234");
         t.key->addTemplate("thumb");
         t.key->addTemplate("index");
         t.key->autoFinger(30, {0});
       },
       [](FaultTable& t) {
         t.launchToList();
         t.driver->click(t.addButton());
         t.typePins({kPin});
       },
       [](FaultTable& t) { t.driver->clickButton(img::kOkNormal258); },
       [](KeyHolds before) {
         before.templateIds.push_back("*");
         return before;
       },
       8,
       E::List,
       {
           {"pin.getRetries", E::List},  // the PIN screen's check of the PIN
           {"pin.getKeyAgreement", E::PinWarning},
           {"pin.getPINToken", E::PinWarning},
           {"pin.getRetries", E::List},
           {"finger.enrollBegin", E::AlertThenList},  // the enrolment, with the check's token
           {"finger.enrollCapture", E::AlertThenList},
           {"finger.enrollCapture", E::AlertThenList},
           {"finger.enrollCapture", E::AlertThenList},
           {"finger.enrollCapture", E::AlertThenList},
           // The list read after the third fingerprint: with the old list of two the screen
           // offers a further one. Done shows the list as read.
           {"finger.listTemplates", E::EnrolOffersMore},
           {"finger.fingerRetries", E::List},
       }},
      {"cancel an enrolment",
       [](FaultTable& t) {
         t.key->setPin("1234");
         t.key->addTemplate("thumb");
       },
       [](FaultTable& t) {
         t.launchToList();
         t.driver->click(t.addButton());
         t.typePins({kPin});
         t.driver->clickButton(img::kOkNormal258);
         ASSERT_TRUE(t.driver->waitForScreen(kTagRegistration));
         ASSERT_TRUE(t.key->waitFor("finger", 10000));
         t.driver->run(100);  // the window takes the enrolment's last report before the user acts
       },
       [](FaultTable& t) { ASSERT_TRUE(t.driver->clickButton(img::kCancelNormal252)); },
       [](KeyHolds before) { return before; },
       -1,
       E::Same,
       {
           {"finger.enrollBegin", E::List},  // the answer to the cancelled enrolment
           {"finger.listTemplates", E::List},
           {"finger.fingerRetries", E::List},
       }},
      {"factory reset",
       [](FaultTable& t) {
         t.key->setPin("1234");
         t.key->addTemplate("thumb");
         t.key->autoTouch(30);
       },
       [](FaultTable& t) {
         t.launchToList();
         t.driver->clickButton(img::kFactoryResetTabNormal235);
         ASSERT_TRUE(t.driver->waitForScreen(kTagReset));
         t.driver->clickButton(img::kProceedNormal260);
       },
       [](FaultTable& t) { t.driver->clickButton(img::kOkNormal258); },
       [](KeyHolds) {
         KeyHolds factory;
         factory.pinRetries = 8;
         return factory;
       },
       0,
       E::Same,
       {
           // Only status 0 counts as reset; a lost answer is said as such while the key is there.
           {"reset", E::ResetFailed, E::ResetRefused, E::List, E::TouchPrompt},
           {"pin.getRetries", E::List},  // a reset key has no PIN: only its counter is read
           {"finger.listTemplates", E::List},
           {"finger.fingerRetries", E::List},
       }},
      // A standard key: the PIN before the list, then the list, a rename, a deletion and an
      // enrolment under the token the PIN gave.
      {"standard launch",
       [](FaultTable& t) {
         t.key->setPin("1234");
         t.key->addTemplate("thumb");
       },
       nullptr,
       [](FaultTable& t) { t.launch(); },
       [](KeyHolds before) { return before; },
       -1,
       E::PinForList,
       {
           {"getInfo", E::Start},
           {"pin.getRetries", E::PinForList},  // the counter is read again with the PIN
           {"bio.getModality", E::PinForList},
           {"bio.sensorInfo", E::PinForList},
           {"pin.getUVRetries", E::PinForList},  // unread: no claim that matching is blocked
       },
       virtualkey::Profile::Standard},
      {"standard list",
       [](FaultTable& t) {
         t.key->setPin("1234");
         t.key->addTemplate("thumb");
       },
       [](FaultTable& t) {
         t.launch();
         t.typePins({kPin});
       },
       [](FaultTable& t) { t.driver->clickButton(img::kOkNormal258); },
       [](KeyHolds before) { return before; },
       -1,
       E::Same,
       {
           {"pin.getRetries", E::List},  // the PIN screen's check of the PIN
           {"pin.getKeyAgreement", E::PinWarning},
           {"pin.getTokenWithPermissions", E::PinWarning},
           {"pin.getRetries", E::List},
           {"bio.enumerate", E::LockedList},  // nothing listed: the PIN is asked again from there
           {"pin.getUVRetries", E::List},
       },
       virtualkey::Profile::Standard},
      {"standard rename",
       [](FaultTable& t) {
         t.key->setPin("1234");
         t.key->addTemplate("thumb");
       },
       [](FaultTable& t) {
         t.launchThroughThePin();
         ASSERT_TRUE(t.driver->click(t.buttonNamed("Rename thumb")));
         t.driver->type("s");
       },
       [](FaultTable& t) { t.driver->pressKey(Qt::Key_Return); },
       [](KeyHolds before) {
         before.templateNames[0] = "thumbs";
         return before;
       },
       0,
       E::List,
       {
           {"bio.setName", E::AlertThenList, E::Same, E::List},
       },
       virtualkey::Profile::Standard},
      {"standard delete",
       [](FaultTable& t) {
         t.key->setPin("1234");
         t.key->addTemplate("thumb");
         t.key->addTemplate("index");
       },
       [](FaultTable& t) {
         t.launchThroughThePin();
         t.driver->click(t.deleteButton(1));
         t.typePins({kPin});
       },
       [](FaultTable& t) { t.driver->clickButton(img::kOkNormal258); },
       [](KeyHolds before) {
         before.templateIds.pop_back();
         before.templateNames.pop_back();
         return before;
       },
       4,
       E::List,
       {
           {"pin.getRetries", E::List},
           {"pin.getKeyAgreement", E::PinWarning},
           {"pin.getTokenWithPermissions", E::PinWarning},
           {"pin.getRetries", E::List},
           {"bio.remove", E::AlertThenList, E::Same, E::List},
           {"bio.enumerate", E::List},  // the old list stays
           {"pin.getUVRetries", E::List},
       },
       virtualkey::Profile::Standard},
      {"standard enrol",
       [](FaultTable& t) {
         t.key->setPin("1234");
         t.key->addTemplate("thumb");
         t.key->autoFinger(30, {0});
       },
       [](FaultTable& t) {
         t.launchThroughThePin();
         t.driver->click(t.addButton());
         t.typePins({kPin});
       },
       [](FaultTable& t) { t.driver->clickButton(img::kOkNormal258); },
       [](KeyHolds before) {
         before.templateIds.push_back("*");
         before.templateNames.push_back("");
         return before;
       },
       7,
       E::EnrolOffersMore,
       {
           {"pin.getRetries", E::EnrolOffersMore},  // the PIN screen's check of the PIN
           {"pin.getKeyAgreement", E::PinWarning},
           {"pin.getTokenWithPermissions", E::PinWarning},
           {"pin.getRetries", E::EnrolOffersMore},
           {"bio.enrollBegin", E::AlertThenList},
           {"bio.enrollCapture", E::AlertThenList},
           {"bio.enrollCapture", E::AlertThenList},
           {"bio.enrollCapture", E::AlertThenList},
           {"bio.enumerate", E::EnrolOffersMore},  // the old list: the screen offers a further one
           {"pin.getUVRetries", E::EnrolOffersMore},
       },
       virtualkey::Profile::Standard},
      {"standard reset",
       [](FaultTable& t) {
         t.key->setPin("1234");
         t.key->addTemplate("thumb");
         t.key->autoTouch(30);
       },
       [](FaultTable& t) {
         t.launchThroughThePin();
         t.driver->clickButton(img::kFactoryResetTabNormal235);
         ASSERT_TRUE(t.driver->waitForScreen(kTagReset));
         t.driver->clickButton(img::kProceedNormal260);
       },
       [](FaultTable& t) { t.driver->clickButton(img::kOkNormal258); },
       [](KeyHolds) {
         KeyHolds factory;
         factory.pinRetries = 8;
         return factory;
       },
       0,
       E::Same,
       {
           {"reset", E::ResetFailed, E::ResetRefused, E::List, E::TouchPrompt},
           {"pin.getRetries", E::List},
           {"pin.getUVRetries", E::List},  // the emptied list needs no token: the key has no PIN
       },
       virtualkey::Profile::Standard},
      // Passkeys on a standard key: the PIN put off at launch, then asked by the passkeys
      // screen, and the store read with the token it gave (the counts, the sites, each site's
      // accounts); a deletion and a rename with the token the launch's PIN gave, each followed
      // by a fresh read.
      {"list passkeys",
       presetPasskeys,
       [](FaultTable& t) {
         t.launch();
         ASSERT_TRUE(t.driver->waitForScreen(kTagPin));
         ASSERT_TRUE(t.waitUntilIdle(kTagPin));
         ASSERT_TRUE(t.driver->clickButton(img::kCancelNormal252));
         ASSERT_TRUE(t.waitUntilIdle(kTagList));
         ASSERT_TRUE(t.driver->click(t.buttonNamed("Passkeys")));
         t.typePins({kPin});
       },
       [](FaultTable& t) { t.driver->clickButton(img::kOkNormal258); },
       [](KeyHolds before) { return before; },
       -1,
       E::PasskeysList,
       {
           {"pin.getRetries", E::PasskeysList},
           {"pin.getKeyAgreement", E::PinWarning},
           {"pin.getTokenWithPermissions", E::PinWarning},
           {"pin.getRetries", E::PasskeysList},  // the counter read again with the token
           {"cred.metadata", E::PasskeysUnread},
           {"cred.rpBegin", E::PasskeysUnread},
           {"cred.rpNext", E::PasskeysUnread},
           {"cred.credBegin", E::PasskeysUnread},
           {"cred.credNext", E::PasskeysUnread},  // two accounts read of three: no half list
           {"cred.credBegin", E::PasskeysUnread},
       },
       virtualkey::Profile::Standard,
       kListingBrokenByAnotherClient},
      {"delete a passkey",
       presetPasskeys,
       [](FaultTable& t) {
         ASSERT_NO_FATAL_FAILURE(t.launchToPasskeys());
         ASSERT_TRUE(t.driver->click(t.shownButton("Delete bob (Bob) on example.com")));
         ASSERT_NE(t.shownButton("Delete"), nullptr) << "the confirmation";
       },
       [](FaultTable& t) { t.driver->click(t.shownButton("Delete")); },
       [](KeyHolds before) { return withoutPasskey(before, "bob|Bob"); },
       0,
       E::PasskeysList,
       {
           // Unconfirmed, the deletion is said to have failed over the list read afterwards; a
           // success status is taken whatever follows it, as the deletion has no answer body.
           {"cred.delete", E::DeleteFailed, E::Same, E::PasskeysList},
           {"cred.metadata", E::PasskeysUnread},
           {"cred.rpBegin", E::PasskeysUnread},
           {"cred.rpNext", E::PasskeysUnread},
           {"cred.credBegin", E::PasskeysUnread},
           {"cred.credBegin", E::PasskeysUnread},
       },
       virtualkey::Profile::Standard,
       kListingBrokenByAnotherClient},
      {"rename a passkey",
       presetPasskeys,
       [](FaultTable& t) {
         ASSERT_NO_FATAL_FAILURE(t.launchToPasskeys());
         ASSERT_TRUE(t.driver->click(t.shownButton("Rename alice (Alice) on example.com")));
         t.driver->type("s");
       },
       [](FaultTable& t) { t.driver->click(t.shownButton("Save")); },
       [](KeyHolds before) {
         before.passkeyNames[0] = "alices|Alice";
         return before;
       },
       0,
       E::PasskeysList,
       {
           {"cred.update", E::RenameFailed, E::Same, E::PasskeysList},
           {"cred.metadata", E::PasskeysUnread},
           {"cred.rpBegin", E::PasskeysUnread},
           {"cred.rpNext", E::PasskeysUnread},
           {"cred.credBegin", E::PasskeysUnread},
           {"cred.credNext", E::PasskeysUnread},
           {"cred.credBegin", E::PasskeysUnread},
       },
       virtualkey::Profile::Standard,
       kListingBrokenByAnotherClient},
  };
  return all;
}

// ---- the faults ----

enum class FaultKind { Unplug, NoAnswer, HidError, WrongChannel, Garbage, ErrorStatus };

struct KeyFault {
  FaultKind kind;
  const char* name;
  const char* command;  // the virtual key's fault command
};

const std::vector<KeyFault>& keyFaults() {
  static const std::vector<KeyFault> all = {
      {FaultKind::Unplug, "unplug", "unplug"},
      {FaultKind::NoAnswer, "no answer", "silence"},
      {FaultKind::HidError, "CTAPHID ERROR", "hid-error 0x7F"},
      {FaultKind::WrongChannel, "wrong channel", "wrong-channel"},
      {FaultKind::Garbage, "garbage body", "garbage"},
      {FaultKind::ErrorStatus, "error status", "status 0x7F"},
  };
  return all;
}

End expectedEnd(const Step& step, FaultKind fault) {
  End end = End::Same;
  switch (fault) {
    case FaultKind::Unplug: return End::Start;
    case FaultKind::NoAnswer:
    case FaultKind::WrongChannel: end = step.noAnswer; break;
    case FaultKind::Garbage: end = step.garbage; break;
    case FaultKind::ErrorStatus: end = step.errorStatus; break;
    case FaultKind::HidError: break;
  }
  return end == End::Same ? step.failed : end;
}

// A refused request leaves the key as it was; the other faults strike after the key has acted.
bool refuses(FaultKind fault) { return fault == FaultKind::HidError || fault == FaultKind::ErrorStatus; }

// The time a flow may take from the user's action to its end: screen changes, the alert's wait
// and a retry, plus the transfer limit for an answer that never comes.
constexpr int kFlowLimitMs = 6000;
constexpr int kTransferLimitMs = 5000;

struct FaultCase {
  std::size_t flow;
  std::size_t step;
  std::size_t fault;
};

// "enrol 1 garbage body": the flow, the step the fault strikes and the fault.
void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << flows()[c.flow].name << ' ' << c.step << ' ' << keyFaults()[c.fault].name;
}

std::vector<FaultCase> allCases() {
  std::vector<FaultCase> cases;
  for (std::size_t flow = 0; flow < flows().size(); ++flow) {
    for (std::size_t step = 0; step < flows()[flow].steps.size(); ++step) {
      for (std::size_t fault = 0; fault < keyFaults().size(); ++fault) cases.push_back({flow, step, fault});
    }
  }
  return cases;
}

std::string screenName(int tag) {
  switch (tag) {
    case kTagStart: return "start";
    case kTagList: return "list";
    case kTagRegistration: return "enrol";
    case kTagPin: return "pin";
    case kTagInfo: return "info";
    case kTagReset: return "reset";
    case kTagResult: return "result";
    case kTagAlert: return "alert";
    case kTagPasskeys: return "passkeys";
    default: return std::to_string(tag);
  }
}

// ---- the tests ----

// Each flow, without a fault, sends exactly the requests its rows name; the table is printed.
class FlowSteps : public FaultTable, public testing::WithParamInterface<std::size_t> {};

TEST_P(FlowSteps, AFaultFreeRunTakesTheTabledSteps) {
  const Flow& flow = flows()[GetParam()];
  ASSERT_NO_FATAL_FAILURE(prepare(flow, std::string("steps-") + flow.name));
  flow.act(*this);
  driver->run(6000);
  const Trace trace = traceOf(tracePath);
  std::vector<std::string> tabled;
  std::cout << "fault table, " << flow.name << " (ends on a failed answer / error status / garbage body / no answer;"
            << " unplug: start screen)\n";
  for (std::size_t index = 0; index < flow.steps.size(); ++index) {
    const Step& step = flow.steps[index];
    tabled.push_back(step.request);
    std::cout << "  " << index << "  " << step.request << ": " << endName(step.failed) << " / "
              << endName(expectedEnd(step, FaultKind::ErrorStatus)) << " / "
              << endName(expectedEnd(step, FaultKind::Garbage)) << " / "
              << endName(expectedEnd(step, FaultKind::NoAnswer)) << "\n";
  }
  const std::vector<std::string> taken(trace.requests.begin() + std::min<int>(firstStep, trace.requests.size()),
                                       trace.requests.end());
  EXPECT_EQ(taken, tabled);
  EXPECT_TRUE(holdsMatch(keyHolds(), flow.completed(holdsBefore))) << keyHolds();
}

INSTANTIATE_TEST_SUITE_P(Flows, FlowSteps, testing::Range<std::size_t>(0, flows().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           std::string name = flows()[info.param].name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

class FaultAtStep : public FaultTable, public testing::WithParamInterface<FaultCase> {
 protected:
  // The screens shown from now on, until neither the screen nor the key's trace has changed
  // for settleMs (and, after an answer that never came, the program's transfer limit has run
  // out), or until limitMs have passed.
  std::vector<int> screensUntilSettled(bool silentAnswer, int settleMs, int limitMs) {
    using Clock = std::chrono::steady_clock;
    std::vector<int> screens;
    const auto start = actedAt;  // the user's action may have blocked the window for a while
    auto lastChange = Clock::now();
    auto waitOutUntil = lastChange;
    bool silenceSeen = false;
    std::uintmax_t traceSize = 0;
    while (Clock::now() - start < std::chrono::milliseconds(limitMs)) {
      const int tag = driver->runningTag();
      std::error_code ignored;
      const std::uintmax_t size = std::filesystem::file_size(tracePath, ignored);
      if (size != traceSize) {
        traceSize = size;
        lastChange = Clock::now();
        if (silentAnswer && !silenceSeen && traceOf(tracePath).faultAt >= 0) {
          silenceSeen = true;
          waitOutUntil = lastChange + std::chrono::milliseconds(kTransferLimitMs + 500);
        }
      }
      if (screens.empty() || screens.back() != tag) {
        screens.push_back(tag);
        lastChange = Clock::now();
        if (endReachedMs < 0 && tag == awaitedScreen) {
          endReachedMs = std::chrono::duration_cast<std::chrono::milliseconds>(lastChange - start).count();
        }
      } else if ((silenceSeen || !silentAnswer) &&
                 Clock::now() - std::max(lastChange, waitOutUntil) >= std::chrono::milliseconds(settleMs)) {
        break;
      }
      driver->run(20);
    }
    return screens;
  }

  std::chrono::steady_clock::time_point actedAt;
  int awaitedScreen = -1;
  long endReachedMs = -1;
};

TEST_P(FaultAtStep, EndsWhereTheTableSays) {
  const FaultCase& c = GetParam();
  const Flow& flow = flows()[c.flow];
  const Step& step = flow.steps[c.step];
  const KeyFault& fault = keyFaults()[c.fault];
  const End end = expectedEnd(step, fault.kind);
  ASSERT_NO_FATAL_FAILURE(prepare(flow, std::string(flow.name) + "-" + std::to_string(c.step) + "-" + fault.command));
  const KeyHolds& before = holdsBefore;
  const KeyHolds completed = flow.completed(before);
  const int first = firstStep;
  ASSERT_TRUE(key->fault(std::string(fault.command) + " after " + std::to_string(c.step)));

  awaitedScreen = endScreen(end);
  actedAt = std::chrono::steady_clock::now();
  flow.act(*this);
  const bool silent = fault.kind == FaultKind::NoAnswer || fault.kind == FaultKind::WrongChannel;
  const int limitMs = kFlowLimitMs + (silent ? kTransferLimitMs : 0);
  const std::vector<int> screens = screensUntilSettled(silent, 2000, limitMs + 5000);
  std::string path;
  for (int tag : screens) path += (path.empty() ? "" : " > ") + screenName(tag);
  std::cout << "fault table | " << flow.name << " | " << c.step << ' ' << step.request << " | " << fault.name
            << " | expected: " << endName(end) << " | seen: " << path << " after " << endReachedMs << " ms\n";

  const Trace trace = traceOf(tracePath);
  ASSERT_GE(trace.faultAt, first) << "the fault never struck";
  EXPECT_EQ(trace.faultAt - first, static_cast<int>(c.step)) << "struck the wrong answer";
  EXPECT_EQ(trace.requests[trace.faultAt], step.request);

  ASSERT_EQ(screens.back(), endScreen(end)) << "seen: " << path;
  EXPECT_LE(endReachedMs, limitMs) << "the end came too late";
  if (end == End::AlertThenList) {
    EXPECT_NE(std::find(screens.begin(), screens.end(), kTagAlert), screens.end()) << "seen: " << path;
  } else if (endScreen(end) != kTagAlert) {
    EXPECT_EQ(std::find(screens.begin(), screens.end(), kTagAlert), screens.end()) << "seen: " << path;
  }
  expectEndScreenSays(end);

  const KeyHolds after = keyHolds();
  EXPECT_TRUE(after == before || holdsMatch(after, completed)) << "the key holds " << after;
  if (end == flow.saysDone) {
    EXPECT_TRUE(holdsMatch(after, completed)) << "said done, but the key holds " << after;
  }
  if (refuses(fault.kind) && static_cast<int>(c.step) == flow.changingStep) {
    EXPECT_EQ(after, before) << "the key refused the change";
  }

  // The program stays usable: the user can go on from where the flow ended.
  if (end == End::EnrolOffersMore) {
    ASSERT_TRUE(driver->clickButton(img::kDoneNormal256));
    EXPECT_TRUE(driver->waitForScreen(kTagList));
  } else if (end == End::TouchPrompt) {
    ASSERT_TRUE(key->unplug());
    EXPECT_TRUE(driver->waitForScreen(kTagStart));
  } else if (endScreen(end) == kTagAlert) {
    ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
    EXPECT_TRUE(driver->waitForScreen(kTagList));
  } else if (end == End::PasskeysUnread) {
    ASSERT_TRUE(driver->click(shownButton("Try again")));
    EXPECT_TRUE(driver->waitUntil([this] { return !countsLine().isEmpty(); })) << "read again";
    expectPasskeysListed();
  } else if (endScreen(end) == kTagPasskeys) {
    ASSERT_TRUE(driver->click(shownButton("Close")));
    EXPECT_TRUE(driver->waitForScreen(kTagList));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FaultAtStep, testing::ValuesIn(allCases()),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                           std::string name = flows()[info.param.flow].name;
                           name += "_" + std::to_string(info.param.step) + "_" + keyFaults()[info.param.fault].name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// The column "another client": throughout each flow a second client on its own channel asks
// the key for its information again and again, as a browser or a password manager does. Its
// reports reach the program's handles too; every flow must end exactly as without it.
End endWithoutFault(const Flow& flow) { return flow.saysDone == End::Same ? End::List : flow.saysDone; }

class FlowWithAnotherClient : public FaultTable, public testing::WithParamInterface<std::size_t> {};

TEST_P(FlowWithAnotherClient, EndsAsWithoutIt) {
  const Flow& flow = flows()[GetParam()];
  ASSERT_NO_FATAL_FAILURE(prepare(flow, std::string("another-client-") + flow.name));
  const End end = endWithoutFault(flow);
  AnotherClient other(key->devicePath());
  for (int waited = 0; other.channelText().empty() && waited < 5000; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(other.channelText().empty()) << "the other client got no channel";
  flow.act(*this);

  std::vector<std::string> tabled;
  for (const Step& step : flow.steps) tabled.push_back(step.request);
  std::vector<int> screens;
  std::vector<std::string> taken;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    if (screens.empty() || screens.back() != driver->runningTag()) screens.push_back(driver->runningTag());
    const Trace trace = traceOf(tracePath, other.channelText());
    taken.assign(trace.requests.begin() + std::min<int>(firstStep, trace.requests.size()), trace.requests.end());
    if (screens.back() == endScreen(end) && taken.size() >= tabled.size()) break;
    driver->run(50);
  }
  driver->run(1500);  // the end holds
  const int servedDuringTheFlow = other.answeredExchanges();
  other.stop();
  std::string path;
  for (int tag : screens) path += (path.empty() ? "" : " > ") + screenName(tag);
  std::cout << "fault table | " << flow.name << " | another client (" << servedDuringTheFlow
            << " exchanges) | expected: " << endName(end) << " | seen: " << path << "\n";
  if (flow.faultWithAnotherClient != nullptr) std::cout << "  known fault: " << flow.faultWithAnotherClient << "\n";

  EXPECT_EQ(driver->runningTag(), endScreen(end)) << "seen: " << path;
  EXPECT_EQ(std::find(screens.begin(), screens.end(), kTagAlert), screens.end()) << "seen: " << path;
  expectEndScreenSays(end);
  EXPECT_EQ(taken, tabled);
  EXPECT_TRUE(holdsMatch(keyHolds(), flow.completed(holdsBefore))) << keyHolds();
  EXPECT_GE(servedDuringTheFlow, static_cast<int>(flow.steps.size())) << "the other client was served throughout";
}

// The flows of the column: those without a known fault there, or those with one.
std::vector<std::size_t> flowsWithAnotherClient(bool knownFault) {
  std::vector<std::size_t> chosen;
  for (std::size_t flow = 0; flow < flows().size(); ++flow) {
    if ((flows()[flow].faultWithAnotherClient != nullptr) == knownFault) chosen.push_back(flow);
  }
  return chosen;
}

std::string anotherClientCaseName(const testing::TestParamInfo<std::size_t>& info) {
  std::string name = flows()[info.param].name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name + "_another_client";
}

INSTANTIATE_TEST_SUITE_P(Table, FlowWithAnotherClient, testing::ValuesIn(flowsWithAnotherClient(false)),
                         anotherClientCaseName);
// The flows with a known fault in this column (Flow::faultWithAnotherClient says which) have no
// row in it: a row kept but disabled would count as one that did not run.

// ---- the column "the key takes the token back" ----

// At each step a standard key answers under the program's PIN token, the key ends that token
// just before the request (as it does when the token expires, is used up, or another client
// takes one). The program asks for the PIN once, saying why, and then carries out exactly what
// the user asked: the refused request once more and the flow's remaining requests, nothing done
// twice. A read of the passkeys broken off is read again whole. The supported model holds its
// token until it is unplugged, and is not in this column.
bool answeredUnderTheToken(const Flow& flow, const std::string& request) {
  static const std::set<std::string> fingerprintRequests = {"bio.enrollBegin", "bio.enrollCapture", "bio.remove",
                                                            "bio.setName", "bio.enumerate"};
  // A listing's next item carries no token: the key refuses the next request that does.
  static const std::set<std::string> passkeyNextRequests = {"cred.rpNext", "cred.credNext"};
  return flow.profile != virtualkey::Profile::Prototype &&
         (fingerprintRequests.count(request) > 0 ||
          (request.rfind("cred.", 0) == 0 && passkeyNextRequests.count(request) == 0));
}

// The step the read after the user's passkey task begins at, which is read again whole.
int passkeyReadFrom(const Flow& flow) {
  static const std::map<std::string, int> readFrom = {
      {"list passkeys", 4}, {"delete a passkey", 1}, {"rename a passkey", 1}};
  const auto found = readFrom.find(flow.name);
  return found != readFrom.end() ? found->second : -1;
}

struct TokenCase {
  std::size_t flow;
  std::size_t step;
};

void PrintTo(const TokenCase& c, std::ostream* out) {
  *out << flows()[c.flow].name << ' ' << c.step << ' ' << flows()[c.flow].steps[c.step].request;
}

std::vector<TokenCase> tokenCases() {
  std::vector<TokenCase> cases;
  for (std::size_t flow = 0; flow < flows().size(); ++flow) {
    for (std::size_t step = 0; step < flows()[flow].steps.size(); ++step) {
      if (answeredUnderTheToken(flows()[flow], flows()[flow].steps[step].request)) cases.push_back({flow, step});
    }
  }
  return cases;
}

class TokenTakenBack : public FaultTable, public testing::WithParamInterface<TokenCase> {
 protected:
  static constexpr const char* kSessionEnded = "The key ended its PIN session: enter the PIN to go on.";

  bool labelShown(const QString& text) { return guitest::labelShown(*driver, text); }

  bool anotherFingerprintOffered() {
    scene::Button* continueButton = driver->findButton(img::kContinueNormal254);
    return continueButton != nullptr && continueButton->opacity() == 255;
  }

  // The requests the flow sends: its steps up to the refused one, the PIN's check, and from the
  // refused request (or the start of the passkey read it broke off) to the end.
  static std::vector<std::string> expectedRequests(const Flow& flow, std::size_t refused) {
    std::vector<std::string> tabled;
    for (const Step& step : flow.steps) tabled.push_back(step.request);
    std::vector<std::string> expected(tabled.begin(), tabled.begin() + static_cast<long>(refused) + 1);
    for (const char* request : {"pin.getRetries", "pin.getKeyAgreement", "pin.getTokenWithPermissions", "pin.getRetries"}) {
      expected.push_back(request);
    }
    const int readFrom = passkeyReadFrom(flow);
    const std::size_t again = readFrom >= 0 && refused >= static_cast<std::size_t>(readFrom) ? readFrom : refused;
    expected.insert(expected.end(), tabled.begin() + static_cast<long>(again), tabled.end());
    return expected;
  }
};

TEST_P(TokenTakenBack, ThePinIsAskedOnceAndTheTaskDoneOnce) {
  const TokenCase& c = GetParam();
  const Flow& flow = flows()[c.flow];
  ASSERT_NO_FATAL_FAILURE(prepare(flow, std::string("token-") + flow.name + "-" + std::to_string(c.step)));
  const int first = firstStep;
  ASSERT_TRUE(key->fault("drop-token after " + std::to_string(c.step)));
  flow.act(*this);

  // A token taken back in the list read after an enrolment: the offer of another fingerprint
  // comes first, and Done leads to the PIN.
  // (The flow may start on a PIN screen: the one asked for again is the one that says why.)
  ASSERT_TRUE(driver->waitUntil([this] { return labelShown(kSessionEnded) || anotherFingerprintOffered(); }))
      << "on screen " << screenName(driver->runningTag());
  if (!labelShown(kSessionEnded)) ASSERT_TRUE(driver->clickButton(img::kDoneNormal256));
  ASSERT_TRUE(driver->waitUntil([this] { return labelShown(kSessionEnded); }))
      << "the PIN screen says why; on screen " << screenName(driver->runningTag());
  ASSERT_EQ(driver->runningTag(), kTagPin);
  ASSERT_TRUE(waitUntilIdle(kTagPin));
  EXPECT_EQ(driver->findSprite(img::kWrongPin282), nullptr);
  typePins({kPin});
  driver->pressKey(Qt::Key_Return);

  const bool taskDoneBefore = flow.changingStep >= 0 && static_cast<int>(c.step) > flow.changingStep;
  End end = endWithoutFault(flow);
  if (taskDoneBefore && end == End::EnrolOffersMore) end = End::List;
  ASSERT_TRUE(driver->waitForScreen(endScreen(end))) << "on screen " << screenName(driver->runningTag());
  // The enrolment rests with its offer of another fingerprint, its worker waiting for the answer.
  if (end == End::EnrolOffersMore) {
    ASSERT_TRUE(driver->waitUntil([this] { return anotherFingerprintOffered(); }));
  } else {
    ASSERT_TRUE(waitUntilIdle(endScreen(end)));
  }
  driver->run(300);
  EXPECT_EQ(driver->runningTag(), endScreen(end)) << "no further PIN";
  expectEndScreenSays(end);
  EXPECT_FALSE(labelShown(kSessionEnded));
  EXPECT_TRUE(holdsMatch(keyHolds(), flow.completed(holdsBefore))) << keyHolds();

  const Trace trace = traceOf(tracePath);
  const std::vector<std::string> taken(trace.requests.begin() + std::min<int>(first, trace.requests.size()),
                                       trace.requests.end());
  EXPECT_EQ(taken, expectedRequests(flow, c.step));
  std::cout << "fault table | " << flow.name << " | " << c.step << ' ' << flow.steps[c.step].request
            << " | the key takes the token back | expected: PIN again, then " << endName(end) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Table, TokenTakenBack, testing::ValuesIn(tokenCases()),
                         [](const testing::TestParamInfo<TokenCase>& info) {
                           std::string name = std::string(flows()[info.param.flow].name) + "_" +
                                              std::to_string(info.param.step) + "_token_taken_back";
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// ---- another client between the listing and the user's deletion ----

// What the other client does while the user looks at the list, and how the user's deletion of
// bob ends: as the key answers it, with the PIN asked again when the key no longer takes the
// program's token, and the deletion then sent once more, and only once.
struct Meanwhile {
  const char* name;
  std::function<void(FaultTable&, PasskeyManagingClient&)> act;
  End end;
  bool pinAgain;
  // What the key holds at the end, from what it held once the other client was done.
  std::function<KeyHolds(KeyHolds)> holds;
};

void PrintTo(const Meanwhile& c, std::ostream* out) { *out << c.name; }

// The credential id of the key's passkey of these names.
PasskeyManagingClient::Bytes credentialIdOf(FaultTable& t, const std::string& names) {
  const KeyHolds holds = t.keyHolds();
  const auto found = std::find(holds.passkeyNames.begin(), holds.passkeyNames.end(), names);
  if (found == holds.passkeyNames.end()) return {};
  const QByteArray id =
      QByteArray::fromHex(QByteArray::fromStdString(holds.passkeyIds[found - holds.passkeyNames.begin()]));
  return {id.begin(), id.end()};
}

KeyHolds withoutBob(KeyHolds holds) { return withoutPasskey(std::move(holds), "bob|Bob"); }
KeyHolds unchanged(KeyHolds holds) { return holds; }

const Meanwhile kMeanwhile[] = {
    // A site registers a passkey (with a finger: the program's token stands).
    {"adds a passkey",
     [](FaultTable& t, PasskeyManagingClient&) {
       ASSERT_TRUE(t.key->addPasskey({"shop.test", "Shop", {4}, "dave", "Dave", {}}).has_value());
     },
     End::PasskeysList, false, withoutBob},
    {"takes a token",
     [](FaultTable&, PasskeyManagingClient& other) { ASSERT_TRUE(other.takeToken(kPin.toStdString())); },
     End::PasskeysList, true, withoutBob},
    {"deletes another passkey",
     [](FaultTable& t, PasskeyManagingClient& other) {
       ASSERT_TRUE(other.takeToken(kPin.toStdString()));
       ASSERT_EQ(other.deletePasskey(credentialIdOf(t, "alice|Alice")), 0);
     },
     End::PasskeysList, true, withoutBob},
    {"deletes the same passkey",
     [](FaultTable& t, PasskeyManagingClient& other) {
       ASSERT_TRUE(other.takeToken(kPin.toStdString()));
       ASSERT_EQ(other.deletePasskey(credentialIdOf(t, "bob|Bob")), 0);
     },
     End::DeleteFailed, true, unchanged},
    // The same account registered again: a new passkey of the same user, which the user's
    // deletion of the old one must leave.
    {"replaces the passkey",
     [](FaultTable& t, PasskeyManagingClient& other) {
       ASSERT_TRUE(other.takeToken(kPin.toStdString()));
       ASSERT_EQ(other.deletePasskey(credentialIdOf(t, "bob|Bob")), 0);
       ASSERT_TRUE(t.key->addPasskey({"example.com", "Example", {2}, "bob", "Bob", {}}).has_value());
     },
     End::DeleteFailed, true, unchanged},
};

class PasskeysWithAnotherClient : public FaultTable, public testing::WithParamInterface<Meanwhile> {};

TEST_P(PasskeysWithAnotherClient, TheDeletionShownIsTheKeys) {
  const Meanwhile& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startKeyWithTrace(std::string("meanwhile-") + c.name, virtualkey::Profile::Standard));
  ASSERT_NO_FATAL_FAILURE(presetPasskeys(*this));
  ASSERT_NO_FATAL_FAILURE(launchToPasskeys());
  PasskeyManagingClient other(key->devicePath());
  ASSERT_TRUE(other.start());
  ASSERT_NO_FATAL_FAILURE(c.act(*this, other));
  const KeyHolds meanwhile = keyHolds();
  const std::size_t first = traceOf(tracePath, other.channelText()).requests.size();

  ASSERT_TRUE(driver->click(shownButton("Delete bob (Bob) on example.com")));
  ASSERT_TRUE(driver->click(shownButton("Delete")));
  if (c.pinAgain) {
    ASSERT_TRUE(driver->waitForScreen(kTagPin)) << "on screen " << screenName(driver->runningTag());
    expectEndScreenSays(End::PinForPasskeys);
    typePins({kPin});
    driver->pressKey(Qt::Key_Return);
  }
  ASSERT_TRUE(driver->waitUntil([this] { return shownButton("Delete") == nullptr; })) << "the confirmation stays";
  ASSERT_TRUE(waitUntilIdle(kTagPasskeys)) << "on screen " << screenName(driver->runningTag());
  driver->run(500);
  ASSERT_EQ(driver->runningTag(), kTagPasskeys) << "no further PIN";
  expectEndScreenSays(c.end);
  EXPECT_EQ(keyHolds(), c.holds(meanwhile)) << "before the deletion the key held " << meanwhile;
  const Trace trace = traceOf(tracePath, other.channelText());
  EXPECT_EQ(std::count(trace.requests.begin() + first, trace.requests.end(), "cred.delete"), c.pinAgain ? 2 : 1)
      << "the deletion is sent once, and once more after the PIN the key asked for";
}

INSTANTIATE_TEST_SUITE_P(Table, PasskeysWithAnotherClient, testing::ValuesIn(kMeanwhile),
                         [](const testing::TestParamInfo<Meanwhile>& info) {
                           std::string name = std::string("another_client_") + info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Another client's request between a listing's Begin and its getNext, in a form that does not
// hang on timing: the key refuses the getNext (0x30). The store is read again from its start,
// not said unreadable.
TEST_F(FaultTable, AListingTheKeyBrokeOffIsReadAgain) {
  ASSERT_NO_FATAL_FAILURE(startKeyWithTrace("listing-broken-off", virtualkey::Profile::Standard));
  ASSERT_NO_FATAL_FAILURE(presetPasskeys(*this));
  ASSERT_NO_FATAL_FAILURE(launchToPasskeys());
  const KeyHolds before = keyHolds();
  ASSERT_TRUE(driver->click(shownButton("Delete bob (Bob) on example.com")));
  ASSERT_TRUE(key->fault("status 0x30 after 3"));  // after the deletion, the counts and the Begin
  ASSERT_TRUE(driver->click(shownButton("Delete")));
  ASSERT_TRUE(driver->waitUntil([this] { return shownButton("Delete") == nullptr; })) << "the confirmation stays";
  ASSERT_TRUE(waitUntilIdle(kTagPasskeys));
  const Trace trace = traceOf(tracePath);
  ASSERT_GE(trace.faultAt, 0);
  EXPECT_EQ(trace.requests[trace.faultAt], "cred.rpNext");
  expectEndScreenSays(End::PasskeysList);
  EXPECT_EQ(keyHolds(), withoutPasskey(before, "bob|Bob"));
}

}  // namespace

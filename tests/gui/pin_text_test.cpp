// The PIN a typed text becomes on the key (UTF-8 in normalisation form C, four code points to
// 63 bytes), and presses queued while a screen's work runs, which must start nothing more.
#include <QApplication>
#include <QCryptographicHash>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTemporaryDir>

#include <map>
#include <string>
#include <vector>

#include "guitest.h"
#include "imageids.h"

namespace {

using guitest::pinBoxes;
using guitest::typeInto;

// What the key keeps of a PIN it was sent: the first 16 bytes of SHA-256 of its bytes, in hex.
std::string pinHash(const QByteArray& sent) {
  return QCryptographicHash::hash(sent, QCryptographicHash::Sha256).left(16).toHex().toStdString();
}

// A request as the key's trace names it: the HID command, and for CBOR requests the CTAP
// command and its sub-command.
std::string requestName(const virtualkey::Json& line) {
  const std::string hid = line["hid"].asString();
  if (hid != "CBOR") return hid;
  const std::string command = line["name"].asString();
  const virtualkey::Json& params = line["cbor"];
  const long sub = params["2"].isNull() ? -1 : params["2"].asInt();
  if (command == "clientPIN") {
    static const std::map<long, const char*> names = {
        {2, "getKeyAgreement"}, {3, "setPIN"}, {4, "changePIN"}, {5, "getPINToken"}};
    return "pin." + std::string(names.count(sub) != 0 ? names.at(sub) : "other");
  }
  if (command == "fingerprintManagement") {
    if (params.has("6")) return "finger.getModality";
    static const std::map<long, const char*> names = {{1, "enrollBegin"}, {6, "remove"}, {0xF0, "listTemplates"}};
    return "finger." + std::string(names.count(sub) != 0 ? names.at(sub) : "other");
  }
  return command;
}

class PinScreenTest : public GuiTest {
 protected:
  // A key with this PIN (none when empty) and fingerprints, traced, and the program on its list.
  void startOnList(const std::string& pin, int fingerprints) {
    ASSERT_TRUE(traceFolder.isValid());
    virtualkey::Options options;
    options.tracePath = traceFolder.filePath("trace.jsonl").toStdString();
    GuiTest::startOnList(pin, fingerprints, options);
  }

  // The requests the key has received so far, in order.
  std::vector<std::string> requests() {
    std::vector<std::string> names;
    for (const virtualkey::Json& line : virtualkey::readTrace(traceFolder.filePath("trace.jsonl").toStdString())) {
      if (line["dir"].asString() == "request") names.push_back(requestName(line));
    }
    return names;
  }

  // How often the key received this request from the index `from` on, up to the first `until`.
  int countRequests(const std::string& name, std::size_t from = 0, const std::string& until = {}) {
    const std::vector<std::string> all = requests();
    int count = 0;
    for (std::size_t index = from; index < all.size() && all[index] != until; ++index) count += all[index] == name;
    return count;
  }

  std::vector<std::string> keyTemplateIds() {
    const virtualkey::Json state = keyState();
    std::vector<std::string> ids;
    for (std::size_t index = 0; index < state["authenticator"]["templates"].size(); ++index) {
      ids.push_back(state["authenticator"]["templates"][index]["id"].asString());
    }
    return ids;
  }

  long keyPinRetries() { return keyState()["authenticator"]["pinRetries"].asInt(); }

  // Queues a click on a node: it is handled when the window next handles its events, as a click
  // made while the window was busy is, after whatever the next synchronous press starts.
  static void queueClick(scene::Node* node) {
    ASSERT_NE(node, nullptr);
    QGraphicsView& view = scene::Director::instance().view();
    const QPoint point = view.mapFromScene(node->sceneBoundingRect().center());
    const QPointF global = view.viewport()->mapToGlobal(QPointF(point));
    QCoreApplication::postEvent(view.viewport(), new QMouseEvent(QEvent::MouseButtonPress, QPointF(point), global,
                                                                 Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(view.viewport(), new QMouseEvent(QEvent::MouseButtonRelease, QPointF(point), global,
                                                                 Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
  }

  // Queues Return in the box that has the keyboard focus, handled as queueClick's clicks are.
  static void queueReturn() {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    QCoreApplication::postEvent(focused, new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier));
    QCoreApplication::postEvent(focused, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier));
  }

  // OK clicked twice and Return pressed, the second click and Return made while the work of
  // the first click blocks the window.
  void pressOkRepeatedly() {
    scene::Button* ok = driver->findButton(img::kOkNormal258);
    ASSERT_NE(ok, nullptr);
    ASSERT_EQ(ok->shownState(), "normal");
    queueClick(ok);
    queueReturn();
    driver->click(ok);
  }

  // shoot() for a case of a table: its name has no slash, so the file lands in the folder.
  void shootCase(const std::string& table, const std::string& name, const std::string& moment) {
    shootAs(table + "." + name + "-" + moment);
  }

  QTemporaryDir traceFolder;
};

// ---- what a typed text becomes ----

struct CreatedPin {
  const char* name;
  QString typed;
  QByteArray sent;  // the PIN the key must hold; empty: OK stays disabled
  bool tooLong;     // the too-long line shows
};

void PrintTo(const CreatedPin& created, std::ostream* out) { *out << created.name; }

class CreatedPinTest : public PinScreenTest, public testing::WithParamInterface<CreatedPin> {};

TEST_P(CreatedPinTest, TheKeyHoldsTheNormalisedUtf8) {
  const CreatedPin& created = GetParam();
  startOnList("", 0);
  ASSERT_TRUE(driver->click(driver->addFingerprintButton()));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  const std::vector<scene::EditBox*> boxes = pinBoxes(*driver);
  ASSERT_EQ(boxes.size(), 2u);
  for (scene::EditBox* box : boxes) typeInto(*driver, box, created.typed);
  ASSERT_EQ(QString::fromStdString(boxes[1]->text()), created.typed) << "the box keeps the text as typed";
  scene::Button* ok = driver->findButton(img::kOkNormal258);
  scene::Sprite* tooLong = driver->findSprite(img::kPinTooLong290);
  ASSERT_NE(ok, nullptr);
  ASSERT_NE(tooLong, nullptr);
  EXPECT_EQ(ok->isEnabled(), !created.sent.isEmpty());
  EXPECT_EQ(tooLong->opacity(), created.tooLong ? 255 : 0);
  shootCase("CreatedPinTest", created.name, "typed");

  if (created.sent.isEmpty()) {
    driver->pressKey(Qt::Key_Return);
    EXPECT_TRUE(waitUntilIdle(kTagPin)) << "the PIN screen stays";
    EXPECT_FALSE(keyState()["authenticator"]["pinSet"].asBool());
    if (!created.tooLong) return;
    // One character less in each box is short enough: the line goes and OK comes back.
    for (scene::EditBox* box : boxes) {
      driver->click(box);
      driver->pressKey(Qt::Key_End);
      driver->pressKey(Qt::Key_Backspace);
    }
    EXPECT_EQ(tooLong->opacity(), 0);
    EXPECT_TRUE(ok->isEnabled());
    return;
  }
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagResult));
  EXPECT_NE(driver->findSprite(img::kPinSet276), nullptr) << "Set PIN Successfully !";
  EXPECT_EQ(keyState()["authenticator"]["pinHash"].asString(), pinHash(created.sent));
}

QString repeated(const char* utf8, int times) { return QString::fromUtf8(utf8).repeated(times); }

INSTANTIATE_TEST_SUITE_P(
    Texts, CreatedPinTest,
    testing::Values(CreatedPin{"AsciiAsBefore", "4711abcd", "4711abcd", false},
                    CreatedPin{"Umlauts", QString::fromUtf8("p\xC3\xA4ssw\xC3\xB6rd"), "p\xC3\xA4ssw\xC3\xB6rd", false},
                    // a followed by COMBINING DIAERESIS is sent as the precomposed U+00E4.
                    CreatedPin{"DecomposedIsComposed",
                               QString::fromUtf8("a\xCC\x88"
                                                 "bcd"),
                               "\xC3\xA4"
                               "bcd",
                               false},
                    CreatedPin{"ThreeCodePointsInSixBytes", QString::fromUtf8("\xC3\xA4\xC3\xB6\xC3\xBC"), {}, false},
                    // Six UTF-16 units, but three code points.
                    CreatedPin{"ThreeEmoji", repeated("\xF0\x9F\x94\x91", 3), {}, false},
                    CreatedPin{"FourEmoji", repeated("\xF0\x9F\x94\x91", 4), QByteArray("\xF0\x9F\x94\x91").repeated(4),
                               false},
                    // 32 characters, within the box's 64, but 64 bytes.
                    CreatedPin{"SixtyFourBytes", repeated("\xC3\xA9", 32), {}, true},
                    CreatedPin{"SixtyThreeBytes", repeated("\xC3\xA9", 31) + "1",
                               QByteArray("\xC3\xA9").repeated(31) + "1", false}),
    [](const testing::TestParamInfo<CreatedPin>& info) { return info.param.name; });

// The too-long line on each kind of PIN screen, with every warning that screen can show at once.
struct CrowdedScreen {
  const char* name;
  std::string keyPin;  // empty: none
  int pinRetries;      // -1: as the key starts
  int uvRetries;       // 0: the fingerprints are blocked and the PIN screen opens by itself
  QString openWith;    // "add", the image of a tab, or empty
};

void PrintTo(const CrowdedScreen& screen, std::ostream* out) { *out << screen.name; }

class TooLongLineTest : public PinScreenTest, public testing::WithParamInterface<CrowdedScreen> {};

TEST_P(TooLongLineTest, ShowsClearOfEverythingElse) {
  const CrowdedScreen& screen = GetParam();
  startKey();
  if (!screen.keyPin.empty()) {
    ASSERT_TRUE(key->setPin(screen.keyPin));
  }
  if (screen.pinRetries >= 0) {
    ASSERT_TRUE(key->setPinRetries(screen.pinRetries));
  }
  ASSERT_TRUE(key->setUvRetries(screen.uvRetries));
  launch();
  if (screen.openWith == "add") {
    ASSERT_TRUE(driver->waitForScreen(kTagList));
    ASSERT_TRUE(driver->click(driver->addFingerprintButton()));
  } else if (!screen.openWith.isEmpty()) {
    ASSERT_TRUE(driver->waitForScreen(kTagList));
    ASSERT_TRUE(driver->clickButton(screen.openWith));
  }
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  for (scene::EditBox* box : pinBoxes(*driver)) typeInto(*driver, box, repeated("\xC3\xA9", 32));
  scene::Sprite* tooLong = driver->findSprite(img::kPinTooLong290);
  ASSERT_NE(tooLong, nullptr);
  EXPECT_EQ(tooLong->opacity(), 255);
  EXPECT_FALSE(driver->findButton(img::kOkNormal258)->isEnabled());
  shootCase("TooLongLineTest", screen.name, "shown");

  const QRectF line = tooLong->sceneBoundingRect();
  EXPECT_TRUE(QRectF(19, 97, 462, 485).contains(line)) << "inside the border";
  std::vector<scene::Node*> others;
  for (scene::Sprite* sprite : driver->nodesOf<scene::Sprite>()) {
    if (sprite != tooLong) others.push_back(sprite);
  }
  for (scene::Button* button : driver->buttons()) others.push_back(button);
  for (scene::EditBox* box : pinBoxes(*driver)) others.push_back(box);
  for (scene::Node* other : others) {
    const auto* sprite = dynamic_cast<scene::Sprite*>(other);
    EXPECT_FALSE(line.intersects(other->sceneBoundingRect()))
        << (sprite != nullptr ? sprite->textureName().toStdString() : "a box or button");
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, TooLongLineTest,
                         testing::Values(CrowdedScreen{"Create", "", -1, 8, "add"},
                                         // The last-attempt warning is the largest one under the boxes.
                                         CrowdedScreen{"ChangeOnTheLastAttempt", "1234", 1, 8,
                                                       img::kChangePinTabNormal264},
                                         CrowdedScreen{"VerifyOnTheLastAttempt", "1234", 1, 8, "add"},
                                         // Blocked fingerprints add their notice between the box and the warning.
                                         CrowdedScreen{"VerifyBlockedOnTheLastAttempt", "1234", 1, 0, ""}),
                         [](const testing::TestParamInfo<CrowdedScreen>& info) { return info.param.name; });

TEST_F(PinScreenTest, ChangeAndVerifyTakeTheComposedFormAsTheSamePin) {
  // The key's PIN was set from precomposed text (as a browser sends it).
  startOnList("p\xC3\xA4ssw\xC3\xB6rd", 2);
  const std::vector<std::string> before = keyTemplateIds();
  ASSERT_TRUE(driver->clickButton(img::kChangePinTabNormal264));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  std::vector<scene::EditBox*> boxes = pinBoxes(*driver);
  ASSERT_EQ(boxes.size(), 3u);
  // Current PIN typed with combining marks; New precomposed, Confirm decomposed.
  typeInto(*driver, boxes[0], QString::fromUtf8("pa\xCC\x88sswo\xCC\x88rd"));
  typeInto(*driver, boxes[1],
           QString::fromUtf8("\xC3\xB1"
                             "and\xC3\xBA-42"));
  typeInto(*driver, boxes[2],
           QString::fromUtf8("n\xCC\x83"
                             "andu\xCC\x81-42"));
  shoot("change-typed");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagResult));
  EXPECT_NE(driver->findSprite(img::kPinChanged275), nullptr) << "Change PIN Successfully !";
  EXPECT_EQ(keyState()["authenticator"]["pinHash"].asString(), pinHash("\xC3\xB1"
                                                                       "and\xC3\xBA-42"));
  EXPECT_EQ(keyPinRetries(), 8) << "the current PIN was right the first time";

  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  ASSERT_TRUE(driver->click(driver->deleteButton(0)));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  typeInto(*driver, pinBoxes(*driver)[0],
           QString::fromUtf8("n\xCC\x83"
                             "andu\xCC\x81-42"));
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_EQ(keyTemplateIds(), std::vector<std::string>{before[1]});
  EXPECT_EQ(keyPinRetries(), 8);
}

// ---- presses queued while a screen's work runs ----

TEST_F(PinScreenTest, RepeatedOkOnTheDeletionsPinScreenRemovesOneFingerprint) {
  startOnList("1234", 3);
  const std::vector<std::string> before = keyTemplateIds();
  ASSERT_EQ(before.size(), 3u);
  ASSERT_TRUE(driver->click(driver->deleteButton(0)));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  typeInto(*driver, pinBoxes(*driver)[0], "1234");
  pressOkRepeatedly();
  shoot("deleting");
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_TRUE(waitUntilIdle(kTagList)) << "a second removal would have reached the key";
  EXPECT_EQ(keyTemplateIds(), (std::vector<std::string>{before[1], before[2]}));
  EXPECT_EQ(countRequests("finger.remove"), 1);
  EXPECT_EQ(keyPinRetries(), 8);
}

struct PinPurpose {
  const char* name;
  std::string keyPin;          // empty: none
  QString openWith;            // "add" for Add fingerprint, else the image of a tab
  std::vector<QString> typed;  // per box, in order
  std::string counted;         // the request the screen's check sends
  std::string countedUntil;    // counted up to this request (empty: all)
  int times;                   // how often the key gets it
  int endTag;
  QString endSprite;  // an image the end screen shows (empty: none checked)
};

void PrintTo(const PinPurpose& purpose, std::ostream* out) { *out << purpose.name; }

class PinPurposeTest : public PinScreenTest, public testing::WithParamInterface<PinPurpose> {};

TEST_P(PinPurposeTest, RepeatedOkAndReturnReachTheKeyOnce) {
  const PinPurpose& purpose = GetParam();
  startOnList(purpose.keyPin, 1);
  if (purpose.openWith == "add") {
    ASSERT_TRUE(driver->click(driver->addFingerprintButton()));
  } else {
    ASSERT_TRUE(driver->clickButton(purpose.openWith));
  }
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  const std::vector<scene::EditBox*> boxes = pinBoxes(*driver);
  ASSERT_EQ(boxes.size(), purpose.typed.size());
  for (std::size_t index = 0; index < boxes.size(); ++index) typeInto(*driver, boxes[index], purpose.typed[index]);
  pressOkRepeatedly();
  ASSERT_TRUE(driver->waitForScreen(purpose.endTag));
  if (purpose.endTag == kTagRegistration) {
    // The enrolment begun waits for a finger: it is cancelled, and what a second press
    // started meanwhile has reached the key once the list stands idle.
    ASSERT_TRUE(key->waitFor("finger", 10000));
    ASSERT_TRUE(driver->waitUntil([this] { return !driver->state().workerPosted.load(); }))
        << "the window takes the enrolment's last report before the user acts";
    ASSERT_TRUE(driver->clickButton(img::kCancelNormal252));
    EXPECT_TRUE(waitUntilIdle(kTagList));
  } else {
    EXPECT_TRUE(waitUntilIdle(purpose.endTag)) << "the end screen stays";
  }
  if (!purpose.endSprite.isEmpty()) {
    EXPECT_NE(driver->findSprite(purpose.endSprite), nullptr);
  }
  EXPECT_EQ(countRequests(purpose.counted, 0, purpose.countedUntil), purpose.times);
  EXPECT_EQ(keyPinRetries(), 8);
}

INSTANTIATE_TEST_SUITE_P(
    Purposes, PinPurposeTest,
    testing::Values(
        // A second set PIN would be refused, and the result would say the PIN was not set.
        PinPurpose{"Create", "", "add", {"1234", "1234"}, "pin.setPIN", "", 1, kTagResult, img::kPinSet276},
        // A second change from the old PIN would be refused and count as wrong.
        PinPurpose{"Change",
                   "1234",
                   img::kChangePinTabNormal264,
                   {"1234", "5678", "5678"},
                   "pin.changePIN",
                   "",
                   1,
                   kTagResult,
                   img::kPinChanged275},
        // The screen's check takes the one token the enrolment then uses.
        PinPurpose{"VerifyBeforeEnrol",
                   "1234",
                   "add",
                   {"1234"},
                   "pin.getPINToken",
                   "finger.enrollBegin",
                   1,
                   kTagRegistration,
                   ""}),
    [](const testing::TestParamInfo<PinPurpose>& info) { return info.param.name; });

TEST_F(PinScreenTest, RepeatedOkOnTheResultStartsOneRefresh) {
  startOnList("1234", 1);
  ASSERT_TRUE(driver->clickButton(img::kChangePinTabNormal264));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  const std::vector<scene::EditBox*> boxes = pinBoxes(*driver);
  ASSERT_EQ(boxes.size(), 3u);
  typeInto(*driver, boxes[0], "1234");
  typeInto(*driver, boxes[1], "5678");
  typeInto(*driver, boxes[2], "5678");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagResult));
  const std::size_t mark = requests().size();
  scene::Button* ok = driver->findButton(img::kOkNormal258);
  queueClick(ok);
  driver->click(ok);
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_TRUE(waitUntilIdle(kTagList));
  // Each refresh reads the list on a channel of its own, so a second one would reach the key.
  EXPECT_EQ(countRequests("finger.listTemplates", mark), 1);
}

TEST_F(PinScreenTest, RepeatedPressesOnTheListOpenThePinScreenForTheFirst) {
  startOnList("1234", 2);
  queueClick(driver->deleteButton(0));
  queueClick(driver->addFingerprintButton());
  ASSERT_TRUE(driver->click(driver->deleteButton(1)));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  EXPECT_EQ(driver->state().selectedTemplate.load(), 1);
  EXPECT_EQ(driver->state().pinMode.load(), PinMode::kVerifyForDelete) << "verify before a deletion";
}

struct EnrolmentEnd {
  const char* name;
  bool waitForFinished;  // press Done once a fingerprint is complete, else Cancel meanwhile
  std::string counted;   // a request the press may lead to
  int times;             // how often the key gets it
  int templatesLeft;
};

void PrintTo(const EnrolmentEnd& end, std::ostream* out) { *out << end.name; }

class EnrolmentEndTest : public PinScreenTest, public testing::WithParamInterface<EnrolmentEnd> {};

TEST_P(EnrolmentEndTest, ARepeatedPressEndsTheEnrolmentOnce) {
  const EnrolmentEnd& end = GetParam();
  startOnList("1234", 0);
  if (end.waitForFinished) {
    ASSERT_TRUE(key->autoFinger(20, {0}));
  }
  ASSERT_TRUE(driver->click(driver->addFingerprintButton()));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  typeInto(*driver, pinBoxes(*driver)[0], "1234");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagRegistration));
  scene::Button* button = nullptr;
  if (end.waitForFinished) {
    ASSERT_TRUE(driver->waitUntil([this] { return driver->findButton(img::kDoneNormal256) != nullptr; }, 30000));
    button = driver->findButton(img::kDoneNormal256);
  } else {
    ASSERT_TRUE(key->waitFor("finger", 10000));
    // The window takes the enrolment's last report before the user acts: a Cancel within the
    // poll's 10 ms of the enrolment's start can leave the key waiting for a finger.
    ASSERT_TRUE(driver->waitUntil([this] { return !driver->state().workerPosted.load(); }));
    button = driver->findButton(img::kCancelNormal252);
  }
  const std::size_t mark = requests().size();
  queueClick(button);
  queueClick(button);
  driver->click(button);
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_TRUE(waitUntilIdle(kTagList));
  EXPECT_EQ(countRequests(end.counted, mark), end.times);
  EXPECT_EQ(keyTemplateIds().size(), static_cast<std::size_t>(end.templatesLeft));
}

INSTANTIATE_TEST_SUITE_P(Presses, EnrolmentEndTest,
                         // Done shows the list the enrolment read when the fingerprint was
                         // complete: the key is not asked again.
                         testing::Values(EnrolmentEnd{"Cancel", false, "CANCEL", 1, 0},
                                         EnrolmentEnd{"Done", true, "finger.listTemplates", 0, 1}),
                         [](const testing::TestParamInfo<EnrolmentEnd>& info) { return info.param.name; });

}  // namespace

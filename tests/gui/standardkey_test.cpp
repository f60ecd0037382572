// The flows on a key with the standard fingerprint command: the PIN before the list, names,
// renaming, many fingerprints, the key's own number of samples and its feedback, a full key,
// and a token the key no longer takes. Each is checked against what the virtual key holds.
#include "guitest.h"
#include "imageids.h"

namespace {

using guitest::pinBoxes;
using guitest::typeInto;
using guitest::waitForPinAnswer;

virtualkey::Options standardKey(virtualkey::Profile profile = virtualkey::Profile::Standard) {
  virtualkey::Options options;
  options.config = virtualkey::KeyConfig::forProfile(profile);
  return options;
}

// clientPIN's sub-commands that grant a token, and the fingerprint command's sub-commands the
// tests look for in the key's trace.
constexpr long kGetPinToken = 0x05;
constexpr long kGetTokenUsingUv = 0x06;
constexpr long kGetTokenWithPermissions = 0x09;
constexpr long kEnumerateEnrollments = 0x04;
constexpr long kSetFriendlyName = 0x05;
// The permissions a token asks for: bio enrolment, and it with credential management.
constexpr long kBioEnrollment = 0x08;
constexpr long kBioEnrollmentAndCredentials = 0x0C;

class StandardKeyFlowTest : public GuiTest {
 protected:
  // A standard key with a PIN and these named fingerprints, its requests traced, the program
  // launched on it.
  void launchWithPin(const std::vector<std::string>& names,
                     virtualkey::Profile profile = virtualkey::Profile::Standard) {
    startTracedKey(standardKey(profile));
    ASSERT_TRUE(key->setPin("1234"));
    for (const std::string& name : names) ASSERT_TRUE(key->addTemplate(name));
    launch();
  }

  // Gives the PIN on the screen that asks for it before the list, and waits for the list.
  void unlockList() {
    ASSERT_TRUE(driver->waitForScreen(kTagPin));
    ASSERT_NE(driver->findSprite(img::kUnlockListTitle304), nullptr) << "the title says why";
    ASSERT_EQ(pinBoxes(*driver).size(), 1u);
    typeInto(*driver, pinBoxes(*driver)[0], "1234");
    driver->pressKey(Qt::Key_Return);
    ASSERT_TRUE(driver->waitForScreen(kTagList));
  }

  // The button a screen reader calls name, or null.
  scene::Button* buttonNamed(const QString& name) { return guitest::buttonNamed(*driver, name); }

  std::vector<std::string> keyNames() {
    std::vector<std::string> names;
    const virtualkey::Json templates = keyState()["authenticator"]["templates"];
    for (std::size_t index = 0; index < templates.size(); ++index) names.push_back(templates[index]["name"].asString());
    return names;
  }

  // Every token the key was asked for, whichever way.
  std::size_t tokenRequests() const {
    return keyRequests("clientPIN", kGetPinToken).size() + keyRequests("clientPIN", kGetTokenUsingUv).size() +
           keyRequests("clientPIN", kGetTokenWithPermissions).size();
  }

  // The permissions each token request asked for, in order.
  std::vector<long> askedPermissions() const {
    std::vector<long> asked;
    for (const virtualkey::Json& request : keyRequests("clientPIN", kGetTokenWithPermissions))
      asked.push_back(request["cbor"]["9"].asInt());
    return asked;
  }

  std::size_t nameRequests() const { return keyRequests("bioEnrollment", kSetFriendlyName).size(); }

  // The list shows the key's fingerprints: a row's control, and no notice that the PIN is needed.
  void expectListedAndUnlocked() {
    EXPECT_NE(buttonNamed("Rename Left thumb"), nullptr) << "the fingerprints are listed";
    EXPECT_EQ(driver->findSprite(img::kListLockedNotice306), nullptr) << "the list is not locked";
  }

  void verifyPin(const QString& pin) {
    ASSERT_TRUE(driver->waitForScreen(kTagPin));
    ASSERT_EQ(pinBoxes(*driver).size(), 1u);
    typeInto(*driver, pinBoxes(*driver)[0], pin);
    ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  }
};

TEST_F(StandardKeyFlowTest, ThePinComesBeforeTheListWhichShowsTheKeysNames) {
  launchWithPin({"Left thumb", "", "Right index"});
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  shoot("pin-before-list");
  unlockList();
  shoot("list");
  EXPECT_NE(buttonNamed("Rename Left thumb"), nullptr);
  EXPECT_NE(buttonNamed("Rename Fingerprint 2"), nullptr) << "a nameless fingerprint is called by its row";
  EXPECT_NE(buttonNamed("Rename Right index"), nullptr);
  EXPECT_NE(buttonNamed("Delete Right index"), nullptr);
  EXPECT_TRUE(driver->addFingerprintButton()->isEnabled());
}

TEST_F(StandardKeyFlowTest, CancelOnThePinLeavesTheListLockedUntilThePinIsGiven) {
  launchWithPin({"Left thumb"});
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  ASSERT_TRUE(driver->clickButton(img::kCancelNormal252));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_NE(driver->findSprite(img::kListLockedNotice306), nullptr);
  EXPECT_EQ(driver->deleteButton(0), nullptr) << "no rows without the list";
  shoot("locked");
  ASSERT_TRUE(driver->click(buttonNamed("Enter PIN")));
  unlockList();
  EXPECT_NE(buttonNamed("Rename Left thumb"), nullptr);
}

// The token stays while the key is plugged in: the list read again after the information screen
// is read with it, and no new token is asked for. When the key stops taking it, the PIN is asked
// for again, and one new token taken with it.
TEST_F(StandardKeyFlowTest, TheTokenIsKeptAndAskedForAgainWhenTheKeyRefusesIt) {
  launchWithPin({"Left thumb"});
  unlockList();
  ASSERT_TRUE(waitUntilIdle(kTagList));
  ASSERT_EQ(tokenRequests(), 1u) << "the PIN took one token";
  const std::size_t listsRead = keyRequests("bioEnrollment", kEnumerateEnrollments).size();
  ASSERT_TRUE(driver->clickButton(img::kInfoTabNormal232));
  ASSERT_TRUE(driver->waitForScreen(kTagInfo));
  ASSERT_TRUE(driver->clickButton(img::kCloseIcon217));
  ASSERT_TRUE(waitUntilIdle(kTagList));
  expectListedAndUnlocked();
  EXPECT_GT(keyRequests("bioEnrollment", kEnumerateEnrollments).size(), listsRead) << "the list was read again";
  EXPECT_EQ(tokenRequests(), 1u) << "with the kept token";

  ASSERT_TRUE(key->fault("status 0x33"));
  ASSERT_TRUE(driver->clickButton(img::kInfoTabNormal232));
  ASSERT_TRUE(driver->waitForScreen(kTagInfo));
  ASSERT_TRUE(driver->clickButton(img::kCloseIcon217));
  unlockList();
  ASSERT_TRUE(waitUntilIdle(kTagList));
  expectListedAndUnlocked();
  EXPECT_EQ(tokenRequests(), 2u) << "one new token, with the PIN given again";
}

// ---- tokens the key takes back ----

constexpr const char* kSessionEnded = "The key ended its PIN session: enter the PIN to go on.";
constexpr long kEnrollBegin = 0x01;
constexpr long kRemoveEnrollment = 0x06;

// A token that expired while the user looked at the list: the rename asks for the PIN once,
// saying why, and the name typed is then given, once more and only once.
TEST_F(StandardKeyFlowTest, ARenameAfterTheTokenExpiredAsksForThePinAndGoesOn) {
  launchWithPin({"Left thumb"});
  unlockList();
  ASSERT_TRUE(waitUntilIdle(kTagList));
  // A lifetime counts from the grant, also for the token held: this one is over at once.
  ASSERT_TRUE(key->setTokenLifetime(1));
  driver->run(20);
  ASSERT_TRUE(driver->click(buttonNamed("Rename Left thumb")));
  driver->type("s");
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitUntil([this] { return guitest::labelShown(*driver, kSessionEnded); }));
  EXPECT_NE(driver->findSprite(img::kVerifyPinTitle270), nullptr);
  ASSERT_TRUE(waitUntilIdle(kTagPin));
  shoot("session-ended");
  ASSERT_TRUE(key->setTokenLifetime(0));
  verifyPin("1234");
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  ASSERT_TRUE(waitUntilIdle(kTagList));
  EXPECT_NE(buttonNamed("Rename Left thumbs"), nullptr);
  EXPECT_EQ(keyNames(), std::vector<std::string>{"Left thumbs"});
  EXPECT_EQ(nameRequests(), 2u) << "refused once, then given once";
  EXPECT_EQ(tokenRequests(), 2u);
  EXPECT_EQ(driver->state().currentPin().length, 0) << "the typed PIN is not kept";
}

// A token used up by one operation: the deletion runs with the token its PIN took, and the list
// read after it asks for the PIN once more, saying why.
TEST_F(StandardKeyFlowTest, ATokenUsedUpByTheDeletionAsksForThePinForTheList) {
  launchWithPin({"Left thumb", "Right index"});
  ASSERT_TRUE(key->setTokenUses(1));
  unlockList();
  ASSERT_TRUE(driver->click(buttonNamed("Delete Right index")));
  verifyPin("1234");
  ASSERT_TRUE(driver->waitUntil([this] { return guitest::labelShown(*driver, kSessionEnded); }));
  EXPECT_NE(driver->findSprite(img::kUnlockListTitle304), nullptr);
  EXPECT_EQ(keyNames(), std::vector<std::string>{"Left thumb"}) << "deleted";
  verifyPin("1234");
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  ASSERT_TRUE(waitUntilIdle(kTagList));
  expectListedAndUnlocked();
  EXPECT_EQ(buttonNamed("Rename Right index"), nullptr);
  EXPECT_EQ(keyRequests("bioEnrollment", kRemoveEnrollment).size(), 1u) << "the deletion was sent once";
}

// A token used up in the middle of an enrolment: after the PIN the enrolment goes on from the
// samples taken, on the template the key began, and is not begun again.
TEST_F(StandardKeyFlowTest, AnEnrolmentGoesOnFromItsSamplesAfterThePin) {
  launchWithPin({"Left thumb"});
  unlockList();
  ASSERT_TRUE(waitUntilIdle(kTagList));
  ASSERT_TRUE(key->setTokenUses(3));
  ASSERT_TRUE(key->autoFinger(60, {0}));
  ASSERT_TRUE(driver->click(driver->addFingerprintButton()));
  verifyPin("1234");
  ASSERT_TRUE(driver->waitUntil([this] { return guitest::labelShown(*driver, kSessionEnded); }, 30000));
  ASSERT_TRUE(key->setTokenUses(0));
  verifyPin("1234");
  ASSERT_TRUE(driver->waitForScreen(kTagRegistration));
  const std::vector<scene::ProgressValue*> progress = driver->nodesOf<scene::ProgressValue>();
  ASSERT_EQ(progress.size(), 1u);
  ASSERT_TRUE(driver->waitUntil([&progress] { return progress[0]->value() == 3; }))
      << "the three samples taken are shown; value " << progress[0]->value();
  ASSERT_TRUE(driver->waitUntil([this] { return driver->enrolmentPromptShown(); }, 30000));
  EXPECT_EQ(keyRequests("bioEnrollment", kEnrollBegin).size(), 1u) << "begun once";
  ASSERT_TRUE(driver->clickButton(img::kDoneNormal256));
  ASSERT_TRUE(waitUntilIdle(kTagList));
  EXPECT_EQ(keyNames().size(), 2u);
}

// Cancel on the PIN asked for again gives the task up: nothing more is sent for it, and the list
// shows what the key now lets it show (locked, without a token).
TEST_F(StandardKeyFlowTest, CancelOnThePinAskedAgainGivesTheTaskUp) {
  launchWithPin({"Left thumb"});
  unlockList();
  ASSERT_TRUE(waitUntilIdle(kTagList));
  ASSERT_TRUE(key->dropToken());
  ASSERT_TRUE(driver->click(buttonNamed("Rename Left thumb")));
  driver->type("s");
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitUntil([this] { return guitest::labelShown(*driver, kSessionEnded); }));
  ASSERT_TRUE(driver->clickButton(img::kCancelNormal252));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  ASSERT_TRUE(waitUntilIdle(kTagList));
  EXPECT_NE(driver->findSprite(img::kListLockedNotice306), nullptr);
  EXPECT_EQ(nameRequests(), 1u) << "the refused one only";
  EXPECT_EQ(keyNames(), std::vector<std::string>{"Left thumb"});
}

// The one token the PIN takes on a standard key that also manages passkeys serves both: bio
// enrolment and credential management, nothing more. A key that refuses the pair (0x40) is asked
// for bio enrolment alone.
struct TokenCase {
  const char* name;
  const char* fault;  // set once the PIN screen stands; empty: none
  std::vector<long> asked;
  long granted;
};

void PrintTo(const TokenCase& token, std::ostream* out) { *out << token.name; }

class TokenPermissionTest : public StandardKeyFlowTest, public testing::WithParamInterface<TokenCase> {};

TEST_P(TokenPermissionTest, ThePinUnlocksTheListWithExactlyThesePermissions) {
  const TokenCase& token = GetParam();
  launchWithPin({"Left thumb"});
  ASSERT_TRUE(waitUntilIdle(kTagPin));
  if (*token.fault != '\0') {
    ASSERT_TRUE(key->fault(token.fault));
  }
  unlockList();
  ASSERT_TRUE(waitUntilIdle(kTagList));
  expectListedAndUnlocked();
  EXPECT_EQ(askedPermissions(), token.asked);
  EXPECT_EQ(keyState()["authenticator"]["pinTokenPermissions"].asInt(), token.granted);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TokenPermissionTest,
    testing::Values(
        TokenCase{"FingerprintsAndPasskeys", "", {kBioEnrollmentAndCredentials}, kBioEnrollmentAndCredentials},
        // getRetries and getKeyAgreement pass; the token for both is refused.
        TokenCase{
            "PairRefused", "status 0x40 after 2", {kBioEnrollmentAndCredentials, kBioEnrollment}, kBioEnrollment}),
    [](const testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

TEST_F(StandardKeyFlowTest, RenameWithTheKeyboardAndTheNameLimit) {
  launchWithPin({"Left thumb", "Right index"});
  unlockList();
  scene::Button* second = buttonNamed("Rename Right index");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(driver->runningScene()->setFocusedNode(second));
  driver->pressKey(Qt::Key_Return);
  std::vector<scene::EditBox*> boxes = driver->nodesOf<scene::EditBox>();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->accessibleName(), "Name of Right index");
  EXPECT_TRUE(boxes[0]->hasKeyboardFocus());
  EXPECT_EQ(boxes[0]->text(), "Right index");

  // 33 bytes in 17 characters: over the key's 32.
  boxes[0]->setText("");
  driver->type(QString::fromUtf8("ééééééééééééééééx"));
  driver->run(50);
  shoot("name-too-long");
  scene::Label* limitLine = nullptr;
  for (scene::Label* label : driver->nodesOf<scene::Label>()) {
    if (label->text() == "A name can be at most 32 bytes long.") limitLine = label;
  }
  ASSERT_NE(limitLine, nullptr);
  EXPECT_EQ(limitLine->opacity(), 255);
  EXPECT_FALSE(buttonNamed("Save")->isEnabled());
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(waitUntilIdle(kTagList));
  EXPECT_EQ(nameRequests(), 0u) << "nothing sent";
  boxes = driver->nodesOf<scene::EditBox>();
  ASSERT_EQ(boxes.size(), 1u) << "the name stays in its box, to be shortened";

  boxes[0]->setText("");
  driver->type("Right middle");
  EXPECT_EQ(limitLine->opacity(), 0);
  driver->pressKey(Qt::Key_Return);
  // Idle includes the list shown again after the key took the name (a switch put off to the next
  // frame), so the screen seen now is the one after the rename.
  ASSERT_TRUE(waitUntilIdle(kTagList));
  EXPECT_NE(buttonNamed("Rename Right middle"), nullptr);
  EXPECT_EQ(nameRequests(), 1u) << "the name is sent once";
  EXPECT_EQ(keyNames(), (std::vector<std::string>{"Left thumb", "Right middle"}));
  shoot("renamed");
}

TEST_F(StandardKeyFlowTest, EscapeEndsARenameWithoutSendingIt) {
  launchWithPin({"Left thumb"});
  unlockList();
  ASSERT_TRUE(driver->click(buttonNamed("Rename Left thumb")));
  ASSERT_EQ(driver->nodesOf<scene::EditBox>().size(), 1u);
  driver->type("x");
  driver->pressKey(Qt::Key_Tab);
  EXPECT_FALSE(driver->nodesOf<scene::EditBox>()[0]->hasKeyboardFocus()) << "Tab goes on to Save";
  driver->pressKey(Qt::Key_Escape);
  ASSERT_TRUE(waitUntilIdle(kTagList));
  EXPECT_TRUE(driver->nodesOf<scene::EditBox>().empty());
  EXPECT_EQ(nameRequests(), 0u) << "nothing sent";
  EXPECT_EQ(keyNames(), std::vector<std::string>{"Left thumb"});
  EXPECT_TRUE(buttonNamed("Delete Left thumb")->opacity() > 0);
}

// Ten fingerprints: every row and its delete button stays inside the list's frame, above the
// tabs, and no two rows overlap.
TEST_F(StandardKeyFlowTest, TenFingerprintsAreAllShownAndReachable) {
  std::vector<std::string> names;
  for (int index = 1; index <= 10; ++index) names.push_back("Finger " + std::to_string(index));
  launchWithPin(names);
  unlockList();
  shoot("ten");
  double previousY = 0;
  for (int row = 0; row < 10; ++row) {
    scene::Button* remove = driver->deleteButton(row);
    ASSERT_NE(remove, nullptr) << "row " << row;
    const QRectF shown = remove->sceneBoundingRect();
    EXPECT_GT(shown.top(), 100) << "row " << row << " below the frame's top";
    EXPECT_LT(shown.bottom(), 520) << "row " << row << " above the tabs";
    EXPECT_GE(shown.top(), previousY) << "row " << row << " overlaps the one above";
    previousY = shown.bottom();
    EXPECT_NE(buttonNamed(QString::fromStdString("Rename " + names[static_cast<std::size_t>(row)])), nullptr);
  }
  EXPECT_GE(driver->addFingerprintButton()->sceneBoundingRect().top(), previousY);
}

// The key wants four samples and says what to change: a finger enrolled already and one left on
// the sensor are hints, not failures.
TEST_F(StandardKeyFlowTest, CreateThePinAndEnrolWithTheKeysSamplesAndHints) {
  startKey(standardKey());
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_EQ(driver->findSprite(img::kListLockedNotice306), nullptr) << "a key without a PIN has nothing to list";
  ASSERT_TRUE(key->autoFinger(60, {0, 0x0B, 0, 0x0E, 0, 0}));
  ASSERT_TRUE(driver->click(driver->addFingerprintButton()));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  std::vector<scene::EditBox*> boxes = pinBoxes(*driver);
  ASSERT_EQ(boxes.size(), 2u);
  typeInto(*driver, boxes[0], "1234");
  typeInto(*driver, boxes[1], "1234");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagResult));
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagRegistration));
  ASSERT_TRUE(driver->waitUntil([this] {
    scene::Sprite* hint = driver->findSprite(img::kHintAnotherFinger301);
    return hint != nullptr && hint->opacity() > 0;
  }));
  shoot("hint-another-finger");
  EXPECT_EQ(driver->state().keyOffer().samplesPerFingerprint, 4) << "the key's own number";
  ASSERT_TRUE(driver->waitUntil([this] { return driver->enrolmentPromptShown(); }, 30000));
  const std::vector<scene::ProgressValue*> progress = driver->nodesOf<scene::ProgressValue>();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]->maximum(), 4);
  EXPECT_EQ(progress[0]->value(), 4);
  driver->run(600);
  shoot("done");
  ASSERT_TRUE(driver->clickButton(img::kDoneNormal256));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_NE(buttonNamed("Rename Fingerprint 1"), nullptr);
  EXPECT_EQ(keyNames().size(), 1u);
  EXPECT_EQ(driver->state().currentPin().length, 0) << "the PIN created served the enrolment's token only";
  EXPECT_EQ(driver->state().newPin().length, 0);
}

TEST_F(StandardKeyFlowTest, AFullKeySaysSo) {
  std::vector<std::string> names(10, "");
  launchWithPin(names);
  unlockList();
  ASSERT_TRUE(driver->click(driver->addFingerprintButton()));
  verifyPin("1234");
  ASSERT_TRUE(driver->waitForScreen(kTagAlert, 20000));
  EXPECT_NE(driver->findSprite(img::kKeyFull305), nullptr);
  shoot("full");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_FALSE(driver->addFingerprintButton()->isEnabled()) << "Add waits for a deletion";
  EXPECT_EQ(keyNames().size(), 10u);
}

// A changed PIN ends the key's tokens: back from the result, the list asks for the new PIN.
TEST_F(StandardKeyFlowTest, AChangedPinIsAskedForBeforeTheListAgain) {
  launchWithPin({"Left thumb"});
  unlockList();
  ASSERT_TRUE(driver->clickButton(img::kChangePinTabNormal264));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  std::vector<scene::EditBox*> boxes = pinBoxes(*driver);
  ASSERT_EQ(boxes.size(), 3u);
  typeInto(*driver, boxes[0], "1234");
  typeInto(*driver, boxes[1], "5678");
  typeInto(*driver, boxes[2], "5678");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagResult));
  EXPECT_NE(driver->findSprite(img::kPinChanged275), nullptr);
  EXPECT_EQ(keyPinHash(), hashOf("5678"));
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  EXPECT_NE(driver->findSprite(img::kUnlockListTitle304), nullptr);
  typeInto(*driver, pinBoxes(*driver)[0], "5678");
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_NE(buttonNamed("Rename Left thumb"), nullptr);
}

// A reset key has no PIN and no fingerprints: the list is empty without asking for a PIN, the
// token is gone, and Add creates a PIN again.
TEST_F(StandardKeyFlowTest, AFactoryResetEmptiesTheListWithoutAskingForThePin) {
  launchWithPin({"Left thumb"});
  unlockList();
  ASSERT_TRUE(key->autoTouch(30));
  ASSERT_TRUE(driver->clickButton(img::kFactoryResetTabNormal235));
  ASSERT_TRUE(driver->waitForScreen(kTagReset));
  ASSERT_TRUE(driver->clickButton(img::kProceedNormal260));
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  ASSERT_TRUE(waitUntilIdle(kTagList));
  EXPECT_EQ(keyNames().size(), 0u);
  EXPECT_EQ(driver->findSprite(img::kListLockedNotice306), nullptr);
  EXPECT_EQ(driver->deleteButton(0), nullptr);
  ASSERT_TRUE(driver->click(driver->addFingerprintButton()));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  EXPECT_EQ(pinBoxes(*driver).size(), 2u) << "a PIN is created";
}

// Deleting on the standard key and on the prototype form of it (0x40) alike.
class StandardDeletionTest : public StandardKeyFlowTest, public testing::WithParamInterface<virtualkey::Profile> {};

TEST_P(StandardDeletionTest, DeleteTheSecondFingerprint) {
  launchWithPin({"Left thumb", "Right index", "Right thumb"}, GetParam());
  unlockList();
  ASSERT_TRUE(driver->click(buttonNamed("Delete Right index")));
  verifyPin("1234");
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  ASSERT_TRUE(waitUntilIdle(kTagList));
  EXPECT_EQ(keyNames(), (std::vector<std::string>{"Left thumb", "Right thumb"}));
  EXPECT_EQ(buttonNamed("Rename Right index"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StandardDeletionTest,
                         testing::Values(virtualkey::Profile::Standard, virtualkey::Profile::StandardPreview),
                         [](const testing::TestParamInfo<virtualkey::Profile>& info) {
                           return info.param == virtualkey::Profile::Standard ? "Standard" : "Preview";
                         });

}  // namespace

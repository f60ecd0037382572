// Whole management tasks, clicked and typed through as a user would, checked against what the
// key holds afterwards.
#include "guitest.h"
#include "imageids.h"
#include "registrationscene.h"

namespace {

using guitest::pinBoxes;
using guitest::typeInto;
using guitest::waitForPinAnswer;

// Drives the program's screens with clicks and keystrokes against a virtual key and then compares
// two sides: what the window shows and what the key's own JSON state holds. A test usually puts
// the key into a known state, launches onto the list, starts a task, answers the PIN screen and
// waits for the screen that follows. Automatic fingers, touches and faults have to be set on the
// key before the click that sends the request they are meant for. The helpers below serve the
// plain tests and the two parameterised fixtures, which derive from this one.
class FlowTest : public GuiTest {
 protected:
  scene::Button* addButton() { return driver->addFingerprintButton(); }
  scene::Button* deleteButton(int row) { return driver->deleteButton(row); }

  // The state is fetched from the key on every call, so the number is the key's own count at that
  // moment and not the program's idea of it.
  int keyPinRetries() { return static_cast<int>(keyState()["authenticator"]["pinRetries"].asInt()); }
  bool keyHasPin() { return keyState()["authenticator"]["pinSet"].asBool(); }
  bool promptShown() { return driver->enrolmentPromptShown(); }
  // True from the moment the enrolment screen begins to say Enrollment Successful: its message
  // fades in and Cancel becomes Done.
  bool successBegun() {
    // The tag is checked first so that pictures of another screen are not taken for a success
    // message.
    if (driver->runningTag() != kTagRegistration) return false;
    scene::Sprite* message = driver->findSprite(img::kEnrolledContinueQuestion244);
    if (message == nullptr) message = driver->findSprite(img::kEnrolledLast243);
    // The two signs are weighed differently: the message counts once its opacity is above 0, while
    // a Done button counts by merely existing, even at opacity 0.
    return (message != nullptr && message->opacity() > 0) || driver->findButton(img::kDoneNormal256) != nullptr;
  }

  // Verifies the PIN on a single-box PIN screen.
  void verifyPin(const QString& pin) {
    // The ASSERT macros need a function that returns void, so a failure here ends this helper and
    // is recorded, but hands nothing back to the caller.
    ASSERT_TRUE(driver->waitForScreen(kTagPin));
    ASSERT_EQ(pinBoxes(*driver).size(), 1u);
    typeInto(*driver, pinBoxes(*driver)[0], pin);
    // The key checks the PIN off the window's thread, so this returns before the answer is known.
    // Callers have to wait for the screen they expect next.
    ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  }
};

TEST_F(FlowTest, AddOnAKeyWithoutPinCreatesThePinAndEnrolsTwoFingerprints) {
  startOnList("", 0);
  // Set before the enrolment starts, because a wait for a finger that has already begun takes no
  // automatic one.
  ASSERT_TRUE(key->autoFinger(60, {3, 0}));  // one refused sample, then good ones
  ASSERT_TRUE(driver->click(addButton()));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  std::vector<scene::EditBox*> boxes = pinBoxes(*driver);
  ASSERT_EQ(boxes.size(), 2u);
  // The typing below relies on this focus: no box is clicked first, and Tab alone moves from the
  // first box to the second.
  EXPECT_TRUE(boxes[0]->hasKeyboardFocus()) << "Create PIN has the focus";
  EXPECT_DOUBLE_EQ(boxes[0]->positionY(), 349);
  EXPECT_DOUBLE_EQ(boxes[1]->positionY(), 284);
  driver->type("1234");
  driver->pressKey(Qt::Key_Tab);
  driver->type("1235");
  shoot("create-pin-typed");
  // OK is enabled although 1234 and 1235 differ: the two boxes are compared when OK is pressed,
  // not while typing.
  ASSERT_EQ(driver->findButton(img::kOkNormal258)->shownState(), "normal");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  // No wait stands between the click and these checks, so the mismatch must be found within the
  // click itself. The key is not involved and still has no PIN.
  EXPECT_EQ(driver->findSprite(img::kPinMismatch281)->opacity(), 255) << "PIN not matched";
  EXPECT_EQ(boxes[0]->text(), "");
  EXPECT_EQ(boxes[1]->text(), "");
  EXPECT_EQ(driver->findButton(img::kOkNormal258)->shownState(), "disabled");
  EXPECT_FALSE(keyHasPin());
  shoot("create-pin-mismatch");

  // The same box pointers are used again, which holds because a mismatch leaves the PIN screen in
  // place.
  typeInto(*driver, boxes[0], "1234");
  typeInto(*driver, boxes[1], "1234");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagResult));
  EXPECT_NE(driver->findSprite(img::kPinSet276), nullptr) << "Set PIN Successfully !";
  EXPECT_TRUE(keyHasPin());
  shoot("result");
  // After a PIN made on the way to adding a fingerprint, OK on the result leads on to the
  // enrolment, not back to the list.
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));

  ASSERT_TRUE(driver->waitForScreen(kTagRegistration));
  shoot("enrol-waiting");
  ASSERT_TRUE(driver->waitUntil([this] { return promptShown(); }, 30000));
  EXPECT_NE(driver->findSprite(img::kEnrolledContinueQuestion244), nullptr);
  EXPECT_EQ(driver->findButton(img::kContinueNormal254)->opacity(), 255) << "Continue offered";
  EXPECT_NE(driver->findButton(img::kDoneNormal256), nullptr) << "Cancel became Done";
  driver->run(600);  // the last picture's fade-in
  shoot("enrol-first-done");
  ASSERT_TRUE(driver->clickButton(img::kContinueNormal254));
  // The next wait looks for the same prompt that was just answered, so the window first gets 300
  // ms to move on to the second enrolment.
  driver->run(300);
  ASSERT_TRUE(driver->waitUntil([this] { return promptShown(); }, 30000));
  ASSERT_TRUE(driver->clickButton(img::kDoneNormal256));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  shoot("list-two");
  EXPECT_EQ(driver->findButton(img::kDeleteNormal212) != nullptr, true);
  // The key began with none, so both enrolments of this one visit must have been stored.
  EXPECT_EQ(keyTemplates(), 2);
  // The key keeps the first 16 bytes of the PIN's SHA-256, so equal hashes show that the matching
  // pair was sent and not the rejected 1235.
  EXPECT_EQ(keyPinHash(), hashOf("1234"));
}

TEST_F(FlowTest, TheThirdFingerprintEndsTheVisit) {
  // Two fingerprints are there already, so the one enrolled here is the third and fills the list.
  startOnList("1234", 2);
  ASSERT_TRUE(key->autoFinger(30, {0}));
  ASSERT_TRUE(driver->click(addButton()));
  verifyPin("1234");
  ASSERT_TRUE(driver->waitForScreen(kTagRegistration));
  ASSERT_TRUE(driver->waitUntil([this] { return promptShown(); }, 30000));
  EXPECT_NE(driver->findSprite(img::kEnrolledLast243), nullptr) << "Enrollment Successful alone";
  // Both buttons are still in the scene and merely transparent, so the check is on opacity; a test
  // for null would fail here.
  EXPECT_EQ(driver->findButton(img::kContinueNormal254)->opacity(), 0) << "no Continue";
  EXPECT_EQ(driver->findButton(img::kDoneNormal256)->opacity(), 0) << "no Done";
  // 500 ms must stay below the 800 ms after which the program leaves by itself, or the screenshot
  // would catch the change to the list.
  driver->run(500);  // the last picture's fade-in; the list follows 0.8 s after completion
  shoot("third-done");
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_EQ(keyTemplates(), 3);
  // With three fingerprints stored the list offers no further enrolment.
  EXPECT_FALSE(addButton()->isEnabled());
}

TEST_F(FlowTest, CancelDuringAnEnrolmentLeavesTheKeyAsItWas) {
  startOnList("1234", 1);
  // No automatic finger is set, so the key stays in its wait for the first sample and the cancel
  // has something to interrupt.
  ASSERT_TRUE(driver->click(addButton()));
  verifyPin("1234");
  ASSERT_TRUE(driver->waitForScreen(kTagRegistration));
  // The registration screen may stand before the key has begun to wait. Without this the click
  // could come too early to test a cancel of a running enrolment.
  ASSERT_TRUE(key->waitFor("finger", 10000));
  driver->run(100);  // the window takes the enrolment's last report before the user acts
  ASSERT_TRUE(driver->clickButton(img::kCancelNormal252));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  // The list shows only that the window has moved on. Idle shows that the cancel reached the key
  // too, so its state can be read.
  ASSERT_TRUE(key->waitFor("idle", 5000));
  EXPECT_EQ(keyTemplates(), 1);
  EXPECT_TRUE(keyState()["authenticator"]["enrollment"].isNull());
}

TEST_F(FlowTest, DeleteTheSecondRowAfterAWrongPin) {
  startOnList("1234", 2);
  // Read before the deletion: afterwards the remaining template must carry this id, which proves
  // that row 1 was removed and not row 0.
  const std::string firstId = keyState()["authenticator"]["templates"][0]["id"].asString();
  ASSERT_TRUE(driver->click(deleteButton(1)));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  // Rows count from 0, so the second row is 1, and the choice has to survive the change to the PIN
  // screen because the deletion happens after the PIN check.
  EXPECT_EQ(driver->state().selectedTemplate.load(), 1);
  typeInto(*driver, pinBoxes(*driver)[0], "9999");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  // The box is emptied when the refusal arrives, so the checks below would run too early without
  // this wait.
  ASSERT_TRUE(waitForPinAnswer(*driver));
  EXPECT_EQ(driver->findSprite(img::kWrongPin282)->opacity(), 255) << "The PIN is incorrect";
  EXPECT_EQ(pinBoxes(*driver)[0]->text(), "");
  // One wrong PIN costs one try: 8 at the start, 7 now.
  EXPECT_EQ(keyPinRetries(), 7);
  shoot("wrong-pin");
  typeInto(*driver, pinBoxes(*driver)[0], "1234");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_EQ(keyTemplates(), 1);
  EXPECT_EQ(keyState()["authenticator"]["templates"][0]["id"].asString(), firstId);
  // One template is left, so row 0 still has a delete button and row 1 has none.
  EXPECT_EQ(deleteButton(1), nullptr);
}

TEST_F(FlowTest, ChangeThePinAfterAWrongCurrentPin) {
  startOnList("1234", 0);
  ASSERT_TRUE(driver->clickButton(img::kChangePinTabNormal264));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  std::vector<scene::EditBox*> boxes = pinBoxes(*driver);
  // In order: the current PIN, the new PIN and its repetition.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_TRUE(boxes[0]->hasKeyboardFocus());
  driver->type("1111");
  driver->pressKey(Qt::Key_Tab);
  driver->type("5678");
  driver->pressKey(Qt::Key_Tab);
  driver->type("5678");
  shoot("change-typed");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  // This wait looks at box 0 alone, which fits here because a refused current PIN empties that box
  // and leaves the other two as typed.
  ASSERT_TRUE(waitForPinAnswer(*driver));
  EXPECT_EQ(driver->findSprite(img::kWrongPin282)->opacity(), 255);
  EXPECT_EQ(boxes[0]->text(), "");
  EXPECT_EQ(boxes[1]->text(), "5678") << "New PIN is kept";
  // Only the current PIN has to be typed again. The click also puts the focus into a box, which
  // the Return below needs.
  typeInto(*driver, boxes[0], "1234");
  // Return in a box submits as OK does.
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagResult));
  EXPECT_NE(driver->findSprite(img::kPinChanged275), nullptr) << "Change PIN Successfully !";
  EXPECT_EQ(keyPinHash(), hashOf("5678"));
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
}

TEST_F(FlowTest, ReturnWithEmptyNewPinBoxesSendsNothing) {
  startOnList("1234", 0);
  ASSERT_TRUE(driver->clickButton(img::kChangePinTabNormal264));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  // Goes into the first box, which has the focus on entry; the two boxes for the new PIN stay
  // empty.
  driver->type("1234");
  // Taken after the screen has opened, so that requests made on the way in are not counted against
  // the Return.
  const long requestsBefore = keyState()["requests"].asInt();
  driver->pressKey(Qt::Key_Return);
  // That nothing is sent cannot be waited for, so the window runs for 300 ms, in which a wrongly
  // started request would show up in the count.
  driver->run(300);
  EXPECT_EQ(driver->runningTag(), kTagPin);
  EXPECT_EQ(keyState()["requests"].asInt(), requestsBefore);
  EXPECT_EQ(keyPinHash(), hashOf("1234"));
}

TEST_F(FlowTest, LastPinAttemptWarnsAndExhaustedRetriesLockTheKey) {
  // Built by hand instead of with startOnList, because the retries have to be lowered before the
  // program is launched.
  startKey();
  ASSERT_TRUE(key->setPin("1234"));
  ASSERT_TRUE(key->addTemplate("finger"));
  ASSERT_TRUE(key->setPinRetries(1));
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  ASSERT_TRUE(driver->click(deleteButton(0)));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  // One try is left when the program first asks, so the warning must come from the key's count and
  // not from a wrong PIN typed in this run.
  EXPECT_EQ(driver->findSprite(img::kLastAttemptWarning279)->opacity(), 255) << "last-attempt warning at entry";
  shoot("last-attempt");
  typeInto(*driver, pinBoxes(*driver)[0], "9999");
  EXPECT_EQ(driver->findSprite(img::kLastAttemptWarning279)->opacity(), 255) << "stays while typing";
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  // The last attempt spent, the key is locked: the list comes back with the lock notice.
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_EQ(keyPinRetries(), 0);
  EXPECT_NE(driver->findSprite(img::kKeyLocked277), nullptr) << "the lock notice";
  // The kind is checked besides the picture because a failed enrolment shows the same picture with
  // kGeneralFailure.
  EXPECT_EQ(driver->state().alertKind.load(), AlertKind::kNoPinRetries);
  shoot("locked-list");

  // Goes straight to the alert screen, which picks up the alert kind left by the lock.
  goToAlert(0);
  ASSERT_TRUE(driver->waitForScreen(kTagAlert));
  EXPECT_NE(driver->findSprite(img::kKeyLocked277), nullptr);
  shoot("locked-alert");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  // For a locked key OK leads to the reset screen instead of the list.
  ASSERT_TRUE(driver->waitForScreen(kTagReset));
}

TEST_F(FlowTest, ThreeWrongPinsInOnePowerCycleAskToReplugTheKey) {
  startOnList("1234", 1);
  ASSERT_TRUE(driver->click(deleteButton(0)));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  // After the third wrong PIN the program leaves the PIN screen. The wait in the loop accepts that
  // as an answer too, so all three rounds can be written alike. The total count is not used up: 8
  // - 3 = 5 tries are left.
  for (int attempt = 0; attempt < 3; ++attempt) {
    typeInto(*driver, pinBoxes(*driver)[0], "9999");
    ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
    ASSERT_TRUE(waitForPinAnswer(*driver));
  }
  ASSERT_TRUE(driver->waitForScreen(kTagAlert));
  EXPECT_NE(driver->findSprite(img::kReplugKey278), nullptr) << "Remove and reinsert your security key";
  EXPECT_EQ(driver->findButton(img::kOkNormal258), nullptr);
  shoot("replug");
  // Other alerts without an OK button go away by themselves; running on for 2.5 s shows that this
  // one does not.
  driver->run(2500);
  EXPECT_EQ(driver->runningTag(), kTagAlert) << "stays until the key is pulled out";
  ASSERT_TRUE(key->unplug());
  ASSERT_TRUE(driver->waitForScreen(kTagStart));
}

TEST_F(FlowTest, BlockedFingerprintMatchingOpensThePinScreenWithoutCancel) {
  startKey();
  ASSERT_TRUE(key->setPin("1234"));
  ASSERT_TRUE(key->addTemplate("finger"));
  // Set before the launch, since the program decides on the first screen from what the key
  // reports. startOnList would not do here: it waits for the list, and the list comes only after
  // the PIN.
  ASSERT_TRUE(key->setUvRetries(0));
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  EXPECT_EQ(driver->findButton(img::kCancelNormal252), nullptr) << "no Cancel";
  EXPECT_EQ(driver->findSprite(img::kFingerprintsBlocked284)->opacity(), 255);
  shoot("finger-blocked");
  typeInto(*driver, pinBoxes(*driver)[0], "1234");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
}

TEST_F(FlowTest, FactoryResetAfterTwoConfirmationsAndATouch) {
  startOnList("1234", 2);
  ASSERT_TRUE(driver->clickButton(img::kFactoryResetTabNormal235));
  ASSERT_TRUE(driver->waitForScreen(kTagReset));
  shoot("reset-warning");
  ASSERT_TRUE(driver->clickButton(img::kProceedNormal260));
  // Proceed swaps the warning for the question on the same screen, so no screen change is waited
  // for.
  EXPECT_NE(driver->findSprite(img::kResetQuestion245), nullptr);
  shoot("reset-question");
  ASSERT_TRUE(driver->clickButton(img::kCancelNormal252));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_EQ(keyTemplates(), 2) << "Cancel sent nothing";

  ASSERT_TRUE(driver->clickButton(img::kFactoryResetTabNormal235));
  ASSERT_TRUE(driver->waitForScreen(kTagReset));
  EXPECT_NE(driver->findSprite(img::kResetWarning238), nullptr) << "a new visit starts at the warning";
  ASSERT_TRUE(driver->clickButton(img::kProceedNormal260));
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  EXPECT_NE(driver->findSprite(img::kHand202), nullptr) << "touch prompt";
  // OK has sent the reset, but the key erases nothing until it is touched. Touching before it
  // waits would miss the request.
  ASSERT_TRUE(key->waitFor("touch", 10000));
  // The worker task already reads kNone while the key still waits for the touch, so that value
  // alone does not mean the reset is over.
  EXPECT_EQ(driver->state().workerTask.load(), WorkerTask::kNone);
  shoot("reset-touch");
  ASSERT_TRUE(key->touch());
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_FALSE(keyHasPin());
  EXPECT_EQ(keyTemplates(), 0);
  // The program must have read the key again after the reset: its own flag has to agree with the
  // key's state above.
  EXPECT_TRUE(driver->state().pinNotSet.load());
}

TEST_F(FlowTest, KeyPulledOutDuringTheResetWaitShowsTheStartScreen) {
  startOnList("1234", 1);
  ASSERT_TRUE(driver->clickButton(img::kFactoryResetTabNormal235));
  ASSERT_TRUE(driver->waitForScreen(kTagReset));
  ASSERT_TRUE(driver->clickButton(img::kProceedNormal260));
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  // The key must be waiting for the touch before it is pulled out, otherwise this would test an
  // ordinary unplugging.
  ASSERT_TRUE(key->waitFor("touch", 10000));
  ASSERT_TRUE(key->unplug());
  ASSERT_TRUE(driver->waitForScreen(kTagStart));
  // The virtual key's state can still be read after unplugging. The fingerprint is there because
  // the touch never came.
  EXPECT_EQ(keyTemplates(), 1);
}

TEST_F(FlowTest, AFailedSampleShowsTheAlertAndThenTheList) {
  startOnList("1234", 0);
  // The first sample is good and the second fails with 12, which ends the enrolment, whereas the 3
  // in the first test of this file merely costs a sample.
  ASSERT_TRUE(key->autoFinger(30, {0, 12}));
  ASSERT_TRUE(driver->click(addButton()));
  verifyPin("1234");
  ASSERT_TRUE(driver->waitForScreen(kTagAlert));
  EXPECT_NE(driver->findSprite(img::kKeyLocked277), nullptr);
  // Without an OK button the alert has to give way to the list by itself, which the wait below
  // checks.
  EXPECT_EQ(driver->findButton(img::kOkNormal258), nullptr);
  shoot("enrol-failed");
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_EQ(driver->state().alertKind.load(), AlertKind::kGeneralFailure);
  EXPECT_EQ(keyTemplates(), 0);
}

TEST_F(FlowTest, AFailedSetPinSaysSoAndLeadsBackToTheList) {
  startOnList("", 0);
  ASSERT_TRUE(driver->click(addButton()));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  std::vector<scene::EditBox*> boxes = pinBoxes(*driver);
  typeInto(*driver, boxes[0], "7777");
  typeInto(*driver, boxes[1], "7777");
  // getKeyAgreement passes; the key refuses setPIN (PIN policy).
  ASSERT_TRUE(key->fault("status 0x37 after 1"));
  // The fault is set only after both boxes are filled, right before this click, so that its count
  // of one passed request starts with the requests OK sends.
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagResult));
  EXPECT_EQ(driver->findSprite(img::kPinSet276), nullptr) << "no claim that the PIN was set";
  EXPECT_NE(driver->findSprite(img::kPinSetFailed285), nullptr) << "Setting the PIN failed.";
  EXPECT_EQ(driver->state().pinOutcome.load().operation, PinOperation::kSet);
  // The outcome stays in the shared state while the result screen stands, and both parts matter:
  // the operation picks the wording and the flag picks success or failure.
  EXPECT_FALSE(driver->state().pinOutcome.load().succeeded);
  shoot("set-pin-failed");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_FALSE(keyHasPin());
}

// A key that refuses the reset keeps everything; the program says why and what to do, and the
// message waits for OK, after which the list shows the key as it is.
struct RefusedResetCase {
  const char* name;
  // Runs before the key process starts, since the options are handed over at its start.
  std::function<void(virtualkey::Options&)> configure;
  std::function<void(virtualkey::VirtualKeyProcess&)> arrange;  // before OK starts the reset
  // The id of the picture expected on the alert; the test also checks that the other refusal
  // pictures are absent.
  const char* message;
  const char* statusLine;  // the status in hex under a general refusal, or null
};

// GoogleTest finds this by argument type and prints the case's name in failure messages instead of
// the bytes of the struct.
void PrintTo(const RefusedResetCase& refused, std::ostream* out) { *out << refused.name; }

class RefusedResetTest : public FlowTest, public testing::WithParamInterface<RefusedResetCase> {};

TEST_P(RefusedResetTest, SaysWhyAndKeepsTheKeyAsItWas) {
  virtualkey::Options options;
  GetParam().configure(options);
  startOnList("1234", 2, options);
  ASSERT_TRUE(driver->clickButton(img::kFactoryResetTabNormal235));
  ASSERT_TRUE(driver->waitForScreen(kTagReset));
  ASSERT_TRUE(driver->clickButton(img::kProceedNormal260));
  // Called here and not earlier, so that a fault meets the reset and not one of the requests made
  // while launching and opening the screen.
  GetParam().arrange(*key);
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagAlert, 15000));
  // Longer than an alert that leaves by itself would stay, so the check that follows can tell the
  // two kinds apart.
  driver->run(2500);
  ASSERT_EQ(driver->runningTag(), kTagAlert) << "the message waits for OK";
  EXPECT_NE(driver->findSprite(GetParam().message), nullptr);
  for (const char* other : {img::kResetTooLate286, img::kResetNoTouch287, img::kResetRefused288, img::kResetFailed289,
                            img::kKeyLocked277}) {
    // Compared as strings, because comparing the pointers would not reliably tell whether two ids
    // have the same text.
    if (std::string(other) != GetParam().message) EXPECT_EQ(driver->findSprite(other), nullptr) << other;
  }
  std::vector<std::string> lines;
  for (scene::Label* label : driver->nodesOf<scene::Label>()) lines.push_back(label->text().toStdString());
  if (GetParam().statusLine != nullptr) {
    // All labels of the screen are compared, so a stray extra line fails the test just as a
    // missing status does.
    EXPECT_EQ(lines, std::vector<std::string>{GetParam().statusLine});
  } else {
    EXPECT_EQ(lines, std::vector<std::string>{});
  }
  shoot("message");
  EXPECT_TRUE(keyHasPin());
  EXPECT_EQ(keyTemplates(), 2);

  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_NE(deleteButton(1), nullptr) << "both fingerprints still listed";
  EXPECT_EQ(keyTemplates(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedResetTest,
    testing::Values(RefusedResetCase{"TooLongAfterPlugging",
                                     [](virtualkey::Options& options) {
                                       // With a window of 0 ms every reset comes too late, however
                                       // fast the test runs. The automatic touch in this case
                                       // rules out a missing touch as the reason for the refusal.
                                       options.config.resetOnlyAfterPowerUp = true;
                                       options.config.resetWindowMs = 0;
                                     },
                                     [](virtualkey::VirtualKeyProcess& key) { key.autoTouch(30); },
                                     img::kResetTooLate286, nullptr},
                    RefusedResetCase{"NoTouchInTime",
                                     [](virtualkey::Options& options) { options.config.userActionTimeoutMs = 500; },
                                     [](virtualkey::VirtualKeyProcess&) {}, img::kResetNoTouch287, nullptr},
                    RefusedResetCase{"AnotherStatus", [](virtualkey::Options&) {},
                                     [](virtualkey::VirtualKeyProcess& key) { key.fault("status 0x27"); },
                                     img::kResetRefused288, "(status 0x27)"},
                    // The key refused the request, but the answer the program got was a transport error:
                    // it cannot know, and says the reset failed.
                    RefusedResetCase{"AnswerLost", [](virtualkey::Options&) {},
                                     [](virtualkey::VirtualKeyProcess& key) { key.fault("hid-error 0x7F"); },
                                     img::kResetFailed289, nullptr}),
    [](const testing::TestParamInfo<RefusedResetCase>& info) { return info.param.name; });

// A key that answers an enrolment step with a bare status byte: the first step (no template
// begun) fails the enrolment; a later one with a status of 1 to 9 is a refused sample, after
// which the enrolment goes on.
TEST_F(FlowTest, ABareStatusToTheFirstEnrolmentStepEnrolsNothing) {
  startOnList("1234", 1);
  // Good fingers are at hand, so the failure can come only from the status set below.
  ASSERT_TRUE(key->autoFinger(30, {0}));
  ASSERT_TRUE(driver->click(addButton()));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  // The PIN check (getRetries, getKeyAgreement, getPINToken, getRetries), whose token the
  // enrolment uses: the fifth request is the first step.
  ASSERT_TRUE(key->fault("status 0x02 after 4"));
  // Typed here instead of through verifyPin, because the fault has to be set between the arrival
  // of the PIN screen and the click on OK.
  typeInto(*driver, pinBoxes(*driver)[0], "1234");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  // Watched on every turn of the window until the alert stands.
  bool successSeen = false;
  ASSERT_TRUE(driver->waitUntil(
      [&] {
        // Once true it stays true, so a success message that shows for a single turn and vanishes
        // again is still caught.
        successSeen = successSeen || successBegun();
        return driver->runningTag() == kTagAlert && !scene::Director::instance().inTransition();
      },
      10000));
  EXPECT_NE(driver->findSprite(img::kKeyLocked277), nullptr);
  EXPECT_FALSE(successSeen) << "no Enrollment Successful on the way to the alert";
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_EQ(keyTemplates(), 1);
}

TEST_F(FlowTest, ABareRefusedStatusToALaterStepIsARefusedSample) {
  startOnList("1234", 1);
  // No automatic finger is set: the test gives the samples one by one to know exactly which
  // request meets the fault.
  ASSERT_TRUE(driver->click(addButton()));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  // As above; the seventh request is the second sample after the first step.
  ASSERT_TRUE(key->fault("status 0x03 after 6"));
  typeInto(*driver, pinBoxes(*driver)[0], "1234");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagRegistration));
  // Two good samples (the first step and the one after it); the key answers the next request
  // with the bare status at once.
  for (int sample = 0; sample < 2; ++sample) {
    // Each finger needs a wait to land in, so the key must have asked for the sample first.
    ASSERT_TRUE(key->waitFor("finger", 10000)) << "sample " << sample;
    ASSERT_TRUE(key->finger(0));
  }
  // The refused-sample flash: the hint for a finger too far left (0x03), at full opacity.
  ASSERT_TRUE(driver->waitUntil(
      [&] {
        scene::Sprite* hint = driver->findSprite(img::kHintMoreRight293);
        return hint != nullptr && hint->opacity() == 255;
      },
      10000))
      << "the refused-sample flash";
  EXPECT_EQ(driver->state().sampleProgress.load(), 2) << "the refusal counts no sample";
  // The next good sample is the third of five, on the screen too.
  const std::vector<scene::ProgressValue*> progress = driver->nodesOf<scene::ProgressValue>();
  ASSERT_EQ(progress.size(), 1u);
  ASSERT_TRUE(key->finger(0));
  // Waits for any change from 2, not for 3, so that a jump to 4 ends the wait and is caught by the
  // exact check that follows.
  ASSERT_TRUE(driver->waitUntil([&] { return driver->state().sampleProgress.load() != 2; }, 10000));
  EXPECT_EQ(driver->state().sampleProgress.load(), 3);
  // The displayed value may trail the count, so it gets its own wait; the exact check afterwards
  // catches an overshoot.
  EXPECT_TRUE(driver->waitUntil([&] { return progress[0]->value() >= 3; }, 10000));
  EXPECT_EQ(progress[0]->value(), 3);
  // The rest by themselves; a wait already begun takes no automatic finger.
  ASSERT_TRUE(key->autoFinger(30, {0}));
  // The key is already waiting for the fourth sample, so that one is given by hand; the fifth
  // comes from the automatic finger: 3 + 1 + 1 = 5.
  ASSERT_TRUE(key->finger(0));
  ASSERT_TRUE(driver->waitUntil([&] { return promptShown(); }, 10000)) << "the enrolment goes on and completes";
  EXPECT_EQ(keyTemplates(), 2);
  ASSERT_TRUE(driver->clickButton(img::kDoneNormal256));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
}

// Each screen a key can be pulled out on, reached the way a user reaches it.
struct PulledOutCase {
  const char* name;
  // Only has to set off the way to the screen; the test itself waits for the tag to arrive.
  std::function<void(FlowTest&)> reach;
  int tag;
};

void PrintTo(const PulledOutCase& pulledOut, std::ostream* out) { *out << pulledOut.name; }

// The using declarations make protected members public, since the reach functions are lambdas
// outside the class. They receive a FlowTest and cast it down, which is valid because the test
// passes its own PulledOutTest object.
class PulledOutTest : public FlowTest, public testing::WithParamInterface<PulledOutCase> {
 public:
  using FlowTest::addButton;
  using FlowTest::driver;
  using FlowTest::verifyPin;
};

TEST_P(PulledOutTest, TheStartScreenFollows) {
  startOnList("1234", 1);
  GetParam().reach(*this);
  ASSERT_TRUE(driver->waitForScreen(GetParam().tag));
  ASSERT_TRUE(key->unplug());
  ASSERT_TRUE(driver->waitForScreen(kTagStart));
  // The start screen alone is not enough: the program's shared state must also have dropped the
  // key.
  EXPECT_EQ(driver->state().keyConnected.load(), 0);
  EXPECT_NE(driver->findSprite(img::kCaptionKeyNotDetected228), nullptr);
}

// List needs no step because startOnList ends there, and Alert and Result are entered by a
// navigation call instead of clicks.
INSTANTIATE_TEST_SUITE_P(Screens, PulledOutTest,
                         testing::Values(PulledOutCase{"List", [](FlowTest&) {}, kTagList},
                                         PulledOutCase{"Pin",
                                                       [](FlowTest& test) {
                                                         static_cast<PulledOutTest&>(test).driver->clickButton(
                                                             img::kChangePinTabNormal264);
                                                       },
                                                       kTagPin},
                                         PulledOutCase{"Registration",
                                                       [](FlowTest& test) {
                                                         auto& self = static_cast<PulledOutTest&>(test);
                                                         // No finger is set, so the key is pulled out while
                                                         // the enrolment is still unfinished.
                                                         self.driver->click(self.addButton());
                                                         self.verifyPin("1234");
                                                       },
                                                       kTagRegistration},
                                         PulledOutCase{"Reset",
                                                       [](FlowTest& test) {
                                                         static_cast<PulledOutTest&>(test).driver->clickButton(
                                                             img::kFactoryResetTabNormal235);
                                                       },
                                                       kTagReset},
                                         PulledOutCase{"Info",
                                                       [](FlowTest& test) {
                                                         static_cast<PulledOutTest&>(test).driver->clickButton(
                                                             img::kInfoTabNormal232);
                                                       },
                                                       kTagInfo},
                                         PulledOutCase{"Alert", [](FlowTest&) { goToAlert(0); }, kTagAlert},
                                         PulledOutCase{"Result", [](FlowTest&) { goToResult(0); }, kTagResult}),
                         [](const testing::TestParamInfo<PulledOutCase>& info) { return info.param.name; });

}  // namespace

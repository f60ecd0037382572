// The screens without a mouse: Tab and Shift+Tab through the controls in reading order, Return
// and Space on the focused one, Return and Escape for the screen's primary and cancelling
// buttons, and the main tasks done with the keyboard alone.
#include "guitest.h"
#include "imageids.h"

namespace {

// Works the screens by key presses alone and checks where the focus goes, which screen follows and
// what the key holds afterwards. The helpers press Tab and read the running scene's focused node,
// so a walk is compared as a list of accessible names. The number of Tabs to a control depends on
// the key's state, since each fingerprint adds a delete button in front and disabled controls are
// passed over. Tasks that change the key are confirmed from its own state, not just from the
// screen.
class KeyboardNavigationTest : public GuiTest {
 protected:
  // Asks the running scene each time, so it stays right after a screen change; it is null while no
  // control has the focus.
  scene::Node* focused() { return driver->runningScene()->focusedNode(); }

  void tab(int times = 1, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    for (int press = 0; press < times; ++press) driver->pressKey(Qt::Key_Tab, modifiers);
  }

  // The focus as the names of the controls it visits, one Tab (or Shift+Tab) at a time.
  std::vector<std::string> focusWalk(int presses, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    std::vector<std::string> names;
    for (int press = 0; press < presses; ++press) {
      tab(1, modifiers);
      // The name is taken after the press, so the first entry is where the first Tab led and not
      // where the walk began.
      names.push_back(focused() != nullptr ? focused()->accessibleName().toStdString() : "(none)");
    }
    return names;
  }
};

using Names = std::vector<std::string>;

TEST_F(KeyboardNavigationTest, TabWalksTheListInReadingOrderRoundTheEndAndShiftTabWalksBack) {
  startOnList("1234", 2);
  EXPECT_EQ(focused(), nullptr) << "no control has the focus when a screen opens";
  // Six controls and seven presses: the last one goes round the end to the first control again.
  EXPECT_EQ(focusWalk(7), (Names{"Delete Fingerprint 1", "Delete Fingerprint 2", "Add fingerprint", "Change PIN",
                                 "Factory Reset", "Info", "Delete Fingerprint 1"}));
  shoot("focus-on-delete");
  // The walk back starts from the first delete button, so it crosses the beginning and reaches
  // Info first.
  EXPECT_EQ(focusWalk(2, Qt::ShiftModifier), (Names{"Info", "Factory Reset"}));
  shoot("focus-on-tab");
}

TEST_F(KeyboardNavigationTest, DisabledAndTransparentControlsAreSkipped) {
  startKey();
  ASSERT_TRUE(key->setPin("1234"));
  ASSERT_TRUE(key->addTemplate("finger0"));
  // No tries left locks the key, which disables everything on the list that would need the PIN.
  ASSERT_TRUE(key->setPinRetries(0));
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  // Locked: the delete button, Add fingerprint and Change PIN take no key.
  EXPECT_EQ(focusWalk(3), (Names{"Factory Reset", "Info", "Factory Reset"}));
  // The walk of three ended on Factory Reset, so Return must open the reset screen.
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagReset));
}

TEST_F(KeyboardNavigationTest, CreatePinAndEnrolWithTheKeyboardAlone) {
  startOnList("", 0);
  // Set before enrolment begins, because the test itself gives no finger samples later on.
  ASSERT_TRUE(key->autoFinger(60));
  EXPECT_EQ(focusWalk(1), (Names{"Add fingerprint"}));
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  // Typed without a click or Tab first: the PIN screen opens with its first box ready for input.
  driver->type("2468");
  driver->pressKey(Qt::Key_Tab);
  driver->type("2468");
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagResult));
  driver->pressKey(Qt::Key_Return);  // OK, the primary button
  ASSERT_TRUE(driver->waitForScreen(kTagRegistration));
  // While the key waits for samples, Continue is transparent: Cancel is the only control.
  EXPECT_EQ(focusWalk(2), (Names{"Cancel", "Cancel"}));
  // The two buttons can take the focus only once the prompt is up. On failure the message tells
  // the screen, the progress and the key's state.
  ASSERT_TRUE(driver->waitUntil([this] { return driver->enrolmentPromptShown(); }))
      << driver->runningTag() << " " << driver->state().sampleProgress.load() << " " << key->stateJson();
  EXPECT_EQ(focusWalk(2), (Names{"Continue", "Done"}));
  shoot("focus-on-done");
  // The focus stands on Done here. Clearing it makes sure that Escape works through the screen's
  // cancelling button and not through the focused one.
  driver->runningScene()->setFocusedNode(nullptr);
  driver->pressKey(Qt::Key_Escape);  // Done
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_EQ(keyTemplates(), 1);
  EXPECT_EQ(keyPinHash(), hashOf("2468"));
}

TEST_F(KeyboardNavigationTest, DeleteWithTheKeyboardAlone) {
  startOnList("1234", 2);
  tab(2);
  // The second Tab lands on the second row, which deleteButton() counts as 1.
  ASSERT_EQ(focused(), driver->deleteButton(1));
  driver->pressKey(Qt::Key_Space);
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  driver->type("1234");
  driver->pressKey(Qt::Key_Return);
  // The key is asked first, so the deletion is known to be done there before the list is awaited.
  ASSERT_TRUE(driver->waitUntil([this] { return keyTemplates() == 1; }));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  // The remaining finger0 shows that the focused row was deleted and not the first one.
  EXPECT_EQ(keyState()["authenticator"]["templates"][0]["name"].asString(), "finger0");
}

TEST_F(KeyboardNavigationTest, ChangePinWithTheKeyboardAlone) {
  startOnList("1234", 0);
  EXPECT_EQ(focusWalk(2), (Names{"Add fingerprint", "Change PIN"}));
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  driver->type("1234");
  driver->pressKey(Qt::Key_Tab);
  driver->type("5678");
  driver->pressKey(Qt::Key_Tab);
  driver->type("5678");
  // The focus is in the last box already, and a further Tab neither wraps nor moves on to the
  // buttons.
  EXPECT_EQ(focusWalk(1), (Names{"Confirm PIN"})) << "the boxes keep Tab to themselves";
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagResult));
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_EQ(keyPinHash(), hashOf("5678"));
}

// Once no box has the keys (a click beside them), Tab walks the boxes and the buttons alike.
TEST_F(KeyboardNavigationTest, OutsideTheBoxesTabReachesCancelAndOk) {
  startOnList("1234", 0);
  tab(2);
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  driver->clickAt(250, 180);
  EXPECT_EQ(focused(), nullptr);
  // With nothing focused, Shift+Tab begins at the last control that can take the focus.
  EXPECT_EQ(focusWalk(1, Qt::ShiftModifier), (Names{"Cancel"})) << "OK is disabled while the boxes are empty";
  shoot("focus-on-cancel");
  // From that last control, Tab goes round to the first box; the typing below shows that the box
  // really receives keys again.
  EXPECT_EQ(focusWalk(1), (Names{"Current PIN"}));
  driver->type("1234");
  EXPECT_EQ(driver->nodesOf<scene::EditBox>()[0]->text(), "1234");
}

TEST_F(KeyboardNavigationTest, EscapeCancelsThePinScreenEvenFromABox) {
  startOnList("1234", 1);
  // With one fingerprint the first Tab is on its delete button, so this PIN screen is asking on
  // behalf of a deletion.
  tab(1);
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  driver->type("12");
  driver->pressKey(Qt::Key_Escape);
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  // Cancelling must leave the fingerprint on the key.
  EXPECT_EQ(keyTemplates(), 1);
}

TEST_F(KeyboardNavigationTest, FactoryResetUpToTheTouchPromptThenNothingTakesAKey) {
  startOnList("1234", 1);
  // One delete button, Add fingerprint and Change PIN come first, so Factory Reset is the fourth
  // stop.
  tab(4);
  ASSERT_EQ(focused()->accessibleName(), "Factory Reset");
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagReset));
  driver->pressKey(Qt::Key_Return);  // Proceed
  EXPECT_NE(driver->findSprite(img::kResetQuestion245), nullptr);
  driver->pressKey(Qt::Key_Return);  // OK
  // The key waiting for a touch shows that the reset command has reached it, and only then are the
  // buttons covered.
  ASSERT_TRUE(key->waitFor("touch", 10000));
  EXPECT_EQ(focusWalk(1), (Names{"(none)"})) << "the buttons under the touch prompt take no focus";
  // Neither key may cancel or repeat the reset while the key waits; the screen must still be the
  // same afterwards.
  driver->pressKey(Qt::Key_Escape);
  driver->pressKey(Qt::Key_Return);
  driver->run(300);
  EXPECT_EQ(driver->runningTag(), kTagReset);
  shoot("touch-prompt");
  ASSERT_TRUE(key->touch());
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_EQ(keyTemplates(), 0);
}

TEST_F(KeyboardNavigationTest, InformationAndBack) {
  startOnList("1234", 0);
  // Without fingerprints there is no delete button, so four Tabs reach Info here, where with one
  // fingerprint they reach Factory Reset.
  tab(4);
  ASSERT_EQ(focused()->accessibleName(), "Info");
  driver->pressKey(Qt::Key_Space);
  ASSERT_TRUE(driver->waitForScreen(kTagInfo));
  EXPECT_EQ(focusWalk(1), (Names{"Close"}));
  shoot("focus-on-close");
  // Close is the only control and has the focus; without it, Escape has to find the button by its
  // role on the screen.
  driver->runningScene()->setFocusedNode(nullptr);
  driver->pressKey(Qt::Key_Escape);
  ASSERT_TRUE(driver->waitForScreen(kTagList));
}

}  // namespace

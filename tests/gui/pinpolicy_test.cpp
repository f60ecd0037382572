// Keys whose PIN rules stand in the way: a key that wants its PIN changed before it grants a
// token with it (forcePINChange), whether it said so when it arrived or only refuses the PIN
// later, and a key that asks for verification for everything while it has no PIN (alwaysUv).
// Each gets the PIN screen that says what to do, and a right PIN is never called wrong.
#include <algorithm>

#include "guitest.h"

namespace {

using guitest::pinBoxes;
using guitest::typeInto;

virtualkey::Options standardKey() {
  virtualkey::Options options;
  options.config = virtualkey::KeyConfig::forProfile(virtualkey::Profile::Standard);
  return options;
}

class PinPolicyTest : public GuiTest {
 protected:
  bool labelShown(const QString& text) { return guitest::labelShown(*driver, text); }

  // On the change screen: the current PIN and the new one twice, then the result screen's OK.
  void changePin(const char* current, const char* next) {
    const std::vector<scene::EditBox*> boxes = pinBoxes(*driver);
    ASSERT_EQ(boxes.size(), 3u);
    typeInto(*driver, boxes[0], current);
    typeInto(*driver, boxes[1], next);
    typeInto(*driver, boxes[2], next);
    driver->pressKey(Qt::Key_Return);
    ASSERT_TRUE(driver->waitForScreen(kTagResult));
    ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  }

  void unlockListWith(const char* pin) {
    ASSERT_TRUE(driver->waitForScreen(kTagPin));
    ASSERT_NE(driver->findSprite(img::kUnlockListTitle304), nullptr);
    typeInto(*driver, pinBoxes(*driver)[0], pin);
    driver->pressKey(Qt::Key_Return);
    ASSERT_TRUE(driver->waitForScreen(kTagList));
  }

  static constexpr const char* kWantsNewPin = "This key asks for a new PIN before it can be used.";
  static constexpr const char* kNewPinRefused = "The key refused this new PIN: it asks for a longer or different one.";
};

// What the key said when it arrived: the change of PIN comes first, and once done the list opens
// with the new PIN.
TEST_F(PinPolicyTest, AKeyThatSaysItWantsANewPinOpensOnTheChange) {
  virtualkey::Options options = standardKey();
  options.config.forcePinChange = true;
  startKey(options);
  ASSERT_TRUE(key->setPin("1234"));
  ASSERT_TRUE(key->addTemplate("Left thumb"));
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  EXPECT_NE(driver->findSprite(img::kChangePinTitle267), nullptr);
  EXPECT_TRUE(labelShown(kWantsNewPin));
  shoot("change-first");

  changePin("1234", "5678");
  unlockListWith("5678");
  EXPECT_NE(guitest::buttonNamed(*driver, "Rename Left thumb"), nullptr);
  EXPECT_FALSE(keyState()["authenticator"]["forcePinChange"].asBool());
  EXPECT_EQ(keyPinHash(), hashOf("5678"));
}

// The key starts refusing its PIN after it arrived: the right PIN is not called wrong (no retry
// is lost), and the change of PIN follows with the reason.
TEST_F(PinPolicyTest, ARightPinTheKeyRefusesByItsRulesLeadsToTheChange) {
  startKey(standardKey());
  ASSERT_TRUE(key->setPin("1234"));
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  ASSERT_TRUE(key->setForcePinChange(true));
  const int retriesBefore = keyState()["authenticator"]["pinRetries"].asInt();
  typeInto(*driver, pinBoxes(*driver)[0], "1234");
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitUntil([this] { return driver->findSprite(img::kChangePinTitle267) != nullptr; }));
  EXPECT_TRUE(labelShown(kWantsNewPin));
  EXPECT_EQ(driver->findSprite(img::kWrongPin282), nullptr);
  EXPECT_EQ(keyState()["authenticator"]["pinRetries"].asInt(), retriesBefore);

  changePin("1234", "24680");
  unlockListWith("24680");
  EXPECT_EQ(keyPinHash(), hashOf("24680"));
}

// Without a PIN, a key that asks for verification for everything opens on the PIN's creation.
TEST_F(PinPolicyTest, AKeyThatAsksForVerificationForEverythingAsksForAPinFirst) {
  virtualkey::Options options = standardKey();
  options.config.alwaysUv = true;
  startKey(options);
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  EXPECT_NE(driver->findSprite(img::kCreatePinTitle268), nullptr);
  EXPECT_TRUE(labelShown("This key asks for a PIN for everything: create one to use it."));
  shoot("create-first");
  const std::vector<scene::EditBox*> boxes = pinBoxes(*driver);
  ASSERT_EQ(boxes.size(), 2u);
  typeInto(*driver, boxes[0], "1234");
  typeInto(*driver, boxes[1], "1234");
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagResult));
  EXPECT_EQ(keyPinHash(), hashOf("1234"));
}

// A new PIN the key's rules refuse is said to be refused (not a wrong current PIN), and can be
// typed again on the same screen.
TEST_F(PinPolicyTest, ANewPinTheKeyRefusesIsSaidAndTypedAgain) {
  startOnList("1234", 1);
  ASSERT_TRUE(driver->clickButton(img::kChangePinTabNormal264));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  std::vector<scene::EditBox*> boxes = pinBoxes(*driver);
  ASSERT_EQ(boxes.size(), 3u);
  typeInto(*driver, boxes[0], "1234");
  typeInto(*driver, boxes[1], "0000");
  typeInto(*driver, boxes[2], "0000");
  // The retry counter and the key agreement pass; the change is refused by the key's rules.
  ASSERT_TRUE(key->fault("status 0x37 after 2"));
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitUntil([this] { return labelShown(kNewPinRefused); }));
  EXPECT_EQ(driver->runningTag(), kTagPin);
  EXPECT_EQ(driver->findSprite(img::kWrongPin282), nullptr) << "the current PIN was right";
  EXPECT_EQ(boxes[0]->text(), "1234") << "the current PIN stays";
  EXPECT_TRUE(boxes[1]->text().empty());
  EXPECT_TRUE(boxes[2]->text().empty());
  shoot("new-pin-refused");

  typeInto(*driver, boxes[1], "13579");
  typeInto(*driver, boxes[2], "13579");
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagResult));
  EXPECT_EQ(keyPinHash(), hashOf("13579"));
}

}  // namespace

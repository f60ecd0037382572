// Several keys attached: the user sees them all, chooses the one the window works on by mouse,
// keyboard or screen reader, and nothing the program does reaches the other keys. Keys plugged
// in or pulled out beside the chosen one leave its screen as it is; the chosen key pulled out
// hands over to the one left, or to the choice among several.
#include <algorithm>
#include <memory>

#include "guitest.h"

namespace {

using guitest::buttonNamed;
using guitest::pinBoxes;
using guitest::typeInto;

virtualkey::Options standardKey(bool plugged = true) {
  virtualkey::Options options;
  options.config = virtualkey::KeyConfig::forProfile(virtualkey::Profile::Standard);
  options.startPlugged = plugged;
  return options;
}

virtualkey::Options supportedModel(bool plugged = true) {
  virtualkey::Options options;
  options.startPlugged = plugged;
  return options;
}

class KeyChoiceTest : public GuiTest {
 protected:
  // The keys of the test, in the order the program is told their paths; key is the first.
  void startKeys(const std::vector<virtualkey::Options>& options) {
    for (const virtualkey::Options& each : options) {
      std::string error;
      keys_.push_back(virtualkey::VirtualKeyProcess::start(each, &error, VIRTUAL_KEY_EXECUTABLE));
      ASSERT_NE(keys_.back(), nullptr) << error;
    }
  }

  void launchOnAll() {
    std::vector<std::string> paths;
    for (const auto& each : keys_) paths.push_back(each->devicePath());
    driver = std::make_unique<guidriver::Driver>(paths, SCREENSHOT_FOLDER);
    driver->launch();
  }

  virtualkey::VirtualKeyProcess& keyAt(std::size_t index) { return *keys_.at(index); }

  static int requestsOf(virtualkey::KeyControl& control) {
    const auto state = virtualkey::Json::parse(control.stateJson());
    return state ? (*state)["requests"].asInt() : -1;
  }

  // The rows of the choice screen, in order, as a screen reader names them.
  std::vector<QString> choiceRows() {
    std::vector<QString> rows;
    for (scene::Button* button : driver->buttons()) {
      if (button->accessibleName() != "Close") rows.push_back(button->accessibleName());
    }
    return rows;
  }

  scene::Button* rowStartingWith(const QString& start) {
    for (scene::Button* button : driver->buttons()) {
      if (button->accessibleName().startsWith(start)) return button;
    }
    return nullptr;
  }

  // The line on the list that says how many keys are attached; null when it is not there.
  scene::Button* chooseKeyLine() {
    for (scene::Button* button : driver->buttons()) {
      if (button->accessibleName().startsWith("Choose the key")) return button;
    }
    return nullptr;
  }

  void openChoice() {
    scene::Button* line = chooseKeyLine();
    ASSERT_NE(line, nullptr) << "the list says several keys are attached";
    ASSERT_TRUE(driver->click(line));
    ASSERT_TRUE(driver->waitForScreen(kTagKeys));
  }

  void TearDown() override {
    GuiTest::TearDown();
    keys_.clear();
  }

  std::vector<std::unique_ptr<virtualkey::VirtualKeyProcess>> keys_;
};

// A standard key found first and the supported model second: the supported model is handled,
// both are offered with what they offer, and once the standard key is chosen its PIN, list,
// information and passkeys are all its own while the other key hears nothing more.
TEST_F(KeyChoiceTest, TheChosenKeyAloneIsWorkedOn) {
  startKeys({standardKey(), supportedModel()});
  ASSERT_TRUE(keyAt(0).setPin("1234"));
  ASSERT_TRUE(keyAt(0).addTemplate("Left thumb"));
  ASSERT_TRUE(keyAt(1).addTemplate("finger0"));
  launchOnAll();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_EQ(driver->state().keyPath, keyAt(1).devicePath()) << "the supported model is the default";
  shoot("list-two-keys");

  openChoice();
  const std::vector<QString> rows = choiceRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].toStdString(), "Quorvex2 Bio, Fingerprints, plugged in 2nd, " + keyAt(1).devicePath() + ", in use");
  EXPECT_EQ(rows[1].toStdString(),
            "Virtual FIDO2 Fingerprint Key, Fingerprints and passkeys, plugged in 1st, " + keyAt(0).devicePath());
  EXPECT_EQ(driver->runningScene()->focusedNode(), rowStartingWith("Quorvex2 Bio")) << "the first row has the focus";
  shoot("choice");

  const int supportedRequests = requestsOf(keyAt(1));
  ASSERT_TRUE(driver->click(rowStartingWith("Virtual FIDO2")));
  ASSERT_TRUE(driver->waitForScreen(kTagPin)) << "the standard key lists its fingerprints under the PIN";
  typeInto(*driver, pinBoxes(*driver)[0], "1234");
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_EQ(driver->state().keyPath, keyAt(0).devicePath());
  EXPECT_NE(buttonNamed(*driver, "Rename Left thumb"), nullptr) << "the chosen key's own list";

  ASSERT_TRUE(driver->click(driver->findButton(img::kInfoNarrowTabNormal510)));
  ASSERT_TRUE(driver->waitForScreen(kTagInfo));
  std::vector<QString> texts;
  for (const scene::Label* label : driver->nodesOf<scene::Label>()) texts.push_back(label->text());
  for (const char* expected : {"Virtual FIDO2 Fingerprint Key", "One of 2 keys attached is shown."}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), QString(expected)), texts.end()) << expected;
  }
  ASSERT_TRUE(driver->clickButton(img::kCloseIcon217));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  ASSERT_TRUE(driver->click(driver->findButton(img::kPasskeysTabNormal501)));
  ASSERT_TRUE(driver->waitForScreen(kTagPasskeys));
  ASSERT_TRUE(driver->waitUntil([this] { return keyAt(0).waitFor("idle", 0) && !driver->state().workerPosted.load(); }));
  driver->run(300);
  EXPECT_EQ(requestsOf(keyAt(1)), supportedRequests) << "nothing reached the key not chosen";
}

// Keyboard alone: the line that opens the choice takes the focus, Tab moves over the rows,
// Return chooses; choosing the key in use goes back to its list.
TEST_F(KeyChoiceTest, ChosenWithTheKeyboard) {
  startKeys({supportedModel(), supportedModel()});
  ASSERT_TRUE(keyAt(0).addTemplate("finger0"));
  launchOnAll();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  ASSERT_TRUE(driver->runningScene()->setFocusedNode(chooseKeyLine()));
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagKeys));
  const std::vector<QString> rows = choiceRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0], rows[1]) << "two keys of one model are told apart";
  EXPECT_TRUE(rows[0].endsWith(", in use"));

  driver->pressKey(Qt::Key_Return);  // the key in use: back to its list
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_EQ(driver->state().keyPath, keyAt(0).devicePath());
  EXPECT_EQ(driver->addFingerprintButton() != nullptr, true);

  openChoice();
  const int firstRequests = requestsOf(keyAt(0));
  driver->pressKey(Qt::Key_Tab);
  scene::Node* focused = driver->runningScene()->focusedNode();
  ASSERT_NE(focused, nullptr);
  EXPECT_EQ(focused->accessibleName(), rows[1]) << "Tab moves on to the other key";
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitUntil([this] { return driver->state().keyPath == keyAt(1).devicePath(); }));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_EQ(driver->state().templateCount(), 0u) << "the second key's empty list";
  EXPECT_EQ(requestsOf(keyAt(0)), firstRequests) << "nothing reached the key left";
}

// Another key plugged in and pulled out beside the chosen one leaves its screen as it is and only
// changes the line that counts the keys; nothing but the question what it is goes to the newcomer.
TEST_F(KeyChoiceTest, AKeyComingAndGoingBesideTheChosenOneLeavesItsScreen) {
  startKeys({supportedModel(), standardKey(false)});
  ASSERT_TRUE(keyAt(0).addTemplate("finger0"));
  launchOnAll();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  scene::Scene* list = driver->runningScene();
  EXPECT_EQ(chooseKeyLine(), nullptr) << "one key: no choice";

  ASSERT_TRUE(keyAt(1).plug());
  ASSERT_TRUE(driver->waitUntil([this] { return chooseKeyLine() != nullptr; }));
  EXPECT_EQ(driver->runningScene(), list) << "the list stays";
  EXPECT_EQ(chooseKeyLine()->accessibleName(), "Choose the key (2 attached)");
  EXPECT_EQ(driver->state().keyPath, keyAt(0).devicePath());

  ASSERT_TRUE(keyAt(1).unplug());
  ASSERT_TRUE(driver->waitUntil([this] { return chooseKeyLine() == nullptr; }));
  EXPECT_EQ(driver->runningScene(), list);
  EXPECT_EQ(driver->state().keyConnected.load(), 1);
}

// The chosen key pulled out: with one key left that key is taken up; with several the choice
// comes up, without Close (there is no key in use to go back to), and no key is worked on until
// one is chosen.
TEST_F(KeyChoiceTest, TheChosenKeyPulledOutHandsOver) {
  startKeys({supportedModel(), supportedModel(), standardKey()});
  ASSERT_TRUE(keyAt(1).addTemplate("finger0"));
  launchOnAll();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  ASSERT_EQ(driver->state().keyPath, keyAt(0).devicePath());

  ASSERT_TRUE(keyAt(0).unplug());
  ASSERT_TRUE(driver->waitForScreen(kTagKeys));
  EXPECT_EQ(choiceRows().size(), 2u);
  EXPECT_EQ(driver->findButton(img::kCloseIcon217), nullptr);
  for (const QString& row : choiceRows()) EXPECT_FALSE(row.endsWith(", in use")) << row.toStdString();
  shoot("chosen-key-gone");
  const int requestsBefore = requestsOf(keyAt(1)) + requestsOf(keyAt(2));
  driver->run(500);
  EXPECT_EQ(requestsOf(keyAt(1)) + requestsOf(keyAt(2)), requestsBefore) << "no key is worked on unchosen";

  ASSERT_TRUE(keyAt(2).unplug());
  ASSERT_TRUE(driver->waitForScreen(kTagList)) << "the one key left is taken up";
  EXPECT_EQ(driver->state().keyPath, keyAt(1).devicePath());
  EXPECT_EQ(driver->state().templateCount(), 1u);
}

}  // namespace

// What a screen reader finds on each screen: the controls and texts with their roles and names
// (the names being what the images read), their states, and buttons pressed through it.
#include <QAccessible>
#include <QAccessibleInterface>

#include "focusannouncement.h"
#include "guitest.h"
#include "imageids.h"

namespace {

struct Item {
  QAccessible::Role role;
  std::string name;
  bool operator==(const Item& other) const { return role == other.role && name == other.name; }
};

void PrintTo(const Item& item, std::ostream* out) { *out << "{" << item.role << ", \"" << item.name << "\"}"; }

using Items = std::vector<Item>;

constexpr QAccessible::Role kText = QAccessible::StaticText;
constexpr QAccessible::Role kButton = QAccessible::PushButton;

class AccessibilityTest : public GuiTest {
 protected:
  QAccessibleInterface* window() { return QAccessible::queryAccessibleInterface(&scene::Director::instance().view()); }

  Items tree() {
    Items items;
    QAccessibleInterface* top = window();
    if (top == nullptr) return items;
    for (int index = 0; index < top->childCount(); ++index) {
      QAccessibleInterface* child = top->child(index);
      items.push_back({child->role(), child->text(QAccessible::Name).toStdString()});
      EXPECT_EQ(child->parent(), top);
      EXPECT_EQ(top->indexOfChild(child), index);
    }
    return items;
  }

  QAccessibleInterface* named(const std::string& name) {
    QAccessibleInterface* top = window();
    for (int index = 0; top != nullptr && index < top->childCount(); ++index) {
      QAccessibleInterface* child = top->child(index);
      if (child->text(QAccessible::Name).toStdString() == name) return child;
    }
    return nullptr;
  }

  // Presses through the reader's action, as a screen reader user would.
  bool press(const std::string& name) {
    QAccessibleInterface* button = named(name);
    if (button == nullptr || button->actionInterface() == nullptr) return false;
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    return true;
  }

  const Items frame{{kText, "Quorvex2"}, {kText, "Security key connected"}};
  const Items tabs{{kButton, "Change PIN"}, {kButton, "Factory Reset"}, {kButton, "Info"}};
};

Items operator+(Items first, const Items& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

TEST_F(AccessibilityTest, TheListNamesEveryRowAndControlInReadingOrder) {
  startOnList("1234", 2);
  QAccessibleInterface* top = window();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->role(), QAccessible::Window);
  EXPECT_EQ(tree(), (frame +
                     Items{{kText, "Fingerprint 1"},
                           {kButton, "Delete Fingerprint 1"},
                           {kText, "Fingerprint 2"},
                           {kButton, "Delete Fingerprint 2"},
                           {kButton, "Add fingerprint"}} +
                     tabs));
  QAccessibleInterface* add = named("Add fingerprint");
  ASSERT_NE(add, nullptr);
  EXPECT_TRUE(add->state().focusable);
  EXPECT_FALSE(add->state().disabled);
  EXPECT_TRUE(top->rect().contains(add->rect())) << "the button's place lies in the window";
  EXPECT_GT(add->rect().width(), 0);
}

TEST_F(AccessibilityTest, AFullKeyShowsAddFingerprintDisabled) {
  startOnList("1234", 3);
  QAccessibleInterface* add = named("Add fingerprint");
  ASSERT_NE(add, nullptr);
  EXPECT_TRUE(add->state().disabled);
  EXPECT_FALSE(add->state().focusable);
}

TEST_F(AccessibilityTest, PinBoxesArePasswordFieldsNamedByTheirLabels) {
  startOnList("1234", 0);
  ASSERT_TRUE(press("Change PIN"));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  EXPECT_EQ(tree(), (frame + Items{{kText, "Change PIN"},
                                   {kText, "Current PIN"},
                                   {QAccessible::EditableText, "Current PIN"},
                                   {kText, "New PIN"},
                                   {QAccessible::EditableText, "New PIN"},
                                   {kText, "Confirm PIN"},
                                   {QAccessible::EditableText, "Confirm PIN"},
                                   {kButton, "Cancel"},
                                   {kButton, "OK"}}));
  QAccessibleInterface* current = named("Current PIN");
  // The label comes first; the box is the second of that name.
  QAccessibleInterface* top = window();
  current = top->child(top->indexOfChild(current) + 1);
  ASSERT_EQ(current->role(), QAccessible::EditableText);
  EXPECT_TRUE(current->state().passwordEdit);
  EXPECT_TRUE(current->state().focused) << "the box that takes the typing";
  EXPECT_EQ(top->focusChild(), current);
  EXPECT_TRUE(named("OK")->state().disabled) << "OK waits for the PINs";
  // Focus moved by the keyboard is what the reader finds focused.
  driver->pressKey(Qt::Key_Tab);
  QAccessibleInterface* next = top->child(top->indexOfChild(named("New PIN")) + 1);
  ASSERT_NE(next, nullptr);
  ASSERT_EQ(next->role(), QAccessible::EditableText);
  EXPECT_TRUE(next->state().focused) << "the New PIN box, after Tab";
  EXPECT_FALSE(current->state().focused) << "the Current PIN box no more";
  EXPECT_EQ(top->focusChild(), next);
  driver->pressKey(Qt::Key_Escape);
  ASSERT_TRUE(driver->waitForScreen(kTagList));
}

// Each focus change is announced once, with the control a reader then finds focused.
TEST_F(AccessibilityTest, FocusChangesAreAnnouncedAndFoundFocused) {
  startOnList("1234", 0);
  std::vector<std::string> announced;
  scene::accessibility::setFocusListener(
      [&](scene::Node* node) { announced.push_back(node->accessibleName().toStdString()); });
  driver->pressKey(Qt::Key_Tab);
  QAccessibleInterface* add = named("Add fingerprint");
  ASSERT_NE(add, nullptr);
  EXPECT_TRUE(add->state().focused);
  EXPECT_EQ(window()->focusChild(), add);
  // The reader's own focus action moves the keyboard focus too.
  named("Info")->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
  EXPECT_EQ(driver->runningScene()->focusedNode()->accessibleName(), "Info");
  EXPECT_FALSE(add->state().focused);
  // The Change PIN screen opens with the Current PIN box focused; Tab goes to the next box.
  driver->pressKey(Qt::Key_Tab, Qt::ShiftModifier);
  driver->pressKey(Qt::Key_Tab, Qt::ShiftModifier);
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  driver->pressKey(Qt::Key_Tab);
  scene::accessibility::setFocusListener(nullptr);
  EXPECT_EQ(announced, (std::vector<std::string>{"Add fingerprint", "Info", "Factory Reset", "Change PIN",
                                                 "Current PIN", "New PIN"}));
}

TEST_F(AccessibilityTest, InformationOpensAndClosesThroughTheReader) {
  startOnList("1234", 0);
  ASSERT_TRUE(press("Info"));
  ASSERT_TRUE(driver->waitForScreen(kTagInfo));
  const Items items = tree();
  EXPECT_EQ(items.front(), (Item{kText, "Quorvex2"}));
  EXPECT_NE(std::find(items.begin(), items.end(), Item{kButton, "Close"}), items.end());
  EXPECT_NE(
      std::find(items.begin(), items.end(), Item{kText, "Quorvex2 Bio FIDO2 security key with fingerprint sensor"}),
      items.end());
  ASSERT_TRUE(press("Close"));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
}

TEST_F(AccessibilityTest, TheResetScreenAndItsTouchPrompt) {
  startOnList("1234", 0);
  ASSERT_TRUE(press("Factory Reset"));
  ASSERT_TRUE(driver->waitForScreen(kTagReset));
  EXPECT_EQ(tree(), (frame + Items{{kText, "Factory Reset"},
                                   {kText,
                                    "The security key will be reset to factory settings. All data and credentials on "
                                    "this key will be erased"},
                                   {kButton, "Cancel"},
                                   {kButton, "Proceed"}}));
  ASSERT_TRUE(press("Proceed"));
  ASSERT_TRUE(press("OK"));
  ASSERT_TRUE(key->waitFor("touch", 10000));
  // What the prompt covers is gone from the reader too.
  EXPECT_EQ(tree(), (frame + Items{{kText, "Factory Reset"}, {kText, "Touch the sensor with any of your finger."}}));
  ASSERT_TRUE(key->touch());
  ASSERT_TRUE(driver->waitForScreen(kTagList));
}

TEST_F(AccessibilityTest, EnrolmentProgressIsAValueOfSamplesTaken) {
  startOnList("1234", 0);
  ASSERT_TRUE(press("Add fingerprint"));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  driver->type("1234");
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagRegistration));
  QAccessibleInterface* progress = nullptr;
  QAccessibleInterface* top = window();
  for (int index = 0; index < top->childCount(); ++index) {
    if (top->child(index)->role() == QAccessible::ProgressBar) progress = top->child(index);
  }
  ASSERT_NE(progress, nullptr);
  ASSERT_NE(progress->valueInterface(), nullptr);
  EXPECT_EQ(progress->valueInterface()->currentValue().toInt(), 0);
  EXPECT_EQ(progress->valueInterface()->maximumValue().toInt(), 5);
  ASSERT_TRUE(key->waitFor("finger", 10000));
  ASSERT_TRUE(key->finger(0));
  ASSERT_TRUE(driver->waitUntil([&] { return progress->valueInterface()->currentValue().toInt() == 1; }));
  EXPECT_EQ(progress->text(QAccessible::Value), "1 of 5");
  EXPECT_NE(named("Enroll your fingerprint"), nullptr);
  EXPECT_NE(named("Cancel"), nullptr);
  EXPECT_EQ(named("Continue"), nullptr) << "a transparent button is not shown to the reader";
  ASSERT_TRUE(press("Cancel"));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
}

}  // namespace

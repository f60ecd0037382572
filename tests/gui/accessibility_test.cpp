// What a screen reader finds on each screen: the controls and texts with their roles and names
// (the names being what the images read), their states, and buttons pressed through it.
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QGraphicsProxyWidget>
#include <QLineEdit>

#include <set>

#include "focusannouncement.h"
#include "guitest.h"
#include "imageids.h"

namespace {

// Reads Qt's accessibility tree of the window on several screens and compares it with lists of
// role and name in reading order. tree() collects such a list, named() finds one object and
// press() acts on it, so a test can work a screen through the reader interface. press() does not
// wait, so a change of screen is waited for before the next look. PinBoxReaderTest goes further:
// it walks down from the application object and records focus events, then matches both with the
// line edits that hold the text.
struct Item {
  QAccessible::Role role;
  std::string name;
  bool operator==(const Item& other) const { return role == other.role && name == other.name; }
};

// Lets a failed comparison of two lists show roles and names instead of raw bytes.
void PrintTo(const Item& item, std::ostream* out) { *out << "{" << item.role << ", \"" << item.name << "\"}"; }

using Items = std::vector<Item>;

constexpr QAccessible::Role kText = QAccessible::StaticText;
constexpr QAccessible::Role kButton = QAccessible::PushButton;

class AccessibilityTest : public GuiTest {
 protected:
  QAccessibleInterface* window() { return QAccessible::queryAccessibleInterface(&scene::Director::instance().view()); }

  // Lists the window's direct children, and on the way checks that child and parent agree in both
  // directions. An absent window gives an empty list, which equals none of the expected ones.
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

  // Gives the first child of that name, or null. Where a label and its box share a name, this is
  // the label, as it comes first.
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
    // True means that the action was sent, not that it had an effect; a button that is absent or
    // has no actions gives false.
    QAccessibleInterface* button = named(name);
    if (button == nullptr || button->actionInterface() == nullptr) return false;
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    return true;
  }

  // These two texts lead each full list compared below; operator+ puts the screen's own items
  // behind them.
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
  // Both rectangles are in screen coordinates, so they can be compared directly.
  EXPECT_TRUE(top->rect().contains(add->rect())) << "the button's place lies in the window";
  EXPECT_GT(add->rect().width(), 0);
}

// A key whose fingerprints have names: each row's name is a button that says it renames, the
// delete button says which it deletes, and the rename box is a text field named after the row;
// a screen reader renames through them alone.
TEST_F(AccessibilityTest, NamedRowsRenameThroughTheReader) {
  virtualkey::Options options;
  options.config = virtualkey::KeyConfig::forProfile(virtualkey::Profile::Standard);
  startKey(options);
  ASSERT_TRUE(key->setPin("1234"));
  ASSERT_TRUE(key->addTemplate("Left thumb"));
  // A template without a name: its row is called after its place, Fingerprint 2.
  ASSERT_TRUE(key->addTemplate(""));
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  EXPECT_NE(named("Verify PIN to see fingerprints"), nullptr) << "the title says why the PIN is asked";
  guitest::typeInto(*driver, guitest::pinBoxes(*driver)[0], "1234");
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  // The rows are waited for as well as the screen, so that tree() sees the names.
  ASSERT_TRUE(driver->waitUntil([this] { return named("Rename Left thumb") != nullptr; }));
  EXPECT_EQ(tree(), (frame +
                     Items{{kButton, "Rename Left thumb"},
                           {kButton, "Delete Left thumb"},
                           {kButton, "Rename Fingerprint 2"},
                           {kButton, "Delete Fingerprint 2"},
                           {kButton, "Add fingerprint"}} +
                     Items{{kButton, "Passkeys"}} + tabs))
      << "a key with passkeys has their tab first";
  ASSERT_TRUE(press("Rename Fingerprint 2"));
  QAccessibleInterface* box = named("Name of Fingerprint 2");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->role(), QAccessible::EditableText);
  EXPECT_TRUE(box->state().focused);
  EXPECT_NE(named("Save"), nullptr);
  EXPECT_NE(named("Cancel"), nullptr);
  driver->type("Right index");
  ASSERT_TRUE(press("Save"));
  // The row taking the new name shows that Save, pressed through the reader, reached the list.
  ASSERT_TRUE(driver->waitUntil([this] { return named("Rename Right index") != nullptr; }));
}

TEST_F(AccessibilityTest, AFullKeyShowsAddFingerprintDisabled) {
  // Three fingerprints fill this key. The button stays in the tree, so a reader still learns that
  // it exists, but it takes no focus.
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
  // Two frame texts and the title come first, so the label is child 3 and its box child 4. The
  // role check that follows guards this step by position.
  current = top->child(top->indexOfChild(current) + 1);
  ASSERT_EQ(current->role(), QAccessible::EditableText);
  EXPECT_TRUE(current->state().passwordEdit);
  EXPECT_TRUE(current->state().focused) << "the box that takes the typing";
  // The window and the box must agree: one names its focused child, the other reports the state
  // itself.
  EXPECT_EQ(top->focusChild(), current);
  EXPECT_TRUE(named("OK")->state().disabled) << "OK waits for the PINs";
  // Focus moved by the keyboard is what the reader finds focused.
  driver->pressKey(Qt::Key_Tab);
  // The same step as for the first box: label at 5, box at 6.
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
  // Set after the list is open, so the announcements start with the first Tab.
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
  // Backwards from Info: the first Shift+Tab reaches Factory Reset and this one Change PIN, which
  // Return then opens.
  driver->pressKey(Qt::Key_Tab, Qt::ShiftModifier);
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  driver->pressKey(Qt::Key_Tab);
  // Stopped here so that later focus changes are not added to the list. Six entries are expected;
  // a repeated announcement would make it longer.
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
  // No wait in between: the confirmation with OK must be there as soon as Proceed has been
  // pressed, or press() returns false.
  ASSERT_TRUE(press("OK"));
  // The key must be asking for a touch before the prompt is read and before touch() can answer it.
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
  // The sample is given once the key asks for it; its effect on the bar arrives later, hence the
  // wait for the value 1.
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

// The PIN boxes as a screen reader finds them, walking everything from the application down and
// following the keyboard focus: each box is one password field, named after its label, reached
// once, and the text field that takes the keys is that same field.
struct PinScreen {
  const char* name;
  std::string keyPin;              // none when empty
  std::string opener;              // the list's button that opens the screen
  std::vector<std::string> boxes;  // in reading order
  // Also where the typing and tabbing start; the entries after it in boxes are the ones Tab must
  // reach.
  std::string focused;             // the box that has the keys when the screen opens
};

void PrintTo(const PinScreen& screen, std::ostream* out) { *out << screen.name; }

// Either sign is enough, so an object with only the role or only the password state is still
// counted, and a stray second one shows up in the comparison.
bool isPasswordField(QAccessibleInterface* object) {
  return object->role() == QAccessible::EditableText || object->state().passwordEdit;
}

class PinBoxReaderTest : public AccessibilityTest, public testing::WithParamInterface<PinScreen> {
 protected:
  void TearDown() override {
    // The test's listener writes to locals of the test body, which are gone by now, so it is
    // removed before the base class takes the screen down.
    scene::accessibility::setFocusObjectListener(nullptr);
    AccessibilityTest::TearDown();
  }

  struct Reached {
    QAccessibleInterface* object;
    // Compared with parent(), which in a broken tree can differ from the way down.
    QAccessibleInterface* from;
  };
  // Everything below from, depth first, with the object each was reached from.
  void walk(QAccessibleInterface* from, std::vector<Reached>& reached, int depth = 0) {
    ASSERT_LT(depth, 8) << "deeper than any screen goes: a cycle";
    for (int index = 0; index < from->childCount(); ++index) {
      QAccessibleInterface* child = from->child(index);
      if (child == nullptr) continue;
      reached.push_back({child, from});
      walk(child, reached, depth + 1);
    }
  }

  // The text fields of the running screen's boxes (the widgets Qt's own accessibility knows).
  std::vector<QLineEdit*> textFields() {
    std::vector<QLineEdit*> fields;
    // allWidgets() covers the whole application in no set order, so fields are picked by the scene
    // that shows them and later compared by count, not by position.
    for (QWidget* widget : QApplication::allWidgets()) {
      auto* field = qobject_cast<QLineEdit*>(widget);
      if (field != nullptr && field->graphicsProxyWidget() != nullptr &&
          field->graphicsProxyWidget()->scene() == driver->runningScene())
        fields.push_back(field);
    }
    return fields;
  }
};

TEST_P(PinBoxReaderTest, EachBoxIsOneNamedPasswordFieldThatTakesTheFocus) {
  const PinScreen& screen = GetParam();
  startOnList(screen.keyPin, 0);
  // What a reader is told has the focus: the object, and its name and kind then.
  struct Told {
    QAccessibleInterface* object;
    std::string name;
    bool passwordField;
  };
  std::vector<Told> focusEvents;
  // Set before the screen opens, to catch the focus its first box gets. Name and kind are taken at
  // the event, since a reader speaks at that moment and a later look could give another answer.
  scene::accessibility::setFocusObjectListener([&](QAccessibleInterface* object) {
    ASSERT_NE(object, nullptr) << "a focus event on an object readers cannot find";
    focusEvents.push_back({object, object->text(QAccessible::Name).toStdString(), isPasswordField(object)});
  });
  ASSERT_TRUE(press(screen.opener));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  // Four characters for the box that has the focus; their number is checked at the end.
  driver->type("1234");
  // Tab to each further box: the reader follows the focus.
  const auto focusedAt = std::find(screen.boxes.begin(), screen.boxes.end(), screen.focused);
  ASSERT_NE(focusedAt, screen.boxes.end());
  // Change takes two Tabs, Create one and Verify none.
  for (auto next = focusedAt + 1; next != screen.boxes.end(); ++next) driver->pressKey(Qt::Key_Tab);
  const std::vector<std::string> visited(focusedAt, screen.boxes.end());

  std::vector<Reached> reached;
  QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
  ASSERT_NE(application, nullptr);
  walk(application, reached);
  std::vector<QAccessibleInterface*> fields;
  std::vector<std::string> names;
  // Labels share the boxes' names but fail isPasswordField, so names holds the boxes alone.
  for (const Reached& each : reached) {
    if (!isPasswordField(each.object)) continue;
    fields.push_back(each.object);
    names.push_back(each.object->text(QAccessible::Name).toStdString());
    EXPECT_EQ(each.object->parent(), each.from) << names.back() << ": its parent is where the reader found it";
    EXPECT_EQ(each.from, window()) << names.back() << ": under the window";
  }
  EXPECT_EQ(names, screen.boxes) << "every password field the reader reaches, in order";
  // A set drops repeats, so a smaller size means that one object was reached twice.
  EXPECT_EQ(std::set<QAccessibleInterface*>(fields.begin(), fields.end()).size(), fields.size());

  const std::vector<QLineEdit*> textFieldWidgets = textFields();
  EXPECT_EQ(textFieldWidgets.size(), screen.boxes.size());
  for (QLineEdit* field : textFieldWidgets) {
    // Compared by address: Qt's interface for the line edit must be the very object in the tree,
    // not a second one with the same name.
    EXPECT_EQ(std::count(fields.begin(), fields.end(), QAccessible::queryAccessibleInterface(field)), 1)
        << "a box's text field is the box the reader finds";
  }

  // The focus, as found and as told, is the box with the keys, named.
  const auto withKeys = std::find_if(textFieldWidgets.begin(), textFieldWidgets.end(),
                                     [](QLineEdit* field) { return field->hasFocus(); });
  ASSERT_NE(withKeys, textFieldWidgets.end());
  // The box was chosen by Qt's own widget focus, so the checks below compare the reader's view
  // with something it did not supply.
  QAccessibleInterface* last = QAccessible::queryAccessibleInterface(*withKeys);
  EXPECT_EQ(last->text(QAccessible::Name).toStdString(), visited.back());
  EXPECT_TRUE(last->state().focused);
  EXPECT_EQ(window()->focusChild(), last);
  for (QAccessibleInterface* field : fields) EXPECT_EQ(field->state().focused, field == last);
  std::vector<std::string> told;
  // Several events in a row for one box count once: Current PIN, Current PIN, New PIN becomes
  // Current PIN, New PIN. Events on other objects, such as a button, are left out.
  for (const Told& event : focusEvents) {
    EXPECT_FALSE(event.name.empty()) << "a focus event on an unnamed object";
    if (!event.passwordField) continue;
    EXPECT_EQ(std::count(fields.begin(), fields.end(), event.object), 1) << event.name << " is not the box in the tree";
    if (told.empty() || told.back() != event.name) told.push_back(event.name);
  }
  EXPECT_EQ(told, visited);

  // The first box's text: as long as typed, shown masked, and typed into by the reader too.
  const auto firstAt = std::find_if(fields.begin(), fields.end(), [&](QAccessibleInterface* field) {
    return field->text(QAccessible::Name).toStdString() == screen.focused;
  });
  ASSERT_NE(firstAt, fields.end());
  QAccessibleInterface* first = *firstAt;
  ASSERT_NE(first->textInterface(), nullptr);
  ASSERT_NE(first->editableTextInterface(), nullptr);
  EXPECT_EQ(first->textInterface()->characterCount(), 4);
  EXPECT_EQ(first->text(QAccessible::Value).size(), 4);
  EXPECT_FALSE(first->text(QAccessible::Value).contains(QStringLiteral("1234"))) << "the PIN is read out";
  // Offset 4 is behind the last of the four characters, so 1234 becomes 12345. The scene's own
  // edit box is then asked, to show that the insertion reached the program.
  first->editableTextInterface()->insertText(4, QStringLiteral("5"));
  const std::vector<scene::EditBox*> boxes = guitest::pinBoxes(*driver);
  const auto box = std::find_if(boxes.begin(), boxes.end(), [&](scene::EditBox* each) {
    return each->accessibleName().toStdString() == screen.focused;
  });
  ASSERT_NE(box, boxes.end());
  EXPECT_EQ((*box)->text(), "12345");
  shoot("pin-boxes");
}

// Verify and Change start from a key with a PIN, Create from one without: the same button, Add
// fingerprint, opens Verify or Create depending on it.
INSTANTIATE_TEST_SUITE_P(
    Screens, PinBoxReaderTest,
    testing::Values(PinScreen{"Verify", "1234", "Add fingerprint", {"Verify PIN"}, "Verify PIN"},
                    PinScreen{"Create", "", "Add fingerprint", {"Create PIN", "Confirm PIN"}, "Create PIN"},
                    PinScreen{
                        "Change", "1234", "Change PIN", {"Current PIN", "New PIN", "Confirm PIN"}, "Current PIN"}),
    [](const testing::TestParamInfo<PinScreen>& info) { return std::string(info.param.name); });

}  // namespace

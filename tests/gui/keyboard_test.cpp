// What the keyboard can put into the PIN boxes, and exactly what of it reaches the key.
#include <QClipboard>
#include <QCryptographicHash>
#include <QGuiApplication>

#include "guitest.h"
#include "imageids.h"
#include "pintext.h"

namespace {

using guitest::pinBoxes;
using guitest::typeInto;

// The hash the key keeps of a PIN the program set from this text: the stored bytes up to the
// length the screen gives them, as the key reads them (up to the first zero).
std::string keyHashOf(const std::string& typed) {
  const PinBytes pin = pintext::pinBytesOf(typed);
  // Only the first pin.length bytes are copied, so whatever the array holds after them does not
  // enter the hash.
  QByteArray sent(reinterpret_cast<const char*>(pin.bytes.data()), pin.length);
  // The key keeps the first 16 bytes of the SHA-256, here written as 32 hex digits.
  return QCryptographicHash::hash(sent, QCryptographicHash::Sha256).left(16).toHex().toStdString();
}

// One text to enter and what the box, the OK button and the key must each make of it.
struct TypedPin {
  const char* name;
  QString typed;
  bool pasted;
  int keptCharacters;  // what the box holds
  bool okEnabled;
  bool keyAccepts;  // the key's own rule: 4 to 63 bytes
};

void PrintTo(const TypedPin& typedPin, std::ostream* out) { *out << typedPin.name; }

class TypedPinTest : public GuiTest, public testing::WithParamInterface<TypedPin> {};

TEST_P(TypedPinTest, CreatePinSendsExactlyTheConvertedBytes) {
  const TypedPin& typedPin = GetParam();
  startKey();
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  // The mode is set before the screen is opened directly, without the add button that would
  // normally lead here. Creating a PIN gives two boxes.
  driver->state().pinMode = PinMode::kCreate;
  goToPin(0);
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  std::vector<scene::EditBox*> boxes = pinBoxes(*driver);
  ASSERT_EQ(boxes.size(), 2u);
  // Both boxes get the same text, so a disabled OK can only be due to the text itself and not to a
  // mismatch.
  for (scene::EditBox* box : boxes) {
    if (typedPin.pasted) {
      QGuiApplication::clipboard()->setText(typedPin.typed);
      driver->click(box);
      driver->pressKey(Qt::Key_V, Qt::ControlModifier);
    } else {
      typeInto(*driver, box, typedPin.typed);
    }
    // QString counts UTF-16 units, not bytes. The Mixed text is a, a euro sign, 1 and a key emoji:
    // 1 + 1 + 1 + 2 = 5, while its UTF-8 form has 9 bytes.
    EXPECT_EQ(QString::fromStdString(box->text()).size(), typedPin.keptCharacters);
  }
  scene::Button* ok = driver->findButton(img::kOkNormal258);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->isEnabled(), typedPin.okEnabled);
  // Return must not be a way round the disabled button: the screen stays and the key still has no
  // PIN.
  if (!typedPin.okEnabled) {
    driver->pressKey(Qt::Key_Return);
    driver->run(200);
    EXPECT_EQ(driver->runningTag(), kTagPin) << "Return does not submit while OK is disabled";
    EXPECT_FALSE(keyState()["authenticator"]["pinSet"].asBool());
    return;
  }
  // Read before Return, because the boxes belong to the PIN screen, which gives way to the result.
  const std::string kept = boxes[0]->text();
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagResult));
  EXPECT_EQ(keyState()["authenticator"]["pinSet"].asBool(), typedPin.keyAccepts);
  // Compared with what the box kept rather than with what was typed, since the box may cut the
  // text.
  if (typedPin.keyAccepts) EXPECT_EQ(keyState()["authenticator"]["pinHash"].asString(), keyHashOf(kept));
  EXPECT_EQ(driver->state().pinOutcome.load().operation, PinOperation::kSet);
  EXPECT_EQ(driver->state().pinOutcome.load().succeeded, typedPin.keyAccepts);
}

// The box holds 64 characters, one more than the key accepts. Typing 65 leaves 64 and OK stays
// disabled; a box that stopped at 63 would quietly turn an overlong PIN into a shorter, valid one.
INSTANTIATE_TEST_SUITE_P(
    Texts, TypedPinTest,
    testing::Values(TypedPin{"Three", "123", false, 3, false, false}, TypedPin{"Four", "1234", false, 4, true, true},
                    TypedPin{"SixtyThree", QString(63, 'a'), false, 63, true, true},
                    TypedPin{"SixtyFour", QString(64, 'b'), false, 64, false, false},
                    TypedPin{"SixtyFiveIsCutToSixtyFour", QString(65, 'c'), false, 64, false, false},
                    TypedPin{"NonAscii", QString::fromUtf8("p\xC3\xA4ss"), false, 4, true, true},
                    TypedPin{"Mixed",
                             QString::fromUtf8("a\xE2\x82\xAC"
                                               "1\xF0\x9F\x94\x91"),
                             false, 5, true, true},
                    TypedPin{"Pasted", "4711pasted", true, 10, true, true},
                    TypedPin{"PastedTooLong", QString(80, '9'), true, 64, false, false}),
    [](const testing::TestParamInfo<TypedPin>& info) { return info.param.name; });

TEST_F(GuiTest, TabAndBacktabMoveBetweenTheThreeBoxes) {
  startKey();
  // With a PIN set before the launch, the Change PIN tab is enabled and its screen has three
  // boxes.
  ASSERT_TRUE(key->setPin("1234"));
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  ASSERT_TRUE(driver->clickButton(img::kChangePinTabNormal264));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  std::vector<scene::EditBox*> boxes = pinBoxes(*driver);
  ASSERT_EQ(boxes.size(), 3u);
  // Each pair is a key and the box that must have the focus afterwards, starting from box 0. At
  // either end the focus stays put: the third Tab remains on 2, the third Backtab on 0.
  const std::vector<std::pair<int, int>> moves = {{Qt::Key_Tab, 1},     {Qt::Key_Tab, 2},     {Qt::Key_Tab, 2},
                                                  {Qt::Key_Backtab, 1}, {Qt::Key_Backtab, 0}, {Qt::Key_Backtab, 0}};
  for (const auto& [key, focused] : moves) {
    // Qt reports Shift+Tab as a key of its own, Key_Backtab, with the Shift modifier still set.
    driver->pressKey(key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
    EXPECT_TRUE(boxes[focused]->hasKeyboardFocus()) << "after key " << key << " box " << focused;
  }
  EXPECT_EQ(boxes[0]->text(), "") << "Tab types nothing";
}

}  // namespace

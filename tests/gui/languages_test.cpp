// The program in another language: the main flows against the virtual key in German and in
// Polish (four plural forms), the texts the screens set and what a screen reader hears taken
// from the chosen table, and no English text of the tables left on a screen. Each case pins a
// few texts literally as its table writes them, so that a lookup that fails (and falls back to
// English or to the key) cannot pass.
#include <QRegularExpression>

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>

#include "catalog.h"
#include "guitest.h"

namespace {

using guitest::buttonNamed;
using guitest::pinBoxes;
using guitest::typeInto;

struct Language {
  const char* code;
  // Texts of the table as it writes them.
  const char* wantsNewPin;
  const char* renameLeftThumb;
  const char* twoKeysAttached;
  const char* fiveKeysAttached;
  const char* firstKeyDetails;
  const char* twoPasskeys;
  const char* onePasskey;
};

void PrintTo(const Language& language, std::ostream* out) { *out << language.code; }

const Language kGerman{"de",
                       "Dieser Schlüssel verlangt vor der Nutzung eine neue PIN.",
                       "Left thumb umbenennen",
                       "2 Schlüssel angeschlossen · Auswählen…",
                       "5 Schlüssel angeschlossen · Auswählen…",
                       "Fingerabdrücke · als 1. eingesteckt",
                       "2 Passkeys gespeichert, Platz für 23 weitere",
                       "1 Passkey gespeichert, Platz für 24 weitere"};

const Language kPolish{"pl",
                       "Ten klucz wymaga nowego PIN-u przed użyciem.",
                       "Zmień nazwę: Left thumb",
                       "Podłączono 2 klucze · Wybierz…",
                       "Podłączono 5 kluczy · Wybierz…",
                       "Odciski palców · podłączony jako 1.",
                       "Zapisano 2 klucze dostępu, miejsce na jeszcze 23",
                       "Zapisano 1 klucz dostępu, miejsce na jeszcze 24"};

// The English texts the screens set that the chosen table words otherwise, as patterns in which
// each %N stands for anything. Drawn texts stay English for now: on a button a screen reader
// names by its image they are expected, so the patterns for buttons leave out the runtime texts
// that read like a drawn one ("Cancel"). The ordinal's rows ("%1st") would match any word's end.
struct EnglishLeft {
  std::vector<QRegularExpression> labels;
  std::vector<QRegularExpression> buttons;
};

EnglishLeft englishPatterns() {
  std::set<std::string_view> chosenTexts;
  std::set<std::string_view> drawnTexts;
  const lang::Table* english = nullptr;
  for (const lang::Table& table : lang::builtInTables()) {
    if (table.language == "en") english = &table;
    if (QString::fromUtf8(table.language.data(), static_cast<qsizetype>(table.language.size())) != lang::language())
      continue;
    for (const lang::Entry& entry : table.entries) chosenTexts.insert(entry.text);
  }
  EnglishLeft patterns;
  if (english == nullptr) return patterns;
  static const QRegularExpression placeholders(QStringLiteral("%\\d"));
  for (const lang::Entry& entry : english->entries) {
    if (entry.key.starts_with("img.")) drawnTexts.insert(entry.text);
  }
  for (const lang::Entry& entry : english->entries) {
    if (entry.key.starts_with("img.") || entry.key.starts_with("keysscene.ordinal")) continue;
    if (chosenTexts.count(entry.text) != 0) continue;
    const QString text = QString::fromUtf8(entry.text.data(), static_cast<qsizetype>(entry.text.size()));
    QString pattern;
    qsizetype from = 0;
    for (const QRegularExpressionMatch& placeholder : placeholders.globalMatch(text)) {
      pattern += QRegularExpression::escape(text.mid(from, placeholder.capturedStart() - from)) + QStringLiteral(".*");
      from = placeholder.capturedEnd();
    }
    pattern += QRegularExpression::escape(text.mid(from));
    const QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
    patterns.labels.push_back(expression);
    if (drawnTexts.count(entry.text) == 0) patterns.buttons.push_back(expression);
  }
  return patterns;
}

class LanguagesTest : public GuiTest, public testing::WithParamInterface<Language> {
 protected:
  void SetUp() override { ASSERT_TRUE(lang::setLanguage(QString::fromUtf8(GetParam().code))); }

  void TearDown() override {
    GuiTest::TearDown();
    keys_.clear();
    lang::setLanguage(QStringLiteral("en"));
  }

  // Every text of the running screen (labels, buttons' titles, and the names a screen reader
  // hears) that is an English text of the tables: a text the screen did not take from the
  // chosen table.
  std::vector<std::string> englishShown() {
    const EnglishLeft english = englishPatterns();
    auto matches = [](const std::vector<QRegularExpression>& patterns, const QString& text) {
      return std::any_of(patterns.begin(), patterns.end(),
                         [&text](const QRegularExpression& pattern) { return pattern.match(text).hasMatch(); });
    };
    std::vector<std::string> found;
    for (const scene::Label* label : driver->nodesOf<scene::Label>()) {
      for (const QString& text : {label->text(), label->accessibleName()}) {
        if (!text.isEmpty() && matches(english.labels, text)) found.push_back(text.toStdString());
      }
    }
    for (scene::Button* button : driver->buttons()) {
      if (matches(english.buttons, button->accessibleName())) found.push_back(button->accessibleName().toStdString());
      const QString title = button->title().trimmed();
      if (!title.isEmpty() && matches(english.labels, title)) found.push_back(title.toStdString());
    }
    return found;
  }

  bool labelShown(const QString& text) { return guitest::labelShown(*driver, text); }

  // The line on the list that counts this many keys attached, as it reads and as a screen
  // reader names it; null when no such line is shown.
  scene::Button* keysAttachedLine(std::int64_t count) {
    for (scene::Button* button : driver->buttons()) {
      if (button->title() == lang::plural("menuscene.keysAttached", count) &&
          button->accessibleName() == lang::plural("menuscene.chooseKey", count))
        return button;
    }
    return nullptr;
  }

  std::vector<std::unique_ptr<virtualkey::VirtualKeyProcess>> keys_;
};

virtualkey::Options standardKey(bool plugged = true) {
  virtualkey::Options options;
  options.config = virtualkey::KeyConfig::forProfile(virtualkey::Profile::Standard);
  options.startPlugged = plugged;
  return options;
}

// A key that wants a new PIN: the PIN screen says why, and after the change the list names its
// fingerprint's rename and delete in the language.
TEST_P(LanguagesTest, TheNewPinAndTheFingerprintList) {
  virtualkey::Options options = standardKey();
  options.config.forcePinChange = true;
  startKey(options);
  ASSERT_TRUE(key->setPin("1234"));
  ASSERT_TRUE(key->addTemplate("Left thumb"));
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  EXPECT_TRUE(labelShown(QString::fromUtf8(GetParam().wantsNewPin)));
  EXPECT_TRUE(labelShown(lang::text("pinscene.keyWantsNewPin")));
  EXPECT_EQ(englishShown(), std::vector<std::string>{});
  shoot("new-pin");

  const std::vector<scene::EditBox*> boxes = pinBoxes(*driver);
  ASSERT_EQ(boxes.size(), 3u);
  typeInto(*driver, boxes[0], "1234");
  typeInto(*driver, boxes[1], "5678");
  typeInto(*driver, boxes[2], "5678");
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagResult));
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  typeInto(*driver, pinBoxes(*driver)[0], "5678");
  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  ASSERT_TRUE(waitUntilIdle(kTagList));

  EXPECT_NE(buttonNamed(*driver, QString::fromUtf8(GetParam().renameLeftThumb)), nullptr);
  EXPECT_NE(buttonNamed(*driver, lang::text("listscene.deleteName").arg(QStringLiteral("Left thumb"))), nullptr);
  EXPECT_NE(buttonNamed(*driver, lang::text("listscene.addFingerprint")), nullptr) << "its padding is not heard";
  EXPECT_EQ(englishShown(), std::vector<std::string>{});
  shoot("list");
}

// The line that counts the keys takes the plural form of each count, and the choice among five
// keys names each by what it offers and its place in the order they were plugged in.
TEST_P(LanguagesTest, SeveralKeysAreCountedAndTheirOrderSaid) {
  for (bool plugged : {true, true, false, false, false}) {
    std::string error;
    keys_.push_back(virtualkey::VirtualKeyProcess::start(plugged ? virtualkey::Options{} : standardKey(false), &error,
                                                         VIRTUAL_KEY_EXECUTABLE));
    ASSERT_NE(keys_.back(), nullptr) << error;
  }
  ASSERT_TRUE(keys_[0]->addTemplate("finger0"));
  std::vector<std::string> paths;
  for (const auto& each : keys_) paths.push_back(each->devicePath());
  driver = std::make_unique<guidriver::Driver>(paths, SCREENSHOT_FOLDER);
  driver->launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));

  // Two keys, then each of three more plugged in: the line reads each count in its form.
  ASSERT_TRUE(driver->waitUntil([this] { return keysAttachedLine(2) != nullptr; }));
  EXPECT_EQ(keysAttachedLine(2)->title(), QString::fromUtf8(GetParam().twoKeysAttached));
  for (std::size_t index = 2; index < keys_.size(); ++index) {
    ASSERT_TRUE(keys_[index]->plug());
    const auto count = static_cast<std::int64_t>(index + 1);
    ASSERT_TRUE(driver->waitUntil([&] { return keysAttachedLine(count) != nullptr; })) << count << " keys";
  }
  EXPECT_EQ(keysAttachedLine(5)->title(), QString::fromUtf8(GetParam().fiveKeysAttached));
  shoot("five-keys");

  ASSERT_TRUE(driver->click(keysAttachedLine(5)));
  ASSERT_TRUE(driver->waitForScreen(kTagKeys));
  ASSERT_TRUE(driver->waitUntil([this] { return labelShown(lang::text("keysscene.title")); }));
  EXPECT_TRUE(labelShown(QString::fromUtf8(GetParam().firstKeyDetails)));
  EXPECT_TRUE(labelShown(lang::text("keysscene.inUse")));
  EXPECT_EQ(lang::ordinal(2), QStringLiteral("2.")) << "German and Polish write the ordinal with a full stop";
  std::set<QString> rows;
  for (scene::Button* button : driver->buttons()) rows.insert(button->accessibleName());
  for (std::size_t index = 0; index < keys_.size(); ++index) {
    const bool supported = index < 2;
    QString expected =
        lang::text("keysscene.accessibleName")
            .arg(supported ? QStringLiteral("Quorvex2 Bio") : QStringLiteral("Virtual FIDO2 Fingerprint Key"),
                 lang::text(supported ? "keysscene.offerFingerprints" : "keysscene.offerBoth"),
                 lang::ordinal(static_cast<std::int64_t>(index + 1)),
                 QString::fromStdString(keys_[index]->devicePath()));
    if (index == 0) expected += lang::text("keysscene.accessibleInUse");
    EXPECT_EQ(rows.count(expected), 1u) << expected.toStdString();
  }
  EXPECT_EQ(englishShown(), std::vector<std::string>{});
  shoot("choice");
}

// The passkeys screen: its counts in the plural form of each count, the rows' rename and delete
// as a screen reader hears them, and the deletion's confirmation.
TEST_P(LanguagesTest, PasskeysAreCountedAndNamed) {
  startKey(standardKey());
  ASSERT_TRUE(key->setPin("1234"));
  ASSERT_TRUE(key->setPasskeyCapacity(25));
  for (std::uint8_t user : {1, 2}) {
    const std::string name = user == 1 ? "alice" : "bob";
    ASSERT_TRUE(key->addPasskey({"example.com", std::nullopt, {user}, name, std::nullopt, {}}).has_value());
  }
  launch();
  auto giveThePin = [this] {
    typeInto(*driver, pinBoxes(*driver)[0], "1234");
    driver->pressKey(Qt::Key_Return);
  };
  ASSERT_TRUE(
      driver->waitUntil([this] { return driver->runningTag() == kTagPin || driver->runningTag() == kTagList; }));
  if (driver->runningTag() == kTagPin) giveThePin();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  ASSERT_TRUE(driver->click(driver->findButton(img::kPasskeysTabNormal501)));
  ASSERT_TRUE(
      driver->waitUntil([this] { return driver->runningTag() == kTagPin || driver->runningTag() == kTagPasskeys; }));
  if (driver->runningTag() == kTagPin) giveThePin();
  ASSERT_TRUE(driver->waitForScreen(kTagPasskeys));
  ASSERT_TRUE(driver->waitUntil([this] { return labelShown(QString::fromUtf8(GetParam().twoPasskeys)); }));
  ASSERT_TRUE(waitUntilIdle(kTagPasskeys));
  const QString bobOnSite =
      lang::text("passkeysscene.accountOnSite").arg(QStringLiteral("bob"), QStringLiteral("example.com"));
  EXPECT_NE(buttonNamed(*driver, lang::text("passkeysscene.renameAccount").arg(bobOnSite)), nullptr);
  scene::Button* deleteBob = buttonNamed(*driver, lang::text("passkeysscene.deleteAccount").arg(bobOnSite));
  ASSERT_NE(deleteBob, nullptr);
  EXPECT_EQ(englishShown(), std::vector<std::string>{});
  shoot("passkeys");

  ASSERT_TRUE(driver->click(deleteBob));
  ASSERT_TRUE(driver->waitUntil(
      [this] { return labelShown(lang::text("passkeysscene.onSite").arg(QStringLiteral("example.com"))); }));
  ASSERT_TRUE(driver->clickButton(img::kDeleteButtonNormal526));
  ASSERT_TRUE(driver->waitUntil([this] { return labelShown(QString::fromUtf8(GetParam().onePasskey)); }));
  EXPECT_EQ(englishShown(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Tables, LanguagesTest, testing::Values(kGerman, kPolish),
                         [](const testing::TestParamInfo<Language>& info) { return std::string(info.param.code); });

}  // namespace

// The passkeys screen against the virtual key's store: the tab that opens it, the counts and the
// list by site, a store too long for the window, deletion and rename as the key then holds them,
// the PIN the key wants, and names that are the key's bytes shown as nothing but text.
#include <QFontMetricsF>
#include <QTextBoundaryFinder>

#include <algorithm>

#include <set>

#include "focusannouncement.h"
#include "guitest.h"
#include "imageids.h"
#include "passkeytext.h"

namespace {

using guitest::pinBoxes;
using guitest::typeInto;

// What a row of the table makes plain text of, and what it must show.
struct PlainTextCase {
  const char* what;
  std::string bytes;
  QString shown;
};

TEST(PasskeyTextTest, NamesBecomePlainTextOnOneLine) {
  const PlainTextCase cases[] = {
      {"markup stays literal", "<b>Bob</b> &amp; <img src=x>", QStringLiteral("<b>Bob</b> &amp; <img src=x>")},
      {"line breaks and tabs are spaces", "a\nb\r\tc", QStringLiteral("a b  c")},
      {"other controls are replaced", std::string("a\x07") + '\0' + "b\x7F", QStringLiteral("a\uFFFD\uFFFDb\uFFFD")},
      {"C1 controls are replaced", "x\xC2\x85y", QStringLiteral("x\uFFFDy")},
      {"invalid UTF-8 is replaced", "ok\xFF\xC3", QStringLiteral("ok\uFFFD\uFFFD")},
      {"a surrogate encoded in UTF-8 is invalid", "\xED\xA0\x80z", QStringLiteral("\uFFFD\uFFFD\uFFFDz")},
      {"direction overrides are dropped", "abc\xE2\x80\xAEgpj.exe\xE2\x81\xA6", QStringLiteral("abcgpj.exe")},
      {"accents, umlauts and emoji stay", "Zo\xC3\xAB M\xC3\xBCller \xF0\x9F\x94\x91", QStringLiteral("Zoë Müller 🔑")},
  };
  for (const PlainTextCase& row : cases) EXPECT_EQ(passkeytext::plainTextOf(row.bytes), row.shown) << row.what;
}

// Cut where it is cut, the text ends in "…" within the width, and what is kept is a start of
// the text that ends between two whole characters.
TEST(PasskeyTextTest, LongNamesAreCutBetweenWholeCharacters) {
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(15);
  const QFontMetricsF metrics(font);
  const QString family = QStringLiteral("👩‍👩‍👧‍👦");
  const struct {
    const char* what;
    QString text;
  } cases[] = {
      {"letters", QString(80, u'm')},
      {"combining accents", QStringLiteral("e\u0301").repeated(60)},
      {"emoji, surrogate pairs", QStringLiteral("🔑").repeated(60)},
      {"emoji sequences", family.repeated(40)},
      {"flags", QStringLiteral("🇩🇪").repeated(40)},
  };
  for (const auto& row : cases) {
    for (double width : {40.0, 97.0, 150.0}) {
      const QString cut = passkeytext::elided(row.text, font, width);
      ASSERT_TRUE(cut.endsWith(u'…')) << row.what;
      EXPECT_LE(metrics.horizontalAdvance(cut), width) << row.what;
      const QString kept = cut.chopped(1);
      EXPECT_TRUE(row.text.startsWith(kept)) << row.what;
      QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, row.text);
      clusters.setPosition(kept.size());
      EXPECT_TRUE(clusters.isAtBoundary()) << row.what << " cut inside a character at " << kept.size();
    }
  }
  EXPECT_EQ(passkeytext::elided(QStringLiteral("short"), font, 200), QStringLiteral("short")) << "what fits stays";
}

TEST(PasskeyTextTest, AccountsAndSitesReadAsOneLine) {
  EXPECT_EQ(passkeytext::accountText("alice", "Alice"), QStringLiteral("alice (Alice)"));
  EXPECT_EQ(passkeytext::accountText("alice", ""), QStringLiteral("alice"));
  EXPECT_EQ(passkeytext::accountText("", "Alice"), QStringLiteral("Alice"));
  EXPECT_EQ(passkeytext::accountText("", ""), QStringLiteral("(no name)"));
  EXPECT_EQ(passkeytext::accountText("%1", "%2"), QStringLiteral("%1 (%2)")) << "names are no templates";
  EXPECT_EQ(passkeytext::siteText("example.com", "Example"), QStringLiteral("example.com (Example)"));
  EXPECT_EQ(passkeytext::siteText("example.com", ""), QStringLiteral("example.com"));
}

virtualkey::Options keyOf(virtualkey::Profile profile) {
  virtualkey::Options options;
  options.config = virtualkey::KeyConfig::forProfile(profile);
  return options;
}

virtualkey::PasskeyPreset passkey(const std::string& rpId, std::uint8_t user, std::optional<std::string> userName,
                                  std::optional<std::string> displayName = std::nullopt,
                                  std::optional<std::string> rpName = std::nullopt) {
  return {rpId, std::move(rpName), {user}, std::move(userName), std::move(displayName), {}};
}

class PasskeysTest : public GuiTest {
 protected:
  // A key of this profile with PIN 1234 and these passkeys, the program on its fingerprint list.
  void launchWith(const std::vector<virtualkey::PasskeyPreset>& passkeys,
                  virtualkey::Profile profile = virtualkey::Profile::Standard, int capacity = 25) {
    startKey(keyOf(profile));
    ASSERT_TRUE(key->setPin("1234"));
    ASSERT_TRUE(key->setPasskeyCapacity(capacity));
    for (const auto& preset : passkeys) {
      std::optional<std::string> id = key->addPasskey(preset);
      ASSERT_TRUE(id.has_value()) << preset.rpId;
      credentialIds.push_back(*id);
    }
    launch();
    ASSERT_TRUE(driver->waitUntil([this] { return driver->runningTag() == kTagPin || driver->runningTag() == kTagList; }));
    if (driver->runningTag() == kTagPin) ASSERT_NO_FATAL_FAILURE(givePin(img::kUnlockListTitle304));
    ASSERT_TRUE(driver->waitForScreen(kTagList));
  }

  void givePin(const char* title) {
    ASSERT_TRUE(driver->waitForScreen(kTagPin));
    ASSERT_NE(driver->findSprite(title), nullptr) << "the PIN screen says what it is for";
    typeInto(*driver, pinBoxes(*driver)[0], "1234");
    driver->pressKey(Qt::Key_Return);
  }

  // The passkeys screen through its tab, and the PIN where the key wants it; waits until the
  // key's answer shows.
  void openPasskeys() {
    ASSERT_TRUE(driver->click(shownButton("Passkeys")));
    ASSERT_NO_FATAL_FAILURE(waitForPasskeys());
  }

  // The passkeys screen showing the key's answer, after the PIN when the key wants it.
  void waitForPasskeys() {
    auto settledOn = [this](int tag) {
      return driver->runningTag() == tag && !scene::Director::instance().inTransition();
    };
    ASSERT_TRUE(driver->waitUntil([&] { return settledOn(kTagPin) || (settledOn(kTagPasskeys) && answered()); }));
    if (driver->runningTag() == kTagPin) {
      ASSERT_NO_FATAL_FAILURE(givePin(img::kPasskeysPinTitle514));
      pinsGiven++;
    }
    ASSERT_TRUE(driver->waitForScreen(kTagPasskeys)) << "on screen " << driver->runningTag();
    ASSERT_TRUE(waitUntilIdle(kTagPasskeys));
  }

  // The screen shows what the key answered: the counts, or a notice.
  bool answered() { return countsLine() != nullptr || !shownSprites().empty(); }

  std::vector<scene::Sprite*> shownSprites() {
    std::vector<scene::Sprite*> notices;
    for (const char* notice : {img::kNoPasskeys515, img::kPasskeysNoPin516, img::kPasskeysNotPermitted517,
                               img::kPasskeysReadFailed518}) {
      if (scene::Sprite* sprite = driver->findSprite(notice); sprite != nullptr && sprite->isVisible())
        notices.push_back(sprite);
    }
    return notices;
  }

  // Whether a screen reader finds the node now: shown, and not covered.
  bool shown(scene::Node* node) {
    const std::vector<scene::Node*> found = driver->runningScene()->accessibleNodes();
    return node != nullptr && std::find(found.begin(), found.end(), node) != found.end();
  }

  // The button a screen reader calls name among those shown, or null.
  scene::Button* shownButton(const QString& name) {
    for (scene::Button* button : driver->buttons()) {
      if (button->accessibleName() == name && shown(button)) return button;
    }
    return nullptr;
  }

  // The texts a screen reader reads now, in reading order.
  QStringList readTexts() {
    QStringList texts;
    for (scene::Node* node : driver->runningScene()->accessibleNodes()) {
      if (node->accessibleRole() == QAccessible::StaticText) texts << node->accessibleName();
    }
    return texts;
  }

  scene::Label* countsLine() {
    for (scene::Label* label : driver->nodesOf<scene::Label>()) {
      if (label->isVisible() && label->text().contains(QStringLiteral(" stored"))) return label;
    }
    return nullptr;
  }

  QString counts() {
    scene::Label* line = countsLine();
    return line != nullptr ? line->text() : QString();
  }

  // The key's passkeys as (credential id, user name, display name, user id).
  struct Stored {
    std::string credentialId, userName, displayName, userId;
  };
  std::vector<Stored> keyPasskeys() {
    std::vector<Stored> stored;
    const virtualkey::Json passkeys = keyState()["authenticator"]["passkeys"];
    for (std::size_t index = 0; index < passkeys.size(); ++index) {
      const virtualkey::Json& one = passkeys[index];
      stored.push_back({one["credentialId"].asString(), one["userName"].asString(), one["displayName"].asString(),
                        one["userId"].asString()});
    }
    return stored;
  }

  bool keyHolds(const std::string& credentialId) {
    for (const Stored& one : keyPasskeys()) {
      if (one.credentialId == credentialId) return true;
    }
    return false;
  }

  // Waits for the list to be read again after a change: the counts say this.
  bool waitForCounts(const QString& expected) {
    return driver->waitUntil([&] { return counts() == expected; }) && waitUntilIdle(kTagPasskeys);
  }

  std::vector<std::string> credentialIds;
  int pinsGiven = 0;
};

// The three tabs of a key without passkeys stay as they were; a key with them has four, evenly
// spaced inside the frame, Passkeys first, reachable by the keyboard.
TEST_F(PasskeysTest, TheMainMenuOffersPasskeysOnlyOnKeysThatHaveThem) {
  startOnList("1234", 1);
  EXPECT_EQ(shownButton("Passkeys"), nullptr);
  const char* wide[] = {img::kChangePinTabNormal264, img::kFactoryResetTabNormal235, img::kInfoTabNormal232};
  for (int index = 0; index < 3; ++index) {
    scene::Button* tab = driver->findButton(wide[index]);
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->normalTextureName(), wide[index]) << "the image of today's tab";
    EXPECT_NEAR(tab->sceneBoundingRect().center().x(), 108 + 144 * index, 0.01);
  }
}

TEST_F(PasskeysTest, FourTabsFitTheFrameAndPasskeysOpensByKeyboard) {
  ASSERT_NO_FATAL_FAILURE(launchWith({}));
  shoot("four-tabs");
  std::vector<QRectF> places;
  for (const char* name : {"Passkeys", "Change PIN", "Factory Reset", "Info"}) {
    scene::Button* tab = shownButton(name);
    ASSERT_NE(tab, nullptr) << name;
    places.push_back(tab->sceneBoundingRect());
  }
  EXPECT_GE(places.front().left(), 19 + 8);
  EXPECT_LE(places.back().right(), 481 - 8);
  for (std::size_t index = 1; index < places.size(); ++index) {
    EXPECT_NEAR(places[index].width(), places[0].width(), 0.01);
    EXPECT_NEAR(places[index].left() - places[index - 1].right(), places[1].left() - places[0].right(), 0.01);
    EXPECT_GE(places[index].left() - places[index - 1].right(), 6) << "tabs " << index << " and before touch";
  }
  scene::Scene* screen = driver->runningScene();
  for (int press = 0; press < 20 && screen->focusedNode() != shownButton("Passkeys"); ++press) {
    driver->pressKey(Qt::Key_Tab);
  }
  ASSERT_EQ(screen->focusedNode(), shownButton("Passkeys"));
  driver->pressKey(Qt::Key_Return);
  ASSERT_NO_FATAL_FAILURE(waitForPasskeys());
}

TEST_F(PasskeysTest, AnEmptyKeySaysSo) {
  ASSERT_NO_FATAL_FAILURE(launchWith({}));
  ASSERT_NO_FATAL_FAILURE(openPasskeys());
  EXPECT_EQ(counts(), "0 passkeys stored, room for 25 more");
  ASSERT_NE(driver->findSprite(img::kNoPasskeys515), nullptr);
  EXPECT_TRUE(readTexts().contains("This key holds no passkeys.")) << readTexts().join(" | ").toStdString();
  EXPECT_TRUE(readTexts().contains("Passkeys")) << "the title";
  shoot("empty");
  driver->pressKey(Qt::Key_Escape);
  EXPECT_TRUE(driver->waitForScreen(kTagList)) << "Escape closes";
}

// Each site with its accounts under it, each account named with its site for screen readers,
// its controls named after it.
TEST_F(PasskeysTest, AFewPasskeysAreListedBySiteWithTheirNames) {
  ASSERT_NO_FATAL_FAILURE(launchWith({passkey("example.com", 1, "alice@example.com", "Alice", "Example"),
                                      passkey("shop.test", 2, "zoe", "Zoë Müller"),
                                      passkey("example.com", 3, "bob", std::nullopt, "Example")}));
  ASSERT_NO_FATAL_FAILURE(openPasskeys());
  shoot("few");
  EXPECT_EQ(counts(), "3 passkeys stored, room for 22 more");
  const QStringList texts = readTexts();
  const QStringList expected{"example.com (Example)", "example.com, alice@example.com (Alice)", "example.com, bob",
                             "shop.test", "shop.test, zoe (Zoë Müller)"};
  const auto first = texts.indexOf(expected[0]);
  ASSERT_GE(first, 0) << texts.join(" | ").toStdString();
  EXPECT_EQ(texts.mid(first, expected.size()).join(" | ").toStdString(), expected.join(" | ").toStdString())
      << "sites in the key's order, each with its accounts";
  for (const char* name : {"Delete alice@example.com (Alice) on example.com", "Rename alice@example.com (Alice) on example.com",
                           "Delete zoe (Zoë Müller) on shop.test", "Rename bob on example.com"}) {
    EXPECT_NE(shownButton(name), nullptr) << name;
  }
}

TEST_F(PasskeysTest, APreviewKeyListsAndDeletesButOffersNoRename) {
  ASSERT_NO_FATAL_FAILURE(launchWith({passkey("example.com", 1, "alice", "Alice")}, virtualkey::Profile::StandardPreview));
  ASSERT_NO_FATAL_FAILURE(openPasskeys());
  EXPECT_EQ(counts(), "1 passkey stored, room for 24 more");
  EXPECT_NE(shownButton("Delete alice (Alice) on example.com"), nullptr);
  for (scene::Button* button : driver->buttons()) EXPECT_FALSE(button->accessibleName().startsWith("Rename"));
  shoot("preview");
}

// The confirmation names the account and the site; Cancel and Escape delete nothing, Delete
// deletes that passkey alone, and the list and counts are the key's as read afterwards.
TEST_F(PasskeysTest, DeletionIsConfirmedAndTheListIsReadAgain) {
  ASSERT_NO_FATAL_FAILURE(launchWith({passkey("example.com", 1, "alice", "Alice"), passkey("shop.test", 2, "bob", "Bob")}));
  ASSERT_NO_FATAL_FAILURE(openPasskeys());
  const QString deleteBob = "Delete bob (Bob) on shop.test";
  ASSERT_TRUE(driver->click(shownButton(deleteBob)));
  ASSERT_NE(shownButton("Delete"), nullptr);
  ASSERT_NE(shownButton("Cancel"), nullptr);
  EXPECT_EQ(shownButton(deleteBob), nullptr) << "the list is covered";
  const QStringList texts = readTexts();
  EXPECT_TRUE(texts.contains("bob (Bob)")) << texts.join(" | ").toStdString();
  EXPECT_TRUE(texts.contains("on shop.test")) << texts.join(" | ").toStdString();
  EXPECT_TRUE(texts.contains("This key will no longer sign you in to this account on this site."));
  shoot("confirm-delete");

  ASSERT_TRUE(driver->click(shownButton("Cancel")));
  driver->run(300);
  ASSERT_TRUE(driver->click(shownButton(deleteBob)));
  driver->pressKey(Qt::Key_Escape);
  driver->run(300);
  EXPECT_EQ(keyPasskeys().size(), 2u) << "nothing deleted";
  EXPECT_EQ(driver->runningTag(), kTagPasskeys);

  ASSERT_TRUE(driver->click(shownButton(deleteBob)));
  ASSERT_TRUE(driver->click(shownButton("Delete")));
  ASSERT_TRUE(waitForCounts("1 passkey stored, room for 24 more"));
  EXPECT_FALSE(keyHolds(credentialIds[1]));
  EXPECT_TRUE(keyHolds(credentialIds[0]));
  EXPECT_EQ(shownButton(deleteBob), nullptr);
  EXPECT_NE(shownButton("Delete alice (Alice) on example.com"), nullptr);
  EXPECT_EQ(driver->findSprite(img::kPasskeyDeleteFailed519), nullptr);
  shoot("deleted");
}

// A deletion the key refused is said to have failed, and the passkey is still listed.
TEST_F(PasskeysTest, ARefusedDeletionIsNotShownAsDone) {
  ASSERT_NO_FATAL_FAILURE(launchWith({passkey("example.com", 1, "alice", "Alice")}));
  ASSERT_NO_FATAL_FAILURE(openPasskeys());
  ASSERT_TRUE(key->fault("status 0x2E"));
  ASSERT_TRUE(driver->click(shownButton("Delete alice (Alice) on example.com")));
  ASSERT_TRUE(driver->click(shownButton("Delete")));
  ASSERT_TRUE(driver->waitUntil([this] { return shown(driver->findSprite(img::kPasskeyDeleteFailed519)); }));
  EXPECT_TRUE(keyHolds(credentialIds[0]));
  EXPECT_EQ(counts(), "1 passkey stored, room for 24 more");
  EXPECT_NE(shownButton("Delete alice (Alice) on example.com"), nullptr);
}

// The key stops taking the token: the deletion is asked for the PIN once and carried out once
// it is given (a second one would fail: the passkey is gone), then the list is read.
TEST_F(PasskeysTest, APendingDeletionRunsOnceAfterThePinTheKeyAskedFor) {
  ASSERT_NO_FATAL_FAILURE(launchWith({passkey("example.com", 1, "alice", "Alice"), passkey("example.com", 2, "carol")}));
  ASSERT_NO_FATAL_FAILURE(openPasskeys());
  const int pinsBefore = pinsGiven;
  ASSERT_TRUE(key->fault("status 0x33"));
  ASSERT_TRUE(driver->click(shownButton("Delete carol on example.com")));
  ASSERT_TRUE(driver->click(shownButton("Delete")));
  ASSERT_NO_FATAL_FAILURE(givePin(img::kPasskeysPinTitle514));
  ASSERT_TRUE(driver->waitForScreen(kTagPasskeys));
  ASSERT_TRUE(waitForCounts("1 passkey stored, room for 24 more"));
  driver->run(500);
  EXPECT_EQ(driver->runningTag(), kTagPasskeys) << "no further PIN";
  EXPECT_EQ(pinsGiven, pinsBefore);
  EXPECT_FALSE(keyHolds(credentialIds[1]));
  EXPECT_TRUE(keyHolds(credentialIds[0]));
  EXPECT_EQ(driver->findSprite(img::kPasskeyDeleteFailed519), nullptr) << "the deletion ran once";
}

// A read that failed says so and is tried again on request.
TEST_F(PasskeysTest, AFailedReadOffersToTryAgain) {
  ASSERT_NO_FATAL_FAILURE(launchWith({passkey("example.com", 1, "alice", "Alice")}));
  ASSERT_NO_FATAL_FAILURE(openPasskeys());
  ASSERT_TRUE(driver->click(shownButton("Close")));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  ASSERT_TRUE(key->fault("status 0x01"));
  ASSERT_NO_FATAL_FAILURE(openPasskeys());
  EXPECT_NE(driver->findSprite(img::kPasskeysReadFailed518), nullptr);
  ASSERT_TRUE(driver->click(shownButton("Try again")));
  ASSERT_TRUE(waitForCounts("1 passkey stored, room for 24 more"));
  EXPECT_FALSE(shown(driver->findSprite(img::kPasskeysReadFailed518)));
}

// A key without a PIN: the screen says passkeys need one and creates it; the PIN typed then
// opens the passkeys without being asked for again.
TEST_F(PasskeysTest, AKeyWithoutAPinCreatesOneAndThenShowsItsPasskeys) {
  startKey(keyOf(virtualkey::Profile::Standard));
  ASSERT_TRUE(key->addPasskey(passkey("example.com", 1, "alice", "Alice")).has_value());
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  ASSERT_TRUE(driver->click(shownButton("Passkeys")));
  ASSERT_TRUE(driver->waitForScreen(kTagPasskeys));
  ASSERT_TRUE(driver->waitUntil([this] { return answered(); }));
  EXPECT_NE(driver->findSprite(img::kPasskeysNoPin516), nullptr);
  shoot("no-pin");
  ASSERT_TRUE(driver->click(shownButton("Create PIN")));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  const std::vector<scene::EditBox*> boxes = pinBoxes(*driver);
  ASSERT_EQ(boxes.size(), 2u);
  typeInto(*driver, boxes[0], "1234");
  typeInto(*driver, boxes[1], "1234");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagResult));
  EXPECT_NE(driver->findSprite(img::kPinSet276), nullptr);
  EXPECT_EQ(keyPinHash(), hashOf("1234"));
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagPasskeys));
  ASSERT_TRUE(waitForCounts("1 passkey stored, room for 24 more"));
  EXPECT_NE(shownButton("Delete alice (Alice) on example.com"), nullptr);
}

// The new names reach the key with the listed user id; a name over 64 bytes keeps Save from
// sending; Escape sends nothing.
TEST_F(PasskeysTest, RenameSendsTheNewNamesWithinTheLimit) {
  ASSERT_NO_FATAL_FAILURE(launchWith({passkey("example.com", 7, "alice", "Alice")}));
  ASSERT_NO_FATAL_FAILURE(openPasskeys());
  ASSERT_TRUE(driver->click(shownButton("Rename alice (Alice) on example.com")));
  std::vector<scene::EditBox*> boxes = driver->nodesOf<scene::EditBox>();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0]->text(), "alice");
  EXPECT_EQ(boxes[1]->text(), "Alice");
  EXPECT_TRUE(boxes[0]->hasKeyboardFocus());
  driver->type("x");
  driver->pressKey(Qt::Key_Escape);
  driver->run(200);
  EXPECT_TRUE(driver->nodesOf<scene::EditBox>().empty() || !shown(driver->nodesOf<scene::EditBox>()[0]));
  EXPECT_EQ(keyPasskeys()[0].userName, "alice") << "Escape sent nothing";

  ASSERT_TRUE(driver->click(shownButton("Rename alice (Alice) on example.com")));
  driver->run(50);
  boxes.clear();
  for (scene::EditBox* box : driver->nodesOf<scene::EditBox>()) {
    if (shown(box)) boxes.push_back(box);
  }
  ASSERT_EQ(boxes.size(), 2u);
  boxes[1]->setText("");
  typeInto(*driver, boxes[1], QString(32, u'é') + "x");  // 65 bytes
  driver->run(50);
  scene::Label* limit = nullptr;
  for (scene::Label* label : driver->nodesOf<scene::Label>()) {
    if (label->text() == "A name can be at most 64 bytes long." && label->isVisible()) limit = label;
  }
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->opacity(), 255);
  EXPECT_FALSE(shownButton("Save")->isEnabled());
  shoot("rename-too-long");
  driver->pressKey(Qt::Key_Return);
  driver->run(300);
  EXPECT_EQ(keyPasskeys()[0].displayName, "Alice") << "nothing sent";

  boxes[1]->setText("");
  typeInto(*driver, boxes[1], QString(32, u'é'));  // 64 bytes
  EXPECT_EQ(limit->opacity(), 0);
  boxes[0]->setText("");
  typeInto(*driver, boxes[0], QStringLiteral("Zoë Müller"));
  shoot("rename");
  ASSERT_TRUE(shownButton("Save")->isEnabled());
  ASSERT_TRUE(driver->click(shownButton("Save")));
  ASSERT_TRUE(driver->waitUntil([this] { return shownButton(QString("Rename Zoë Müller (%1) on example.com").arg(QString(32, u'é'))) != nullptr; }));
  const Stored renamed = keyPasskeys()[0];
  EXPECT_EQ(renamed.userName, "Zoë Müller");
  EXPECT_EQ(renamed.displayName, QString(32, u'é').toStdString());
  EXPECT_EQ(renamed.userId, "07") << "the same account";
  EXPECT_EQ(renamed.credentialId, credentialIds[0]);
}

// Names that look like markup or hold control characters are shown as the characters they are.
TEST_F(PasskeysTest, NamesThatLookLikeMarkupAreShownAsText) {
  ASSERT_NO_FATAL_FAILURE(launchWith({passkey("evil.test", 1, "<b>boss</b>&amp;", "line\nbreak\x07", "<i>Evil</i>")}));
  ASSERT_NO_FATAL_FAILURE(openPasskeys());
  shoot("markup");
  const QStringList texts = readTexts();
  EXPECT_TRUE(texts.contains("evil.test (<i>Evil</i>)")) << texts.join(" | ").toStdString();
  EXPECT_TRUE(texts.contains(QString::fromUtf8("evil.test, <b>boss</b>&amp; (line break\uFFFD)")))
      << texts.join(" | ").toStdString();
}

// A hundred passkeys over fifty sites: the wheel scrolls every account into view, Tab reaches
// every control in the list's order (and a screen reader is told of each), and the last one
// works.
TEST_F(PasskeysTest, AHundredPasskeysAreAllReachable) {
  std::vector<virtualkey::PasskeyPreset> presets;
  QStringList allAccounts;
  QStringList allControls;
  for (int site = 0; site < 50; ++site) {
    for (int user = 0; user < 2; ++user) {
      const std::string rpId = "site" + std::to_string(site) + ".example";
      const std::string name = "user" + std::to_string(site * 2 + user);
      presets.push_back(passkey(rpId, static_cast<std::uint8_t>(user + 1), name));
      allAccounts << QString::fromStdString(rpId + ", " + name);
      const QString onSite = QString::fromStdString(name + " on " + rpId);
      allControls << "Rename " + onSite << "Delete " + onSite;
    }
  }
  ASSERT_NO_FATAL_FAILURE(launchWith(presets, virtualkey::Profile::Standard, 120));
  ASSERT_NO_FATAL_FAILURE(openPasskeys());
  EXPECT_EQ(counts(), "100 passkeys stored, room for 20 more");

  std::set<QString> seen;
  for (int turn = 0; turn < 80 && !seen.count(allAccounts.back()); ++turn) {
    for (const QString& text : readTexts()) seen.insert(text);
    driver->wheelAt(250, 250, -1);
    if (turn == 10) shoot("hundred-scrolled");
  }
  for (const QString& text : readTexts()) seen.insert(text);
  for (const QString& account : allAccounts) EXPECT_TRUE(seen.count(account)) << account.toStdString();
  for (scene::Node* node : driver->runningScene()->accessibleNodes()) {
    const QRectF place = node->sceneBoundingRect();
    EXPECT_TRUE(place.top() >= 0 && place.bottom() <= 600) << node->accessibleName().toStdString();
  }
  driver->pressKey(Qt::Key_Home);

  QStringList announced;
  scene::accessibility::setFocusListener([&announced](scene::Node* node) {
    if (node != nullptr) announced << node->accessibleName();
  });
  for (int press = 0; press < allControls.size() + 1; ++press) driver->pressKey(Qt::Key_Tab);
  scene::accessibility::setFocusListener({});
  ASSERT_EQ(announced.value(0), "Close");
  EXPECT_EQ(announced.mid(1).join("\n").toStdString(), allControls.join("\n").toStdString())
      << "every control once, in order";
  scene::Node* last = driver->runningScene()->focusedNode();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->accessibleName(), allControls.back());
  EXPECT_GT(last->sceneBoundingRect().top(), 600 - 414) << "scrolled into the list's place";
  EXPECT_LT(last->sceneBoundingRect().bottom(), 600 - 60);
  driver->pressKey(Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(driver->runningScene()->focusedNode()->accessibleName(), allControls[allControls.size() - 2]);
  driver->pressKey(Qt::Key_Tab);
  shoot("hundred-end");

  driver->pressKey(Qt::Key_Return);
  ASSERT_TRUE(driver->click(shownButton("Delete")));
  ASSERT_TRUE(waitForCounts("99 passkeys stored, room for 21 more"));
  EXPECT_FALSE(keyHolds(credentialIds.back()));
  EXPECT_EQ(keyPasskeys().size(), 99u);
}

// The key pulled out while a deletion runs: the start screen follows, and the late answer
// changes nothing.
TEST_F(PasskeysTest, AKeyPulledOutDuringADeletionLeavesTheStartScreen) {
  ASSERT_NO_FATAL_FAILURE(launchWith({passkey("example.com", 1, "alice", "Alice")}));
  ASSERT_NO_FATAL_FAILURE(openPasskeys());
  ASSERT_TRUE(key->fault("delay 600"));
  ASSERT_TRUE(driver->click(shownButton("Delete alice (Alice) on example.com")));
  ASSERT_TRUE(driver->click(shownButton("Delete")));
  ASSERT_TRUE(key->unplug());
  ASSERT_TRUE(driver->waitForScreen(kTagStart));
  driver->run(1500);
  EXPECT_EQ(driver->runningTag(), kTagStart);
}

}  // namespace

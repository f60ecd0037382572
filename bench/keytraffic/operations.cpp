/*
 * Builds the table of operations whose key traffic is measured. A row joins the state the key
 * starts in, a flow that drives our screens, the fido2-token runs for the same task with their
 * standard input, and a check on the key's state afterwards that judges both sides. The flows are
 * chains of steps joined by &&, so the first step that fails ends the flow and later clicks never
 * land on a wrong screen. One list of passkeys feeds the preset, the names of the buttons looked
 * for, the credential id on the command line and the final checks, so these have to change
 * together. The table is made on the first call and shared from then on.
 */
#include "operations.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <iterator>

#include "imageids.h"
#include "navigation.h"

namespace keytraffic {
namespace {

// A fingerprint has five samples to take, one a finger wait; enrolment and reset wait for the user.
constexpr int kUserWaitMs = 30000;

// Types the texts into the PIN screen's boxes, in order, and presses OK; false when the screen
// has another number of boxes.
bool fillPinScreen(guidriver::Driver& driver, const std::vector<QString>& texts) {
  // Waiting here lets callers go straight from the click that opens the screen to filling it in.
  if (!driver.waitForScreen(kTagPin)) return false;
  std::vector<scene::EditBox*> boxes = driver.nodesOf<scene::EditBox>();
  // Checked before anything is typed, so a screen that asks for something else is not submitted:
  // creating a PIN expects two boxes, changing it three, and the other flows one.
  if (boxes.size() != texts.size()) return false;
  for (std::size_t index = 0; index < boxes.size(); ++index) {
    driver.click(boxes[index]);
    driver.type(texts[index]);
  }
  // True means only that OK was clicked. Whether the PIN was accepted shows in the next screen,
  // which the callers wait for.
  return driver.clickButton(img::kOkNormal258);
}

// The key starts without a PIN, so Add leads to a screen with two boxes for a new one. The flow
// stops at the result screen and does not go on to enrol.
bool createPin(Session& session) {
  guidriver::Driver& driver = session.driver;
  return driver.click(driver.addFingerprintButton()) && fillPinScreen(driver, {kPin, kPin}) &&
         driver.waitForScreen(kTagResult);
}

// The old PIN goes first, then the new one twice. The PIN screen and the result screen use the
// same OK image, so the result must be waited for before the second click, or that click could hit
// the PIN screen again.
bool changePin(Session& session) {
  guidriver::Driver& driver = session.driver;
  return driver.clickButton(img::kChangePinTabNormal264) && fillPinScreen(driver, {kPin, kNewPin, kNewPin}) &&
         driver.waitForScreen(kTagResult) && driver.clickButton(img::kOkNormal258) && driver.waitForScreen(kTagList);
}

// The samples come from the key's automatic finger, so the flow only waits, up to 30 seconds, for
// the prompt that follows them before it clicks Done.
bool enrolOne(Session& session) {
  guidriver::Driver& driver = session.driver;
  return driver.click(driver.addFingerprintButton()) && fillPinScreen(driver, {kPin}) &&
         driver.waitForScreen(kTagRegistration) &&
         driver.waitUntil([&driver] { return driver.enrolmentPromptShown(); }, kUserWaitMs) &&
         driver.clickButton(img::kDoneNormal256) && driver.waitForScreen(kTagList);
}

// Rows count from 0, so this is the second fingerprint, the same one whose template ID the
// fido2-token run takes. No confirmation follows; the PIN screen comes next.
bool deleteSecond(Session& session) {
  guidriver::Driver& driver = session.driver;
  return driver.click(driver.deleteButton(1)) && fillPinScreen(driver, {kPin}) && driver.waitForScreen(kTagList);
}

// The button a screen reader reaches under this name on the running screen (shown, not
// covered by a confirmation), or null.
scene::Button* shownButton(guidriver::Driver& driver, const QString& name) {
  if (driver.runningScene() == nullptr) return nullptr;
  const std::vector<scene::Node*> reachable = driver.runningScene()->accessibleNodes();
  for (scene::Button* button : driver.buttons()) {
    // The whole name is compared, so asking for "Delete" finds the confirmation's button and not a
    // row's "Delete ops-admin (Operations Admin) on login.example.org".
    if (button->accessibleName() == name && std::find(reachable.begin(), reachable.end(), button) != reachable.end())
      return button;
  }
  return nullptr;
}

// The accounts the passkeys screen lists now: each row has a Delete named after its account.
int listedAccounts(guidriver::Driver& driver) {
  // On another screen, or with none running, the count is 0, so a caller waiting for a number of
  // accounts simply keeps waiting through the change of screens.
  if (driver.runningTag() != kTagPasskeys || driver.runningScene() == nullptr) return 0;
  const std::vector<scene::Node*> reachable = driver.runningScene()->accessibleNodes();
  // The space that ends the prefix matters: it leaves out the confirmation's plain "Delete", which
  // is not a row.
  return static_cast<int>(std::count_if(reachable.begin(), reachable.end(), [](scene::Node* node) {
    return dynamic_cast<scene::Button*>(node) != nullptr && node->accessibleName().startsWith(QStringLiteral("Delete "));
  }));
}

// The passkeys of the preset below: five on three sites; the third is the one deleted.
struct ListedPasskey {
  // One account as the key stores it and the screen names it. The user id is a single byte and is
  // unique only within a site: 1 occurs on two of them.
  const char* rpId;
  const char* rpName;
  std::uint8_t userId;
  const char* userName;
  const char* displayName;
};
constexpr ListedPasskey kPasskeys[] = {
    {"example.com", "Example", 1, "alice@example.com", "Alice Archer"},
    {"example.com", "Example", 2, "sam.lee", "Sam Lee"},
    {"login.example.org", "Example Login", 1, "ops-admin", "Operations Admin"},
    {"login.example.org", "Example Login", 2, "alice", "Alice Archer"},
    {"shop.example.net", "Example Shop", 7, "jose", "Jose Alvarez"},
};
// Counts from 0, so this is ops-admin on login.example.org. That site keeps its other account, so
// the deletion does not remove the site from the list.
constexpr std::size_t kDeletedPasskey = 2;
constexpr int kPasskeyCount = static_cast<int>(std::size(kPasskeys));

// Credential ids of sixteen equal bytes, 0xC0 plus the index, so that fido2-token's command line
// and the check know them.
std::vector<std::uint8_t> credentialIdOf(std::size_t index) {
  // Index 2 gives sixteen bytes of 0xC2. The ids stay distinct as long as there are no more than
  // 256 passkeys.
  return std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(0xC0 + index));
}

std::vector<virtualkey::PasskeyPreset> presetPasskeys() {
  std::vector<virtualkey::PasskeyPreset> presets;
  for (std::size_t index = 0; index < std::size(kPasskeys); ++index) {
    const ListedPasskey& one = kPasskeys[index];
    presets.push_back({one.rpId, one.rpName, {one.userId}, one.userName, one.displayName, credentialIdOf(index)});
  }
  return presets;
}

// The Delete of a listed account, named as the screen names it.
QString deleteControlOf(const ListedPasskey& passkey) {
  // Must match the screen's wording exactly, since shownButton compares whole names. The three
  // texts are filled in by one call, so a percent sign in one of them would not be taken for a
  // placeholder.
  return QStringLiteral("Delete %1 (%2) on %3")
      .arg(QString::fromUtf8(passkey.userName), QString::fromUtf8(passkey.displayName), QString::fromUtf8(passkey.rpId));
}

// The Passkeys tab, the PIN, OK, until the screen lists this many accounts.
bool openPasskeys(guidriver::Driver& driver, int accounts) {
  // The screen's tag alone does not show that the rows are there, hence the second wait for the
  // exact number of accounts.
  return driver.click(shownButton(driver, QStringLiteral("Passkeys"))) && fillPinScreen(driver, {kPin}) &&
         driver.waitForScreen(kTagPasskeys) &&
         driver.waitUntil([&driver, accounts] { return listedAccounts(driver) == accounts; });
}

bool listPasskeys(Session& session) { return openPasskeys(session.driver, kPasskeyCount); }

// The list read again after the deletion is the one that no longer has the account.
bool deleteOnePasskey(Session& session) {
  guidriver::Driver& driver = session.driver;
  const QString control = deleteControlOf(kPasskeys[kDeletedPasskey]);
  // Two different buttons are clicked: first the row's Delete, found by its full name, then the
  // confirmation's plain "Delete".
  return openPasskeys(driver, kPasskeyCount) && driver.click(shownButton(driver, control)) &&
         driver.click(shownButton(driver, QStringLiteral("Delete"))) &&
         driver.waitUntil([&driver, &control] {
           // Both conditions are needed. A missing control alone would also be true while the
           // confirmation covers the rows or the list is being read again, and four accounts alone
           // would not tell which one went.
           return listedAccounts(driver) == kPasskeyCount - 1 && shownButton(driver, control) == nullptr;
         });
}

// Passes two confirmations, then waits up to 10 seconds for the key to ask for a touch, which
// shows that the reset has reached it. The key's automatic touch answers, and the list has 30
// seconds to come back.
bool factoryReset(Session& session) {
  guidriver::Driver& driver = session.driver;
  return driver.clickButton(img::kFactoryResetTabNormal235) && driver.waitForScreen(kTagReset) &&
         driver.clickButton(img::kProceedNormal260) && driver.clickButton(img::kOkNormal258) &&
         session.key.waitFor("touch", 10000) && driver.waitForScreen(kTagList, kUserWaitMs);
}

// fido2-token names a fingerprint by its template ID in base64.
std::string templateIdBase64(virtualkey::KeyControl& key, std::size_t index) {
  const auto state = virtualkey::Json::parse(key.stateJson());
  if (!state) return "";
  const std::string hex = (*state)["authenticator"]["templates"][index]["id"].asString();
  // The state holds the ID as hex text, so it is turned into bytes before the base64 step: "00ff"
  // becomes "AP8=". Encoding the hex text itself would name no template.
  return QByteArray::fromHex(QByteArray::fromStdString(hex)).toBase64().toStdString();
}

QByteArray bytesOf(const std::vector<std::uint8_t>& bytes) {
  // This constructor copies the bytes, so the result may outlive a temporary vector passed in.
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// One run lists the sites, then one run per site lists its passkeys. The sites are read from the
// key's state up front, so the command lines are known before tracing starts.
std::vector<std::vector<std::string>> passkeyListingRuns(virtualkey::KeyControl& key) {
  std::vector<std::vector<std::string>> runs{{"-L", "-r"}};
  std::vector<std::string> sites;
  const auto state = virtualkey::Json::parse(key.stateJson());
  const virtualkey::Json passkeys = state ? (*state)["authenticator"]["passkeys"] : virtualkey::Json();
  for (std::size_t index = 0; index < passkeys.size(); ++index) {
    const std::string site = passkeys[index]["rpId"].asString();
    // Keeps each site once, in the order first met: the preset's five passkeys give three sites
    // and so four runs.
    if (std::find(sites.begin(), sites.end(), site) == sites.end()) sites.push_back(site);
  }
  for (const std::string& site : sites) runs.push_back({"-L", "-k", site});
  return runs;
}

// Whether the key holds a passkey of this credential id (hex, as the state writes it).
bool holdsPasskey(const virtualkey::Json& authenticator, const std::string& credentialIdHex) {
  const virtualkey::Json& passkeys = authenticator["passkeys"];
  for (std::size_t index = 0; index < passkeys.size(); ++index) {
    // An exact text comparison, so the hex must be lowercase, as QByteArray::toHex writes it.
    if (passkeys[index]["credentialId"].asString() == credentialIdHex) return true;
  }
  return false;
}

std::string pinHashOf(const char* pin) {
  // The first 16 bytes of the SHA-256, as 32 hex digits. The cut comes before toHex; after it,
  // only 8 bytes of the hash would be left.
  return QCryptographicHash::hash(pin, QCryptographicHash::Sha256).left(16).toHex().toStdString();
}

using TokenRuns = std::function<std::vector<std::vector<std::string>>(virtualkey::KeyControl&)>;

// For operations that take one run with arguments known beforehand. The device path is not among
// them; it is appended when the run starts.
TokenRuns fixedArguments(std::vector<std::string> arguments) {
  return [arguments](virtualkey::KeyControl&) { return std::vector<std::vector<std::string>>{arguments}; };
}

std::vector<Operation> makeOperations() {
  // Ends each PIN with a newline, as fido2-token reads them line by line from standard input. The
  // same text is given afresh to each run of an operation, so operations of several runs still
  // list the PIN once.
  const auto lines = [](const std::vector<std::string>& texts) {
    std::string joined;
    for (const std::string& text : texts) joined += text + "\n";
    return joined;
  };
  // For operations that only read: the key's state has nothing to show, so the flow's result or
  // the exit status decides alone.
  const auto nothingAsked = [](const virtualkey::Json&) { return true; };
  // The count is captured by value because the returned check is called long after this call has
  // ended. Enrolling goes from 0 to 1 and deleting from 2 to 1.
  const auto templatesLeft = [](std::size_t count) {
    return [count](const virtualkey::Json& authenticator) { return authenticator["templates"].size() == count; };
  };

  std::vector<Operation> table;
  // The launch and the wait for the list happen before a flow is called, so there is nothing left
  // to do here. The flow must still be set, because a row without one is reported as not
  // applicable.
  table.push_back({.name = "launch",
                   .preset = {.pinSet = true, .fingerprints = 1},
                   .oursSteps = "start until the list shows",
                   .ours = [](Session&) { return true; },
                   .tracesLaunch = true,
                   .tokenRuns = fixedArguments({"-I"}),
                   .done = nothingAsked});
  // Has no flow of ours, so our side reports "n/a: part of launch" while fido2-token is still
  // measured.
  table.push_back({.name = "list fingerprints",
                   .preset = {.pinSet = true, .fingerprints = 1},
                   .oursMissing = "part of launch",
                   .tokenRuns = fixedArguments({"-L", "-e"}),
                   .tokenStdin = lines({kPin}),
                   .done = nothingAsked});
  table.push_back({.name = "create PIN",
                   .preset = {.pinSet = false},
                   .oursSteps = "Add, the new PIN twice, OK, until the result screen",
                   .ours = createPin,
                   .tokenRuns = fixedArguments({"-S"}),
                   .tokenStdin = lines({kPin, kPin}),
                   .done = [](const virtualkey::Json& authenticator) { return authenticator["pinSet"].asBool(); }});
  table.push_back({.name = "change PIN",
                   .preset = {.pinSet = true},
                   .oursSteps = "Change PIN tab, old PIN and new PIN twice, OK, result, OK, back on the list",
                   .ours = changePin,
                   .tokenRuns = fixedArguments({"-C"}),
                   .tokenStdin = lines({kPin, kNewPin, kNewPin}),
                   .done = [](const virtualkey::Json& authenticator) {
                     // That a PIN is set proves nothing here, since the key started with one; only
                     // the hash tells the new PIN from the old.
                     return authenticator["pinHash"].asString() == pinHashOf(kNewPin);
                   }});
  table.push_back({.name = "enrol one fingerprint",
                   .preset = {.pinSet = true},
                   .oursSteps = "Add, PIN, OK, five samples, Done, back on the list",
                   .ours = enrolOne,
                   .tokenRuns = fixedArguments({"-S", "-e"}),
                   .tokenStdin = lines({kPin}),
                   .done = templatesLeft(1)});
  table.push_back({.name = "delete one fingerprint",
                   .preset = {.pinSet = true, .fingerprints = 2},
                   .oursSteps = "delete on the second row, PIN, OK, back on the list",
                   .ours = deleteSecond,
                   .tokenRuns =
                       [](virtualkey::KeyControl& key) {
                         // Built when the run is prepared, because the template ID is read from
                         // the key that has just been started.
                         return std::vector<std::vector<std::string>>{{"-D", "-e", "-i", templateIdBase64(key, 1)}};
                       },
                   .tokenStdin = lines({kPin}),
                   .done = templatesLeft(1)});
  table.push_back({.name = "factory reset",
                   .preset = {.pinSet = true, .fingerprints = 2},
                   .oursSteps = "Factory reset tab, Continue, OK, touch, back on the list",
                   .ours = factoryReset,
                   .tokenRuns = fixedArguments({"-R"}),
                   .done = [](const virtualkey::Json& authenticator) {
                     // The key starts with a PIN and two fingerprints, so a reset that did nothing
                     // fails both halves of the check.
                     return !authenticator["pinSet"].asBool() && authenticator["templates"].size() == 0;
                   }});
  // Shared by both passkey rows, so that they start from the same state; each measurement still
  // gets a fresh key.
  const KeyPreset withPasskeys{.pinSet = true, .passkeyPreview = true, .passkeys = presetPasskeys()};
  table.push_back({.name = "list passkeys",
                   .preset = withPasskeys,
                   .oursSteps = "Passkeys tab, PIN, OK, until the passkeys are listed",
                   .ours = listPasskeys,
                   .tokenRuns = passkeyListingRuns,
                   .tokenStdin = lines({kPin}),
                   .pinsTyped = 1,
                   .done = [](const virtualkey::Json& authenticator) {
                     return authenticator["passkeys"].size() == std::size(kPasskeys);
                   }});
  // The same sixteen bytes are needed in two notations: base64 for fido2-token's command line and
  // hex for the check against the key's state.
  const QByteArray deletedId = bytesOf(credentialIdOf(kDeletedPasskey));
  table.push_back({.name = "delete one passkey",
                   .preset = withPasskeys,
                   .oursSteps = "Passkeys tab, PIN, OK, the list, Delete on an account, Delete, the list read again",
                   .ours = deleteOnePasskey,
                   // The user of fido2-token finds the credential id the way ours sees the
                   // passkey: by listing the sites and their passkeys first.
                   .tokenRuns =
                       [id = deletedId.toBase64().toStdString()](virtualkey::KeyControl& key) {
                         // Four listing runs and the deletion make five, so the column of typed
                         // PINs reads "1/5" for this row.
                         std::vector<std::vector<std::string>> runs = passkeyListingRuns(key);
                         runs.push_back({"-D", "-i", id});
                         return runs;
                       },
                   .tokenStdin = lines({kPin}),
                   .pinsTyped = 1,
                   .done = [hex = deletedId.toHex().toStdString()](const virtualkey::Json& authenticator) {
                     // The id shows that the right passkey is gone, and the count of four that no
                     // other went with it.
                     return !holdsPasskey(authenticator, hex) &&
                            authenticator["passkeys"].size() == std::size(kPasskeys) - 1;
                   }});
  return table;
}

}  // namespace

const std::vector<Operation>& operations() {
  // Built once, on the first call; the reference stays valid until the program ends.
  static const std::vector<Operation> table = makeOperations();
  return table;
}

}  // namespace keytraffic

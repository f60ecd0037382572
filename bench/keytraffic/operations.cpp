#include "operations.h"

#include <QByteArray>
#include <QCryptographicHash>

#include "imageids.h"
#include "navigation.h"

namespace keytraffic {
namespace {

// A fingerprint has five samples to take, one a finger wait; enrolment and reset wait for the user.
constexpr int kUserWaitMs = 30000;

// Types the texts into the PIN screen's boxes, in order, and presses OK; false when the screen
// has another number of boxes.
bool fillPinScreen(guidriver::Driver& driver, const std::vector<QString>& texts) {
  if (!driver.waitForScreen(kTagPin)) return false;
  std::vector<scene::EditBox*> boxes = driver.nodesOf<scene::EditBox>();
  if (boxes.size() != texts.size()) return false;
  for (std::size_t index = 0; index < boxes.size(); ++index) {
    driver.click(boxes[index]);
    driver.type(texts[index]);
  }
  return driver.clickButton(img::kOkNormal258);
}

bool createPin(Session& session) {
  guidriver::Driver& driver = session.driver;
  return driver.click(driver.addFingerprintButton()) && fillPinScreen(driver, {kPin, kPin}) &&
         driver.waitForScreen(kTagResult);
}

bool changePin(Session& session) {
  guidriver::Driver& driver = session.driver;
  return driver.clickButton(img::kChangePinTabNormal264) && fillPinScreen(driver, {kPin, kNewPin, kNewPin}) &&
         driver.waitForScreen(kTagResult) && driver.clickButton(img::kOkNormal258) && driver.waitForScreen(kTagList);
}

bool enrolOne(Session& session) {
  guidriver::Driver& driver = session.driver;
  return driver.click(driver.addFingerprintButton()) && fillPinScreen(driver, {kPin}) &&
         driver.waitForScreen(kTagRegistration) &&
         driver.waitUntil([&driver] { return driver.enrolmentPromptShown(); }, kUserWaitMs) &&
         driver.clickButton(img::kDoneNormal256) && driver.waitForScreen(kTagList);
}

bool deleteSecond(Session& session) {
  guidriver::Driver& driver = session.driver;
  return driver.click(driver.deleteButton(1)) && fillPinScreen(driver, {kPin}) && driver.waitForScreen(kTagList);
}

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
  return QByteArray::fromHex(QByteArray::fromStdString(hex)).toBase64().toStdString();
}

std::string pinHashOf(const char* pin) {
  return QCryptographicHash::hash(pin, QCryptographicHash::Sha256).left(16).toHex().toStdString();
}

std::function<std::vector<std::string>(virtualkey::KeyControl&)> fixedArguments(std::vector<std::string> arguments) {
  return [arguments](virtualkey::KeyControl&) { return arguments; };
}

std::vector<Operation> makeOperations() {
  const auto lines = [](const std::vector<std::string>& texts) {
    std::string joined;
    for (const std::string& text : texts) joined += text + "\n";
    return joined;
  };
  const auto nothingAsked = [](const virtualkey::Json&) { return true; };
  const auto templatesLeft = [](std::size_t count) {
    return [count](const virtualkey::Json& authenticator) { return authenticator["templates"].size() == count; };
  };

  std::vector<Operation> table;
  table.push_back({.name = "launch",
                   .preset = {.pinSet = true, .fingerprints = 1},
                   .oursSteps = "start until the list shows",
                   .ours = [](Session&) { return true; },
                   .tracesLaunch = true,
                   .tokenArguments = fixedArguments({"-I"}),
                   .done = nothingAsked});
  table.push_back({.name = "list fingerprints",
                   .preset = {.pinSet = true, .fingerprints = 1},
                   .oursMissing = "part of launch",
                   .tokenArguments = fixedArguments({"-L", "-e"}),
                   .tokenStdin = lines({kPin}),
                   .done = nothingAsked});
  table.push_back({.name = "create PIN",
                   .preset = {.pinSet = false},
                   .oursSteps = "Add, the new PIN twice, OK, until the result screen",
                   .ours = createPin,
                   .tokenArguments = fixedArguments({"-S"}),
                   .tokenStdin = lines({kPin, kPin}),
                   .done = [](const virtualkey::Json& authenticator) { return authenticator["pinSet"].asBool(); }});
  table.push_back({.name = "change PIN",
                   .preset = {.pinSet = true},
                   .oursSteps = "Change PIN tab, old PIN and new PIN twice, OK, result, OK, back on the list",
                   .ours = changePin,
                   .tokenArguments = fixedArguments({"-C"}),
                   .tokenStdin = lines({kPin, kNewPin, kNewPin}),
                   .done = [](const virtualkey::Json& authenticator) {
                     return authenticator["pinHash"].asString() == pinHashOf(kNewPin);
                   }});
  table.push_back({.name = "enrol one fingerprint",
                   .preset = {.pinSet = true},
                   .oursSteps = "Add, PIN, OK, five samples, Done, back on the list",
                   .ours = enrolOne,
                   .tokenArguments = fixedArguments({"-S", "-e"}),
                   .tokenStdin = lines({kPin}),
                   .done = templatesLeft(1)});
  table.push_back({.name = "delete one fingerprint",
                   .preset = {.pinSet = true, .fingerprints = 2},
                   .oursSteps = "delete on the second row, PIN, OK, back on the list",
                   .ours = deleteSecond,
                   .tokenArguments =
                       [](virtualkey::KeyControl& key) {
                         return std::vector<std::string>{"-D", "-e", "-i", templateIdBase64(key, 1)};
                       },
                   .tokenStdin = lines({kPin}),
                   .done = templatesLeft(1)});
  table.push_back({.name = "factory reset",
                   .preset = {.pinSet = true, .fingerprints = 2},
                   .oursSteps = "Factory reset tab, Continue, OK, touch, back on the list",
                   .ours = factoryReset,
                   .tokenArguments = fixedArguments({"-R"}),
                   .done = [](const virtualkey::Json& authenticator) {
                     return !authenticator["pinSet"].asBool() && authenticator["templates"].size() == 0;
                   }});
  return table;
}

}  // namespace

const std::vector<Operation>& operations() {
  static const std::vector<Operation> table = makeOperations();
  return table;
}

}  // namespace keytraffic

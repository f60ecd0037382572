// quorvex2-tour: the program on Qt's offscreen platform, clicked through every screen against a
// virtual key, with a screenshot of each. For machines without a display (scripts/run.sh starts
// it there) and as a check that the whole program works end to end.
//
// The steps: create a PIN, enrol two fingerprints (the key refuses one sample), delete one, open
// the information screen, reset the key. Each step is checked against what the key then holds;
// the first step that fails ends the tour with exit status 1.
#include <QApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "imageids.h"
#include "navigation.h"
#include "reportstream.h"
#include "virtualkey/virtualkey.h"

namespace {

// The tour's own report. The program's log lines go to standard output too, where they would
// bury it; they are dropped unless --verbose asks for them. Failures on standard error stay.
std::FILE* report = stdout;

// Shared by the steps because deleteOne() must type the PIN that createPinAndEnrolTwo() set.
constexpr char kPin[] = "1234";
// Slow enough that the enrolment screen is seen filling up, fast enough for a short tour.
constexpr int kFingerDelayMs = 300;
// Must outlast the 300 ms pause in resetKey() and the screenshot after it, or the automatic touch
// would end the touch screen before it is captured.
constexpr int kTouchDelayMs = 1500;
constexpr int kUserWaitMs = 30000;

// Plays the user's part through the driver and compares the outcome with the key's own state, read
// over its control commands. Each step starts on the list screen and leaves the program there for
// the next. It holds references, so the key and the driver must outlive it.
class Tour {
 public:
  Tour(virtualkey::KeyControl& key, guidriver::Driver& driver) : key_(key), driver_(driver) {}

  // The && chain stops at the first failure, and its order matters: deleting needs the PIN and the
  // two fingerprints made before it, and the reset then clears what is left. Most shoot() results
  // inside the steps are ignored; a failed save is remembered and fails the last check instead.
  bool run() {
    return expect(driver_.waitForScreen(kTagList), "the list of a key without fingerprints") && shoot("list-empty") &&
           createPinAndEnrolTwo() && deleteOne() && showInformation() && resetKey() &&
           expect(everyScreenshotSaved_, "every screenshot is saved");
  }

  const std::vector<QString>& screenshots() const { return screenshots_; }

 private:
  bool createPinAndEnrolTwo() {
    if (!expect(driver_.click(driver_.addFingerprintButton()) && driver_.waitForScreen(kTagPin),
                "add opens Create PIN"))
      return false;
    // Box pointers are fetched after the screen has changed, since nodesOf() looks only at the
    // scene running at that moment.
    std::vector<scene::EditBox*> boxes = driver_.nodesOf<scene::EditBox>();
    if (!expect(boxes.size() == 2, "Create PIN shows two boxes")) return false;
    typeInto(boxes[0], kPin);
    typeInto(boxes[1], kPin);
    shoot("create-pin");
    if (!expect(driver_.clickButton(img::kOkNormal258) && driver_.waitForScreen(kTagResult), "OK sets the PIN"))
      return false;
    if (!expect(keyState()["authenticator"]["pinSet"].asBool(), "the key has a PIN")) return false;
    shoot("pin-set");
    if (!expect(driver_.clickButton(img::kOkNormal258) && driver_.waitForScreen(kTagRegistration), "enrolment starts"))
      return false;
    shoot("enrol-waiting");
    // Waiting for a progress of at least 2 lets the next screenshot show an enrolment under way
    // rather than an untouched one.
    if (!expect(driver_.waitUntil([this] { return driver_.state().sampleProgress.load() >= 2; }, kUserWaitMs),
                "samples are taken")) {
      return false;
    }
    shoot("enrol-in-progress");
    if (!expect(driver_.waitUntil([this] { return driver_.enrolmentPromptShown(); }, kUserWaitMs),
                "the first fingerprint is enrolled")) {
      return false;
    }
    shoot("enrol-first-done");
    if (!expect(driver_.clickButton(img::kContinueNormal254), "Continue enrols another")) return false;
    // Gives the first fingerprint's prompt time to go. waitUntil() tests its condition at once, so
    // a prompt still on screen would pass for the second fingerprint's.
    driver_.run(300);
    if (!expect(driver_.waitUntil([this] { return driver_.enrolmentPromptShown(); }, kUserWaitMs),
                "the second fingerprint is enrolled")) {
      return false;
    }
    shoot("enrol-second-done");
    if (!expect(driver_.clickButton(img::kDoneNormal256) && driver_.waitForScreen(kTagList),
                "Done returns to the list"))
      return false;
    shoot("list-two");
    return expect(templateCount() == 2, "the key holds two fingerprints");
  }

  bool deleteOne() {
    // When there is no such button, deleteButton() gives null and click() gives false, so the step
    // fails without waiting for the PIN screen.
    if (!expect(driver_.click(driver_.deleteButton(1)) && driver_.waitForScreen(kTagPin), "delete asks for the PIN"))
      return false;
    std::vector<scene::EditBox*> boxes = driver_.nodesOf<scene::EditBox>();
    if (!expect(boxes.size() == 1, "Verify PIN shows one box")) return false;
    typeInto(boxes[0], kPin);
    shoot("verify-pin");
    if (!expect(driver_.clickButton(img::kOkNormal258) && driver_.waitForScreen(kTagList), "the PIN is accepted"))
      return false;
    shoot("list-one");
    return expect(templateCount() == 1, "the key holds one fingerprint");
  }

  bool showInformation() {
    if (!expect(driver_.clickButton(img::kInfoTabNormal232) && driver_.waitForScreen(kTagInfo),
                "the information screen opens")) {
      return false;
    }
    if (!expect(driver_.findSprite(img::kKeyPhoto500) != nullptr, "it shows the key's model")) return false;
    shoot("information");
    return expect(driver_.clickButton(img::kCloseIcon217) && driver_.waitForScreen(kTagList),
                  "close returns to the list");
  }

  bool resetKey() {
    if (!expect(driver_.clickButton(img::kFactoryResetTabNormal235) && driver_.waitForScreen(kTagReset),
                "the reset warning opens"))
      return false;
    shoot("reset-warning");
    if (!expect(driver_.clickButton(img::kProceedNormal260), "Continue asks to confirm")) return false;
    driver_.run(300);
    shoot("reset-question");
    // This asks the key rather than the window, so it proves that the reset request has arrived
    // and that a touch is awaited.
    if (!expect(driver_.clickButton(img::kOkNormal258) && key_.waitFor("touch", 10000), "the key waits for a touch"))
      return false;
    driver_.run(300);
    shoot("reset-touch");
    // No touch is sent from here: the automatic touch set up in main() answers the key, and the
    // wait has to cover its delay as well as the reset.
    if (!expect(driver_.waitForScreen(kTagList, kUserWaitMs), "the touched key is reset")) return false;
    shoot("list-after-reset");
    const virtualkey::Json state = keyState();
    return expect(!state["authenticator"]["pinSet"].asBool() && templateCount() == 0,
                  "the key has neither PIN nor fingerprints");
  }

  // The click comes first to give the box the keyboard focus, as type() sends its keys to
  // whichever widget holds it.
  void typeInto(scene::EditBox* box, const char* text) {
    driver_.click(box);
    driver_.type(text);
  }

  // Asks the key anew on each call, so a result is a snapshot that later steps do not update. A
  // state that cannot be parsed becomes a null value, which reads as no PIN and no templates.
  virtualkey::Json keyState() {
    auto parsed = virtualkey::Json::parse(key_.stateJson());
    return parsed ? *parsed : virtualkey::Json();
  }

  std::size_t templateCount() { return keyState()["authenticator"]["templates"].size(); }

  // Reports a step and passes its result through, so that it can stand in a condition. A failure
  // also captures the screen as it was at that moment. The flush shows progress at once even when
  // the report goes to a pipe or file.
  bool expect(bool passed, const char* step) {
    std::fprintf(report, "tour: %-45s %s\n", step, passed ? "ok" : "FAILED");
    std::fflush(report);
    if (!passed) shoot("failed");
    return passed;
  }

  bool shoot(const char* moment) {
    // Numbers follow the count of saved screenshots, padded to two digits, so files sort in tour
    // order: the first is "01-list-empty". A failed save adds nothing to the list, so the next
    // attempt takes the same number.
    const QString name = QString("%1-%2").arg(screenshots_.size() + 1, 2, 10, QChar('0')).arg(moment);
    const QString path = driver_.screenshot(name);
    if (path.isEmpty()) {
      std::fprintf(stderr, "quorvex2-tour: cannot save the screenshot %s\n", qPrintable(name));
      everyScreenshotSaved_ = false;
      return false;
    }
    screenshots_.push_back(path);
    return true;
  }

  virtualkey::KeyControl& key_;
  guidriver::Driver& driver_;
  std::vector<QString> screenshots_;
  bool everyScreenshotSaved_ = true;
};

std::string summary(const std::string& stateJson) {
  const auto state = virtualkey::Json::parse(stateJson);
  if (!state) return "key: state unreadable";
  const virtualkey::Json& authenticator = (*state)["authenticator"];
  // snprintf cuts a longer line to fit, and returning it copies the text into a std::string.
  char line[256];
  std::snprintf(line, sizeof line, "key %s:%s: PIN %s, %zu fingerprint(s), PIN retries %ld, fingerprint retries %ld",
                (*state)["vendorId"].asString().c_str(), (*state)["productId"].asString().c_str(),
                authenticator["pinSet"].asBool() ? "set" : "not set", authenticator["templates"].size(),
                authenticator["pinRetries"].asInt(), authenticator["uvRetries"].asInt());
  return line;
}

void printUsage(std::FILE* to) {
  std::fputs(
      "Usage: quorvex2-tour [--screenshots DIR] [--verbose]\n"
      "Clicks through every screen of Quorvex2 against a virtual key, without a display, and\n"
      "saves a screenshot of each into DIR (default: screenshots). --verbose also shows the\n"
      "program's log.\n",
      to);
}

}  // namespace

// Exit status 0 means that the tour passed, 1 that it failed or the key could not be set up, and 2
// that the arguments were wrong.
int main(int argc, char** argv) {
  QString screenshotFolder = "screenshots";
  bool verbose = false;
  for (int index = 1; index < argc; ++index) {
    // As the last argument, without a folder after it, the option matches no branch and ends in
    // the usage text with status 2.
    if (std::strcmp(argv[index], "--screenshots") == 0 && index + 1 < argc) {
      screenshotFolder = QString::fromLocal8Bit(argv[++index]);
    } else if (std::strcmp(argv[index], "--verbose") == 0) {
      verbose = true;
    } else if (std::strcmp(argv[index], "--help") == 0) {
      printUsage(stdout);
      return 0;
    } else {
      printUsage(stderr);
      return 2;
    }
  }
  // Comes before the QApplication and the program exist, so that their earliest output is dropped
  // too.
  if (!verbose) report = guidriver::reportOnlyToStandardOutput();
  // Must precede the QApplication, which picks its platform when constructed. The final 0 keeps a
  // platform already set in the environment.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);

  std::string error;
  auto key = virtualkey::VirtualKeyProcess::start({}, &error);
  if (key == nullptr) {
    std::fprintf(stderr, "quorvex2-tour: cannot start the virtual key: %s\n", error.c_str());
    return 1;
  }
  // The first sample of the first fingerprint is refused, every other one is good.
  if (!key->autoFinger(kFingerDelayMs, {3, 0}) || !key->autoTouch(kTouchDelayMs)) {
    std::fprintf(stderr, "quorvex2-tour: the virtual key does not take its automatic modes\n");
    return 1;
  }
  std::fprintf(report, "tour: virtual key at %s\n", key->devicePath().c_str());

  bool passed = false;
  std::vector<QString> screenshots;
  {
    // The inner scope closes the program before the key's final state is read, and while the key
    // and the QApplication still exist. The result and the paths are copied out because the tour
    // ends with it.
    guidriver::Driver driver({key->devicePath()}, QDir(screenshotFolder).absolutePath());
    driver.launch();
    Tour tour(*key, driver);
    passed = tour.run();
    screenshots = tour.screenshots();
  }
  for (const QString& path : screenshots) std::fprintf(report, "screenshot %s\n", qPrintable(path));
  std::fprintf(report, "%s\n", summary(key->stateJson()).c_str());
  std::fprintf(report, "tour %s\n", passed ? "passed" : "FAILED");
  std::fflush(report);
  return passed ? 0 : 1;
}

// The window's thread never talks to the key: every flow is driven through the window against a
// virtual key while the hidraw layer tells each transfer, each open of a node and each ioctl on
// one, with its thread, to an exchange observer (platform/hidexchange.h), and a flow fails when
// one of them ran on the thread that runs Qt's loop. The message names the flow and the first
// request the window's thread sent, as a reference-trace line (CTAPHID command, and for CBOR the
// command byte and its name), and the opens and ioctls it made, which says what to move to a
// worker.
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <map>
#include <mutex>
#include <sstream>

#include "guitest.h"
#include "hidexchange.h"
#include "requestlines.h"

namespace {

using guitest::pinBoxes;
using guitest::typeInto;

constexpr int kUserWaitMs = 30000;

// The calls on the program's hidraw devices while it lives: the reports written, numbered by
// thread as the reference traces number them (the window's thread 0), how many reports the
// window's thread read, and the opens and ioctls it made.
class ExchangeRecord {
 public:
  explicit ExchangeRecord(std::thread::id windowThread) : windowThread_(windowThread) {
    platform::setExchangeObserver([this](const platform::ExchangeEvent& event) { keep(event); },
                                  platform::ExchangeScope::TransfersOpensAndControls);
  }
  ~ExchangeRecord() { platform::setExchangeObserver(nullptr); }
  ExchangeRecord(const ExchangeRecord&) = delete;
  ExchangeRecord& operator=(const ExchangeRecord&) = delete;

  std::vector<traces::Written> written() const {
    const std::lock_guard guard(lock_);
    return written_;
  }
  int windowReads() const {
    const std::lock_guard guard(lock_);
    return windowReads_;
  }
  // The opens and ioctls of the window's thread, as "open PATH" or "HIDIOCGRAWINFO on PATH".
  std::vector<std::string> windowDeviceCalls() const {
    const std::lock_guard guard(lock_);
    return windowDeviceCalls_;
  }
  // How many opens any thread made: the record hears of them at all.
  int opens() const {
    const std::lock_guard guard(lock_);
    return opens_;
  }

 private:
  void keep(const platform::ExchangeEvent& event) {
    const std::lock_guard guard(lock_);
    const bool onWindow = event.thread == windowThread_;
    if (event.direction == platform::ExchangeDirection::Open ||
        event.direction == platform::ExchangeDirection::Control) {
      opens_ += event.direction == platform::ExchangeDirection::Open;
      if (onWindow) windowDeviceCalls_.push_back(deviceCallLine(event));
      return;
    }
    if (event.direction == platform::ExchangeDirection::Read) {
      windowReads_ += onWindow;
      return;
    }
    if (event.report == nullptr) return;  // nothing went out
    traces::Written written;
    std::copy(event.report, event.report + written.report.size(), written.report.begin());
    written.thread = onWindow ? 0 : threads_.emplace(event.thread, static_cast<int>(threads_.size()) + 1).first->second;
    written_.push_back(written);
  }

  static std::string deviceCallLine(const platform::ExchangeEvent& event) {
    std::string line(event.call);
    line += event.direction == platform::ExchangeDirection::Open ? " " : " on ";
    line += event.path;
    if (event.result.outcome != platform::TransferOutcome::Done)
      line += " (failed, errno " + std::to_string(event.result.error) + ")";
    return line;
  }

  const std::thread::id windowThread_;
  mutable std::mutex lock_;
  std::vector<traces::Written> written_;
  std::map<std::thread::id, int> threads_;
  int windowReads_ = 0;
  std::vector<std::string> windowDeviceCalls_;
  int opens_ = 0;
};

class WindowThreadTest;

// One user flow: the key before it, the way from the launch to its start (not recorded; null:
// the flow is the launch itself), and what the user does, recorded.
struct Flow {
  const char* name;
  const char* pin;  // the key's PIN; empty: none
  int fingerprints;
  bool plugged;  // the key at the launch
  std::function<void(WindowThreadTest&)> reach;
  std::function<void(WindowThreadTest&)> act;
  virtualkey::Profile profile = virtualkey::Profile::Prototype;
  int passkeys = 0;  // on the key at the launch, over two sites
};

void PrintTo(const Flow& flow, std::ostream* out) { *out << flow.name; }

class WindowThreadTest : public GuiTest, public testing::WithParamInterface<Flow> {
 public:
  using GuiTest::driver;
  using GuiTest::key;
  using GuiTest::launch;

  // Waits until the program stands idle on this screen, every worker of the flow done.
  void settleOn(int tag) {
    ASSERT_TRUE(waitUntilIdle(tag, kUserWaitMs)) << "the program never rested on screen " << tag;
  }

  void launchToList() {
    launch();
    ASSERT_NO_FATAL_FAILURE(settleOn(kTagList));
  }

  // Types the texts into the PIN screen's boxes in order and presses OK.
  void enterPins(const std::vector<QString>& texts) {
    ASSERT_TRUE(driver->waitForScreen(kTagPin));
    const std::vector<scene::EditBox*> boxes = pinBoxes(*driver);
    ASSERT_EQ(boxes.size(), texts.size());
    for (std::size_t index = 0; index < boxes.size(); ++index) typeInto(*driver, boxes[index], texts[index]);
    ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  }

  // A key that lists its fingerprints only under a token: launched, the PIN given, the list.
  void launchThroughThePin() {
    launch();
    ASSERT_NO_FATAL_FAILURE(enterPins({"1234"}));
    ASSERT_NO_FATAL_FAILURE(settleOn(kTagList));
  }

  // The passkeys screen through its tab, the PIN given where it asks for it, until the list
  // the key gave stands.
  void openPasskeys() {
    ASSERT_TRUE(driver->click(guitest::buttonNamed(*driver, "Passkeys")));
    ASSERT_TRUE(driver->waitUntil(
        [this] { return driver->runningTag() == kTagPin || shownAccountControls("Delete ") > 0; }, kUserWaitMs));
    if (driver->runningTag() == kTagPin) {
      ASSERT_NO_FATAL_FAILURE(enterPins({"1234"}));
    }
    ASSERT_NO_FATAL_FAILURE(settleOn(kTagPasskeys));
  }

  // The account controls the passkeys screen shows (Delete, and Rename where the key renames).
  int shownAccountControls(const char* kind) {
    int count = 0;
    for (scene::Button* button : driver->buttons()) {
      count += button->isVisible() && button->opacity() > 0 && button->accessibleName().startsWith(kind);
    }
    return count;
  }

  int keyPasskeys() {
    auto state = virtualkey::Json::parse(key->stateJson());
    return state ? static_cast<int>((*state)["authenticator"]["passkeys"].size()) : -1;
  }

  void startEnrolment() {
    ASSERT_TRUE(driver->click(driver->addFingerprintButton()));
    ASSERT_NO_FATAL_FAILURE(enterPins({"1234"}));
    ASSERT_TRUE(driver->waitForScreen(kTagRegistration, kUserWaitMs));
  }

  // The factory reset from the list: both confirmations, the touch, and the list again.
  void resetWithATouch() {
    ASSERT_TRUE(driver->clickButton(img::kFactoryResetTabNormal235));
    ASSERT_TRUE(driver->waitForScreen(kTagReset));
    ASSERT_TRUE(driver->clickButton(img::kProceedNormal260));
    ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
    ASSERT_TRUE(key->waitFor("touch", kUserWaitMs));
    ASSERT_TRUE(key->touch());
    ASSERT_NO_FATAL_FAILURE(settleOn(kTagList));
  }
};

// What the window's thread did in a flow: empty when nothing, else its first request, the
// opens and ioctls it made, and how much it did.
std::string windowThreadWork(const std::vector<traces::Written>& written, int windowReads,
                             const std::vector<std::string>& deviceCalls) {
  std::vector<std::string> onWindow;
  for (const std::string& line : traces::requestLines(written)) {
    if (line.rfind("window ", 0) == 0) onWindow.push_back(line);
  }
  if (onWindow.empty() && windowReads == 0 && deviceCalls.empty()) return "";
  std::ostringstream text;
  if (onWindow.empty()) {
    text << "read " << windowReads << " report(s) from the key but sent none";
  } else {
    text << "sent " << onWindow.size() << " request(s) to the key (and read " << windowReads
         << " report(s)); the first: " << onWindow.front().substr(onWindow.front().find_first_not_of(' ', 6))
         << "\n  every one:";
    for (const std::string& line : onWindow) text << "\n    " << line;
  }
  if (!deviceCalls.empty()) {
    text << "\n  and opened or asked the device " << deviceCalls.size() << " time(s):";
    for (const std::string& call : deviceCalls) text << "\n    " << call;
  }
  return text.str();
}

TEST_P(WindowThreadTest, NoExchangeWithTheKeyRunsOnTheWindowThread) {
  const Flow& flow = GetParam();
  ASSERT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread())
      << "the test runs on the thread of Qt's loop";
  virtualkey::Options options;
  options.config = virtualkey::KeyConfig::forProfile(flow.profile);
  options.startPlugged = flow.plugged;
  ASSERT_NO_FATAL_FAILURE(startKey(options));
  if (*flow.pin != '\0') {
    ASSERT_TRUE(key->setPin(flow.pin));
  }
  for (int index = 0; index < flow.fingerprints; ++index)
    ASSERT_TRUE(key->addTemplate("finger" + std::to_string(index)));
  for (int index = 0; index < flow.passkeys; ++index) {
    virtualkey::PasskeyPreset passkey{index % 2 == 0 ? "example.com" : "shop.test",
                                      std::nullopt,
                                      {static_cast<std::uint8_t>(index + 1)},
                                      "user" + std::to_string(index),
                                      std::nullopt,
                                      {}};
    ASSERT_TRUE(key->addPasskey(passkey).has_value());
  }
  if (flow.reach) {
    ASSERT_NO_FATAL_FAILURE(flow.reach(*this));
  }

  std::vector<traces::Written> written;
  int windowReads = 0;
  std::vector<std::string> windowDeviceCalls;
  int opens = 0;
  {
    ExchangeRecord record(std::this_thread::get_id());
    ASSERT_NO_FATAL_FAILURE(flow.act(*this));
    written = record.written();
    windowReads = record.windowReads();
    windowDeviceCalls = record.windowDeviceCalls();
    opens = record.opens();
  }
  ASSERT_FALSE(written.empty()) << flow.name << ": the record saw no report sent to the key";
  ASSERT_GT(opens, 0) << flow.name << ": the record saw no device opened";
  const std::string work = windowThreadWork(written, windowReads, windowDeviceCalls);
  EXPECT_TRUE(work.empty()) << flow.name << ": the window's thread " << work;
}

const Flow kFlows[] = {
    {"Launch", "1234", 1, true, nullptr, [](WindowThreadTest& t) { ASSERT_NO_FATAL_FAILURE(t.launchToList()); }},
    // The key is out at the launch; the start screen stands until it is plugged in.
    {"KeyArrival", "1234", 1, false,
     [](WindowThreadTest& t) {
       t.launch();
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagStart));
     },
     [](WindowThreadTest& t) {
       ASSERT_TRUE(t.key->plug());
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagList));
     }},
    {"CreatePin", "", 0, true, [](WindowThreadTest& t) { t.launchToList(); },
     [](WindowThreadTest& t) {
       ASSERT_TRUE(t.driver->click(t.driver->addFingerprintButton()));
       ASSERT_NO_FATAL_FAILURE(t.enterPins({"1234", "1234"}));
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagResult));
     }},
    {"ChangePin", "1234", 1, true, [](WindowThreadTest& t) { t.launchToList(); },
     [](WindowThreadTest& t) {
       ASSERT_TRUE(t.driver->clickButton(img::kChangePinTabNormal264));
       ASSERT_NO_FATAL_FAILURE(t.enterPins({"1234", "5678", "5678"}));
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagResult));
       ASSERT_TRUE(t.driver->clickButton(img::kOkNormal258));
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagList));
     }},
    {"VerifyPinAndDelete", "1234", 2, true, [](WindowThreadTest& t) { t.launchToList(); },
     [](WindowThreadTest& t) {
       ASSERT_TRUE(t.driver->click(t.driver->deleteButton(1)));
       ASSERT_NO_FATAL_FAILURE(t.enterPins({"1234"}));
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagList));
       ASSERT_EQ(t.driver->deleteButton(1), nullptr) << "the second fingerprint is gone";
     }},
    {"Enrol", "1234", 1, true, [](WindowThreadTest& t) { t.launchToList(); },
     [](WindowThreadTest& t) {
       ASSERT_TRUE(t.key->autoFinger(20));
       ASSERT_NO_FATAL_FAILURE(t.startEnrolment());
       ASSERT_TRUE(t.driver->waitUntil([&t] { return t.driver->enrolmentPromptShown(); }, kUserWaitMs));
       ASSERT_TRUE(t.driver->clickButton(img::kDoneNormal256));
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagList));
       ASSERT_NE(t.driver->deleteButton(1), nullptr) << "the new fingerprint is listed";
     }},
    // Cancel while the key waits for a sample: the enrolment's cancel.
    {"CancelEnrolment", "1234", 1, true, [](WindowThreadTest& t) { t.launchToList(); },
     [](WindowThreadTest& t) {
       ASSERT_NO_FATAL_FAILURE(t.startEnrolment());
       ASSERT_TRUE(t.key->waitFor("finger", kUserWaitMs));
       t.driver->run(100);
       ASSERT_TRUE(t.driver->clickButton(img::kCancelNormal252));
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagList));
     }},
    {"FactoryReset", "1234", 1, true, [](WindowThreadTest& t) { t.launchToList(); },
     [](WindowThreadTest& t) { ASSERT_NO_FATAL_FAILURE(t.resetWithATouch()); }},
    {"TabSwitches", "1234", 1, true, [](WindowThreadTest& t) { t.launchToList(); },
     [](WindowThreadTest& t) {
       ASSERT_TRUE(t.driver->clickButton(img::kFactoryResetTabNormal235));
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagReset));
       ASSERT_TRUE(t.driver->clickButton(img::kCancelNormal252));  // the reset screen shows no tabs
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagList));
       ASSERT_TRUE(t.driver->clickButton(img::kInfoTabNormal232));
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagInfo));
       ASSERT_TRUE(t.driver->clickButton(img::kCloseIcon217));
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagList));
     }},
    {"StandardPinThenList", "1234", 2, true, nullptr,
     [](WindowThreadTest& t) { ASSERT_NO_FATAL_FAILURE(t.launchThroughThePin()); }, virtualkey::Profile::Standard},
    {"StandardRename", "1234", 1, true, [](WindowThreadTest& t) { t.launchThroughThePin(); },
     [](WindowThreadTest& t) {
       ASSERT_TRUE(t.driver->click(guitest::buttonNamed(*t.driver, "Rename finger0")));
       t.driver->type("s");
       t.driver->pressKey(Qt::Key_Return);
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagList));
       ASSERT_EQ(t.driver->state().fingerprintNames(), std::vector<std::string>{"finger0s"});
     },
     virtualkey::Profile::Standard},
    {"StandardEnrol", "1234", 1, true, [](WindowThreadTest& t) { t.launchThroughThePin(); },
     [](WindowThreadTest& t) {
       ASSERT_TRUE(t.key->autoFinger(30, {0x0B, 0}));
       ASSERT_NO_FATAL_FAILURE(t.startEnrolment());
       ASSERT_TRUE(t.driver->waitUntil([&t] { return t.driver->enrolmentPromptShown(); }, kUserWaitMs));
       ASSERT_TRUE(t.driver->clickButton(img::kDoneNormal256));
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagList));
     },
     virtualkey::Profile::Standard},
    {"StandardDelete", "1234", 2, true, [](WindowThreadTest& t) { t.launchThroughThePin(); },
     [](WindowThreadTest& t) {
       ASSERT_TRUE(t.driver->click(guitest::buttonNamed(*t.driver, "Delete finger1")));
       ASSERT_NO_FATAL_FAILURE(t.enterPins({"1234"}));
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagList));
       ASSERT_EQ(t.driver->state().fingerprintNames(), std::vector<std::string>{"finger0"});
     },
     virtualkey::Profile::Standard},
    // A changed PIN ends the key's tokens: the list asks for the new one.
    {"StandardChangePinThenList", "1234", 1, true, [](WindowThreadTest& t) { t.launchThroughThePin(); },
     [](WindowThreadTest& t) {
       ASSERT_TRUE(t.driver->clickButton(img::kChangePinTabNormal264));
       ASSERT_NO_FATAL_FAILURE(t.enterPins({"1234", "5678", "5678"}));
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagResult));
       ASSERT_TRUE(t.driver->clickButton(img::kOkNormal258));
       ASSERT_NO_FATAL_FAILURE(t.enterPins({"5678"}));
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagList));
       ASSERT_NE(guitest::buttonNamed(*t.driver, "Rename finger0"), nullptr) << "the list is unlocked";
     },
     virtualkey::Profile::Standard},
    {"StandardFactoryReset", "1234", 1, true, [](WindowThreadTest& t) { t.launchThroughThePin(); },
     [](WindowThreadTest& t) {
       ASSERT_NO_FATAL_FAILURE(t.resetWithATouch());
       ASSERT_TRUE(t.driver->state().fingerprintNames().empty());
     },
     virtualkey::Profile::Standard},
    // The key refuses the kept token once (another client took one): the list asks for the PIN
    // again and is read with the new token.
    {"StandardTokenRefused", "1234", 1, true, [](WindowThreadTest& t) { t.launchThroughThePin(); },
     [](WindowThreadTest& t) {
       ASSERT_TRUE(t.key->fault("status 0x33"));
       ASSERT_TRUE(t.driver->clickButton(img::kInfoTabNormal232));
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagInfo));
       ASSERT_TRUE(t.driver->clickButton(img::kCloseIcon217));
       ASSERT_NO_FATAL_FAILURE(t.enterPins({"1234"}));
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagList));
       ASSERT_NE(guitest::buttonNamed(*t.driver, "Rename finger0"), nullptr) << "the list is unlocked";
     },
     virtualkey::Profile::Standard},
    // The passkeys: listed after the PIN the passkeys screen asks for (the launch's was put
    // off), then deleted and renamed, each followed by a fresh read of the store.
    {"PasskeysList", "1234", 1, true,
     [](WindowThreadTest& t) {
       t.launch();
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagPin));
       ASSERT_TRUE(t.driver->clickButton(img::kCancelNormal252));
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagList));
     },
     [](WindowThreadTest& t) {
       ASSERT_NO_FATAL_FAILURE(t.openPasskeys());
       ASSERT_EQ(t.shownAccountControls("Delete "), 3) << "every passkey listed";
     },
     virtualkey::Profile::Standard, 3},
    {"PasskeysDelete", "1234", 1, true,
     [](WindowThreadTest& t) {
       ASSERT_NO_FATAL_FAILURE(t.launchThroughThePin());
       ASSERT_NO_FATAL_FAILURE(t.openPasskeys());
     },
     [](WindowThreadTest& t) {
       ASSERT_TRUE(t.driver->click(guitest::buttonNamed(*t.driver, "Delete user2 on example.com")));
       ASSERT_TRUE(t.driver->click(guitest::buttonNamed(*t.driver, "Delete")));
       ASSERT_TRUE(t.driver->waitUntil([&t] { return t.shownAccountControls("Delete ") == 2; }, kUserWaitMs));
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagPasskeys));
       ASSERT_EQ(t.keyPasskeys(), 2) << "the passkey is gone";
     },
     virtualkey::Profile::Standard, 3},
    {"PasskeysRename", "1234", 1, true,
     [](WindowThreadTest& t) {
       ASSERT_NO_FATAL_FAILURE(t.launchThroughThePin());
       ASSERT_NO_FATAL_FAILURE(t.openPasskeys());
     },
     [](WindowThreadTest& t) {
       ASSERT_TRUE(t.driver->click(guitest::buttonNamed(*t.driver, "Rename user1 on shop.test")));
       t.driver->type("s");
       ASSERT_TRUE(t.driver->click(guitest::buttonNamed(*t.driver, "Save")));
       ASSERT_TRUE(t.driver->waitUntil([&t] { return t.shownAccountControls("Rename user1s on shop.test") == 1; },
                                       kUserWaitMs));
       ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagPasskeys));
     },
     virtualkey::Profile::Standard, 3},
    // The window closes while an enrolment waits for a finger: the cancel at close.
    {"Close", "1234", 1, true,
     [](WindowThreadTest& t) {
       ASSERT_NO_FATAL_FAILURE(t.launchToList());
       ASSERT_NO_FATAL_FAILURE(t.startEnrolment());
       ASSERT_TRUE(t.key->waitFor("finger", kUserWaitMs));
     },
     [](WindowThreadTest& t) {
       // As the user closes the window: Qt's loop ends with it and says the program is about to
       // quit.
       QTimer::singleShot(0, [] { scene::Director::instance().view().close(); });
       QTimer limit;
       limit.setSingleShot(true);
       QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::quit(); });
       limit.start(kUserWaitMs);
       QCoreApplication::exec();
       ASSERT_TRUE(limit.isActive()) << "closing the window did not end Qt's loop";
       t.driver.reset();
       ASSERT_TRUE(t.key->waitFor("idle", 5000)) << "the enrolment was not cancelled";
     }},
};

INSTANTIATE_TEST_SUITE_P(Flows, WindowThreadTest, testing::ValuesIn(kFlows),
                         [](const testing::TestParamInfo<Flow>& info) { return info.param.name; });

}  // namespace

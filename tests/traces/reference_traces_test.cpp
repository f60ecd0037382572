// The requests the program sends to the supported model in each user flow, pinned: each flow is
// driven through the window as a user drives it against a virtual key, every report the program
// writes is kept (a pass-through HID backend), and the requests, as lines with what varies from
// run to run masked, must equal the reference under reference/ line for line.
//
// QUORVEX_RECORD_TRACES=1 writes the references instead of comparing (see README.md).
#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver.h"
#include "imageids.h"
#include "navigation.h"
#include "recordinghid.h"
#include "requestlines.h"
#include "director.h"
#include "virtualkey/virtualkey.h"

namespace {

constexpr char kPin[] = "1234";
constexpr char kNewPin[] = "5678";
// The fingerprints a key starts with get fixed template IDs, so that the requests naming them
// (the deletion) are the same in every run; the key would draw them at random.
const std::vector<std::string> kTemplateIds = {"a101", "b202"};

constexpr int kUserWaitMs = 30000;
// The program is at rest once nothing has been written to the key for this long with its screen,
// its worker and the key all idle: longer than the longest delay before key work the program
// schedules on a screen (0.8 s after a result) and the cross-fade that may follow.
constexpr int kQuietMs = 1500;

class ReferenceTrace;

// One user flow: the key before it, the way to its start, and what the user does. Its requests
// are recorded from the moment the program rests at the start (or, for the launch, from the
// start of the program) until it rests again at the end.
struct Flow {
  const char* test;         // ReferenceTraces.<test>
  const char* file;         // reference/<file>.trace
  const char* description;  // the reference's first line
  int fingerprints;         // on the key before the flow
  bool pinSet;
  // The program from its launch to the flow's start; null: the flow is the launch itself.
  std::function<void(ReferenceTrace&)> reach;
  std::function<void(ReferenceTrace&)> act;
  // What the key holds afterwards (see keyHolds): the flow did what the user asked.
  const char* keyAfter;
};

std::filesystem::path referencePath(const Flow& flow) {
  return std::filesystem::path(REFERENCE_FOLDER) / (std::string(flow.file) + ".trace");
}

bool recording() {
  const char* value = std::getenv("QUORVEX_RECORD_TRACES");
  return value != nullptr && std::string(value) == "1";
}

std::vector<std::string> referenceLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

// Where two request lists first differ, with the lines around it on both sides; empty when
// they are equal.
std::string firstDifference(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  if (at == expected.size() && at == actual.size()) return "";
  constexpr std::size_t kContext = 3;
  const std::size_t from = at > kContext ? at - kContext : 0;
  std::ostringstream text;
  text << "the requests differ first at request " << at + 1 << " (" << expected.size() << " expected, " << actual.size()
       << " sent)\n";
  const auto side = [&](const char* title, const std::vector<std::string>& lines) {
    text << title << ":\n";
    for (std::size_t index = from; index < std::min(lines.size(), at + kContext + 1); ++index) {
      text << (index == at ? "  > " : "    ") << index + 1 << "  " << lines[index] << "\n";
    }
    if (at >= lines.size()) text << "  > " << at + 1 << "  (none)\n";
  };
  side("reference", expected);
  side("sent", actual);
  return text.str();
}

class ReferenceTrace : public testing::Test {
 public:
  explicit ReferenceTrace(const Flow& flow) : flow_(flow) {}

  void TestBody() override;

  void TearDown() override {
    driver.reset();
    key.reset();
  }

  // ---- what the flows use ----

  void launch() {
    driver = std::make_unique<guidriver::Driver>(std::vector<std::string>{key->devicePath()}, SCREENSHOT_FOLDER);
    driver->launch();
  }

  // Waits until the program rests on the screen with this tag (see kQuietMs). waitingTask: a
  // worker task that may stay, waiting for the user (an enrolment waiting for Continue or Done).
  void settleOn(int tag, WorkerTask waitingTask = WorkerTask::kNone) {
    using Clock = std::chrono::steady_clock;
    ASSERT_TRUE(driver->waitForScreen(tag, kUserWaitMs)) << "the screen " << tag << " never came";
    SharedState& state = driver->state();
    const auto resting = [&] {
      return driver->runningTag() == tag && !scene::Director::instance().inTransition() &&
             (state.workerTask.load() == WorkerTask::kNone || state.workerTask.load() == waitingTask) &&
             !state.workerPosted.load() && keyWaitsFor() == "none";
    };
    const auto start = Clock::now();
    std::size_t written = recorder.written().size();
    auto quietSince = Clock::now();
    while (Clock::now() - quietSince < std::chrono::milliseconds(kQuietMs)) {
      ASSERT_LT(Clock::now() - start, std::chrono::milliseconds(kUserWaitMs)) << "the program never came to rest";
      driver->run(50);
      const std::size_t now = recorder.written().size();
      if (!resting() || now != written) {
        written = now;
        quietSince = Clock::now();
      }
    }
  }

  // "PIN 1234, fingerprints a101 new": the key's PIN (none, 1234, 5678 or other), its
  // fingerprints' template IDs, "new" for one the key drew, and an enrolment left open.
  std::string keyHolds() {
    const auto state = virtualkey::Json::parse(key->stateJson());
    if (!state) return "no state";
    const virtualkey::Json& authenticator = (*state)["authenticator"];
    const auto hashOf = [](const char* pin) {
      return QCryptographicHash::hash(pin, QCryptographicHash::Sha256).left(16).toHex().toStdString();
    };
    std::string pin = "other";
    if (!authenticator["pinSet"].asBool()) {
      pin = "none";
    } else if (authenticator["pinHash"].asString() == hashOf(kPin)) {
      pin = kPin;
    } else if (authenticator["pinHash"].asString() == hashOf(kNewPin)) {
      pin = kNewPin;
    }
    std::string holds = "PIN " + pin + ", fingerprints";
    for (std::size_t index = 0; index < authenticator["templates"].size(); ++index) {
      const std::string id = authenticator["templates"][index]["id"].asString();
      const bool preset = std::find(kTemplateIds.begin(), kTemplateIds.end(), id) != kTemplateIds.end();
      holds += " " + (preset ? id : std::string("new"));
    }
    if (!authenticator["enrollment"].isNull()) holds += ", an enrolment open";
    return holds;
  }

  std::string keyWaitsFor() {
    const auto state = virtualkey::Json::parse(key->stateJson());
    return state ? (*state)["waitingFor"].asString() : "";
  }

  // Types the texts into the PIN screen's boxes in order and presses OK.
  void enterPins(const std::vector<QString>& texts) {
    ASSERT_TRUE(driver->waitForScreen(kTagPin));
    const std::vector<scene::EditBox*> boxes = driver->nodesOf<scene::EditBox>();
    ASSERT_EQ(boxes.size(), texts.size());
    for (std::size_t index = 0; index < boxes.size(); ++index) {
      ASSERT_TRUE(driver->click(boxes[index]));
      driver->type(texts[index]);
    }
    ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  }

  // From the list, Add and the PIN, until the enrolment screen runs.
  void startEnrolment() {
    ASSERT_TRUE(driver->click(driver->addFingerprintButton()));
    ASSERT_NO_FATAL_FAILURE(enterPins({kPin}));
    ASSERT_TRUE(driver->waitForScreen(kTagRegistration));
  }

  void launchToList() {
    launch();
    ASSERT_NO_FATAL_FAILURE(settleOn(kTagList));
  }

  std::unique_ptr<virtualkey::VirtualKeyProcess> key;
  traces::RecordingHidBackend recorder;  // before the driver: it outlives the program
  std::unique_ptr<guidriver::Driver> driver;

 private:
  // The requests the key's own trace shows, as "HID command [CBOR command]".
  std::vector<std::string> keyTraceRequests() {
    std::vector<std::string> requests;
    for (const virtualkey::Json& line : virtualkey::readTrace(tracePath_)) {
      if (line["dir"].asString() != "request") continue;
      std::string request = line["hid"].asString();
      if (request == "CBOR") request += " " + line["command"].asString();
      requests.push_back(request);
    }
    return requests;
  }

  const Flow& flow_;
  std::string tracePath_;
};

void ReferenceTrace::TestBody() {
  const std::filesystem::path folder = std::filesystem::path(SCREENSHOT_FOLDER);
  std::filesystem::create_directories(folder);
  tracePath_ = (folder / (std::string(flow_.file) + ".key-trace")).string();
  std::filesystem::remove(tracePath_);
  virtualkey::Options options;
  options.tracePath = tracePath_;
  std::string error;
  key = virtualkey::VirtualKeyProcess::start(options, &error, VIRTUAL_KEY_EXECUTABLE);
  ASSERT_NE(key, nullptr) << error;
  if (flow_.pinSet) {
    ASSERT_TRUE(key->setPin(kPin));
  }
  for (int index = 0; index < flow_.fingerprints; ++index) {
    ASSERT_TRUE(key->command("template add-id " + kTemplateIds[index] + " finger" + std::to_string(index)).ok);
  }

  if (flow_.reach) {
    ASSERT_NO_FATAL_FAILURE(flow_.reach(*this));
  }
  recorder.clear();
  const std::size_t keyRequestsBefore = keyTraceRequests().size();
  ASSERT_NO_FATAL_FAILURE(flow_.act(*this));
  const std::vector<std::string> sent = traces::requestLines(recorder.written());
  ASSERT_EQ(keyHolds(), flow_.keyAfter) << "the flow did not do what the user asked";

  // The key got each of these requests as a whole message (in the order the threads happened
  // to write them, which the lines do not keep between workers running at once).
  std::vector<std::string> seen;
  for (const std::string& line : sent) {
    std::istringstream words(line);
    std::string thread, number, channel, hid, command;
    words >> thread;
    if (thread == "worker") words >> number;
    words >> channel >> hid >> command;
    seen.push_back(hid == "CBOR" ? hid + " " + command : hid);
  }
  std::vector<std::string> keyRequests = keyTraceRequests();
  keyRequests.erase(keyRequests.begin(), keyRequests.begin() + static_cast<long>(keyRequestsBefore));
  std::sort(keyRequests.begin(), keyRequests.end());
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(keyRequests, seen) << "the key's trace " << tracePath_ << " shows other requests than the program wrote";

  const std::filesystem::path reference = referencePath(flow_);
  std::ostringstream text;
  text << "# " << flow_.description << "\n"
       << "# The requests the program sends, one CTAPHID message a line: the thread, the channel, the request;\n"
       << "# <...> is masked. Workers running at once are listed one after the other.\n"
       << "# See tests/traces/README.md; re-record with QUORVEX_RECORD_TRACES=1.\n";
  for (const std::string& line : sent) text << line << "\n";
  if (recording()) {
    std::ofstream(reference) << text.str();
    std::cout << "recorded " << sent.size() << " requests to " << reference << "\n";
    return;
  }
  const std::filesystem::path actual = folder / (std::string(flow_.file) + ".trace");
  std::ofstream(actual) << text.str();
  ASSERT_TRUE(std::filesystem::exists(reference)) << "no reference " << reference << " (record it)";
  const std::string difference = firstDifference(referenceLines(reference), sent);
  EXPECT_TRUE(difference.empty()) << difference << "whole trace: diff " << reference << " " << actual;
}

const std::vector<Flow>& flows() {
  static const std::vector<Flow> all = {
      {"Launch", "launch",
       "Launch: the program starts with the key (PIN, one fingerprint) attached, until the list rests.", 1, true,
       nullptr, [](ReferenceTrace& t) { ASSERT_NO_FATAL_FAILURE(t.launchToList()); }, "PIN 1234, fingerprints a101"},
      {"CreatePin", "create-pin",
       "Create PIN: a key without PIN; Add, the new PIN twice, OK, until the result screen rests (its OK would start "
       "an "
       "enrolment).",
       0, false, [](ReferenceTrace& t) { t.launchToList(); },
       [](ReferenceTrace& t) {
         ASSERT_TRUE(t.driver->click(t.driver->addFingerprintButton()));
         ASSERT_NO_FATAL_FAILURE(t.enterPins({kPin, kPin}));
         ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagResult));
       },
       "PIN 1234, fingerprints"},
      {"ChangePin", "change-pin",
       "Change PIN: the Change PIN tab, the old PIN and the new one twice, OK, the result, OK, until the list rests.",
       1, true, [](ReferenceTrace& t) { t.launchToList(); },
       [](ReferenceTrace& t) {
         ASSERT_TRUE(t.driver->clickButton(img::kChangePinTabNormal264));
         ASSERT_NO_FATAL_FAILURE(t.enterPins({kPin, kNewPin, kNewPin}));
         ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagResult));
         ASSERT_TRUE(t.driver->clickButton(img::kOkNormal258));
         ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagList));
       },
       "PIN 5678, fingerprints a101"},
      {"VerifyAndDelete", "verify-and-delete",
       "Verify and delete: two fingerprints; delete on the second row, the PIN, OK, until the list rests.", 2, true,
       [](ReferenceTrace& t) { t.launchToList(); },
       [](ReferenceTrace& t) {
         ASSERT_TRUE(t.driver->click(t.driver->deleteButton(1)));
         ASSERT_NO_FATAL_FAILURE(t.enterPins({kPin}));
         ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagList));
       },
       "PIN 1234, fingerprints a101"},
      {"EnrolWithRefusedSample", "enrol-with-refused-sample",
       "Enrol: one fingerprint on the key; Add, the PIN, OK, six samples of which the second is refused (status 3), "
       "Done, until the list rests.",
       1, true,
       [](ReferenceTrace& t) {
         ASSERT_TRUE(t.key->autoFinger(20, {0, 3, 0}));
         t.launchToList();
       },
       [](ReferenceTrace& t) {
         ASSERT_NO_FATAL_FAILURE(t.startEnrolment());
         ASSERT_TRUE(t.driver->waitUntil([&t] { return t.driver->enrolmentPromptShown(); }, kUserWaitMs));
         ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagRegistration, WorkerTask::kEnroll));
         ASSERT_TRUE(t.driver->clickButton(img::kDoneNormal256));
         ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagList));
       },
       "PIN 1234, fingerprints a101 new"},
      {"CancelEnrolment", "cancel-enrolment",
       "Cancel an enrolment: Add, the PIN, OK, two samples, Cancel while the key waits for the third, until the list "
       "rests.",
       1, true, [](ReferenceTrace& t) { t.launchToList(); },
       [](ReferenceTrace& t) {
         ASSERT_NO_FATAL_FAILURE(t.startEnrolment());
         for (int sample = 1; sample <= 2; ++sample) {
           ASSERT_TRUE(t.key->waitFor("finger", kUserWaitMs));
           ASSERT_TRUE(t.key->finger(0));
           // The window has shown the sample and the key waits for the next one: the enrolment
           // is in the middle of a request when the user acts.
           SharedState& state = t.driver->state();
           ASSERT_TRUE(t.driver->waitUntil(
               [&] {
                 return state.sampleProgress.load() == sample && !state.workerPosted.load() &&
                        t.keyWaitsFor() == "finger";
               },
               kUserWaitMs));
         }
         ASSERT_TRUE(t.driver->clickButton(img::kCancelNormal252));
         ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagList));
       },
       "PIN 1234, fingerprints a101"},
      {"FactoryReset", "factory-reset",
       "Factory reset: the Factory reset tab, Proceed, OK, a touch when the key asks, until the list rests.", 1, true,
       [](ReferenceTrace& t) { t.launchToList(); },
       [](ReferenceTrace& t) {
         ASSERT_TRUE(t.driver->clickButton(img::kFactoryResetTabNormal235));
         ASSERT_TRUE(t.driver->waitForScreen(kTagReset));
         ASSERT_TRUE(t.driver->clickButton(img::kProceedNormal260));
         ASSERT_TRUE(t.driver->clickButton(img::kOkNormal258));
         ASSERT_TRUE(t.key->waitFor("touch", kUserWaitMs));
         ASSERT_TRUE(t.key->touch());
         ASSERT_NO_FATAL_FAILURE(t.settleOn(kTagList));
       },
       "PIN none, fingerprints"},
  };
  return all;
}

}  // namespace

// One test per flow of the table, named ReferenceTraces.<test>.
void registerReferenceTraceTests() {
  for (const Flow& flow : flows()) {
    testing::RegisterTest("ReferenceTraces", flow.test, nullptr, nullptr, __FILE__, __LINE__,
                          [&flow]() -> testing::Test* { return new ReferenceTrace(flow); });
  }
}

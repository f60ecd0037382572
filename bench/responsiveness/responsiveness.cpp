// quorvex2-responsiveness: one user flow of the program, driven through the GUI driver against a
// virtual key in a child process, with the window thread's heartbeat running; prints the longest
// time the window's event loop went without running between the flow's first action and its end.
//
//   quorvex2-responsiveness --flow NAME [--condition normal|slow-pin|silent] [--silence-after N]
//                           [--timeout-ms MS]
//   quorvex2-responsiveness --list
//
// Conditions: a normal key; a key that holds back every clientPIN answer by 400 ms; a key that
// stays silent once, at the answer --silence-after N answered requests into the flow (N comes
// from the same flow's normal run, which prints the request it would pick). Output, one line,
// tab-separated:
//   row FLOW CONDITION ended|timeout STALL_MS FLOW_MS END_SCREEN STALL_AT_MS REQUESTS DURING
// (STALL_AT_MS: where in the flow the longest stall began; REQUESTS: the requests the key got in
// the flow; DURING: those that reached it during the longest stall, or "-")
//   target N REQUEST          (normal condition only; N = -1: the flow has no answered request)
// bench/responsiveness.sh runs every flow under every condition and prints the table.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <QApplication>
#include <QDir>
#include <QTimer>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "director.h"
#include "driver.h"
#include "heartbeat.h"
#include "imageids.h"
#include "keytrace.h"
#include "navigation.h"
#include "reportstream.h"
#include "virtualkey/virtualkey.h"

namespace {

using responsiveness::Clock;

constexpr int kSlowPinStepMs = 400;
// The key has written nothing for this long after its last answer: the flow's key work is over.
constexpr auto kKeyQuiet = std::chrono::milliseconds(400);
// After an answer the key kept back, the program waits for it for a while (about 4.6 s today);
// the flow is not over before that has passed.
constexpr auto kLostAnswerWait = std::chrono::milliseconds(6000);
constexpr int kReachTimeoutMs = 20000;
const QString kPin = "1234";
const QString kNewPin = "5678";

std::FILE* report = stdout;

struct Run;

struct Flow {
  const char* id;
  // The key before the flow.
  bool startUnplugged;
  std::function<void(virtualkey::KeyControl&)> preset;
  // From launch to the moment before the user's action (nothing for launch itself).
  std::function<bool(Run&)> reach;
  // The user's action; the measurement starts just before it (launch moves the start later).
  std::function<void(Run&)> act;
  // The screens the flow may end on, successful or not.
  std::function<bool(Run&)> onEndScreen;
  // The request a silent key keeps its answer to: "clientPIN", "getInfo", or "" (the first
  // answered request of any kind, for flows with no PIN request).
  const char* silentAt;
  // The flow starts on a screen it may also end on: its end needs a request to the key first.
  bool needsRequest = false;
};

struct Run {
  virtualkey::KeyControl& key;
  guidriver::Driver& driver;
  responsiveness::Heartbeat& heartbeat;
  Clock::time_point from;
  Clock::time_point to;
  bool closed = false;  // the close flow ends by itself
  bool timedOut = false;
  std::future<void> helper;  // work of the flow's own done off the window's thread
};

bool shows(guidriver::Driver& driver, const char* image) {
  scene::Sprite* sprite = driver.findSprite(image);
  return sprite != nullptr && sprite->opacity() == 255;
}

bool on(Run& run, int tag) { return run.driver.runningTag() == tag; }

// The PIN screen says the PIN was not taken (or the two new ones differ).
bool pinWarning(Run& run) {
  return on(run, kTagPin) &&
         (shows(run.driver, img::kWrongPin282) || shows(run.driver, img::kLastAttemptWarning279) ||
          shows(run.driver, img::kPinMismatch281) || shows(run.driver, img::kFingerprintsBlocked284));
}

bool failureScreen(Run& run) { return on(run, kTagAlert) || on(run, kTagStart); }

// Where a key search ends: the list, an alert, or the start screen with no key found.
bool keySearchEnded(Run& run) {
  return on(run, kTagList) || on(run, kTagAlert) || (on(run, kTagStart) && !run.driver.state().keyPresent.load());
}

bool launchToList(Run& run) {
  run.driver.launch();
  return run.driver.waitForScreen(kTagList, kReachTimeoutMs);
}

bool typeIntoBoxes(Run& run, const std::vector<QString>& texts) {
  if (!run.driver.waitForScreen(kTagPin, kReachTimeoutMs)) return false;
  const auto boxes = run.driver.nodesOf<scene::EditBox>();
  if (boxes.size() != texts.size()) return false;
  for (std::size_t index = 0; index < boxes.size(); ++index) {
    run.driver.click(boxes[index]);
    run.driver.type(texts[index]);
  }
  return true;
}

void pinAndTemplates(virtualkey::KeyControl& key, int templates) {
  key.setPin(kPin.toStdString());
  for (int index = 0; index < templates; ++index) key.addTemplate("finger" + std::to_string(index));
}

void clickOk(Run& run) { run.driver.clickButton(img::kOkNormal258); }

const std::vector<Flow>& flows() {
  static const std::vector<Flow> all = {
      {"launch", false, [](virtualkey::KeyControl& key) { pinAndTemplates(key, 1); }, nullptr,
       [](Run& run) {
         // The window is created inside launch(); the measurement starts with the first turn of
         // its event loop, which runs this before the program's own first task (the key search).
         QTimer::singleShot(0, [&run] {
           run.from = Clock::now();
           run.heartbeat.beat();
         });
         run.driver.launch();
       },
       keySearchEnded, "getInfo", true},
      {"arrival", true, [](virtualkey::KeyControl& key) { pinAndTemplates(key, 1); },
       [](Run& run) {
         run.driver.launch();
         if (!run.driver.waitForScreen(kTagStart, kReachTimeoutMs)) return false;
         run.driver.run(300);
         return true;
       },
       [](Run& run) {
         // Plugged from another thread, so that the control socket's round trip is not counted.
         run.helper = std::async(std::launch::async, [&run] { run.key.plug(); });
       },
       keySearchEnded, "getInfo", true},
      {"create-PIN", false, [](virtualkey::KeyControl&) {},
       [](Run& run) {
         return launchToList(run) && run.driver.click(run.driver.addFingerprintButton()) &&
                typeIntoBoxes(run, {kPin, kPin});
       },
       clickOk, [](Run& run) { return on(run, kTagResult) || pinWarning(run) || failureScreen(run); }, "clientPIN"},
      {"change-PIN", false, [](virtualkey::KeyControl& key) { pinAndTemplates(key, 0); },
       [](Run& run) {
         return launchToList(run) && run.driver.clickButton(img::kChangePinTabNormal264) &&
                typeIntoBoxes(run, {kPin, kNewPin, kNewPin});
       },
       clickOk, [](Run& run) { return on(run, kTagResult) || pinWarning(run) || failureScreen(run); }, "clientPIN"},
      {"verify-PIN-delete", false, [](virtualkey::KeyControl& key) { pinAndTemplates(key, 2); },
       [](Run& run) {
         return launchToList(run) && run.driver.click(run.driver.deleteButton(1)) && typeIntoBoxes(run, {kPin});
       },
       clickOk, [](Run& run) { return on(run, kTagList) || pinWarning(run) || failureScreen(run); }, "clientPIN"},
      {"enrol", false,
       [](virtualkey::KeyControl& key) {
         pinAndTemplates(key, 1);
         key.autoFinger(50, {0});
       },
       [](Run& run) {
         return launchToList(run) && run.driver.click(run.driver.addFingerprintButton()) && typeIntoBoxes(run, {kPin});
       },
       clickOk,
       [](Run& run) {
         return (on(run, kTagRegistration) && run.driver.enrolmentPromptShown()) || on(run, kTagList) ||
                pinWarning(run) || failureScreen(run);
       },
       "clientPIN"},
      {"factory-reset", false,
       [](virtualkey::KeyControl& key) {
         pinAndTemplates(key, 1);
         key.autoTouch(100);
       },
       [](Run& run) {
         return launchToList(run) && run.driver.clickButton(img::kFactoryResetTabNormal235) &&
                run.driver.waitForScreen(kTagReset, kReachTimeoutMs) && run.driver.clickButton(img::kProceedNormal260);
       },
       clickOk, [](Run& run) { return on(run, kTagList) || failureScreen(run); }, "clientPIN"},
      {"reset-tab", false, [](virtualkey::KeyControl& key) { pinAndTemplates(key, 1); }, launchToList,
       [](Run& run) { run.driver.clickButton(img::kFactoryResetTabNormal235); },
       [](Run& run) { return on(run, kTagReset) || failureScreen(run); }, ""},
      {"info-tab", false, [](virtualkey::KeyControl& key) { pinAndTemplates(key, 1); }, launchToList,
       [](Run& run) { run.driver.clickButton(img::kInfoTabNormal232); },
       [](Run& run) { return on(run, kTagInfo) || failureScreen(run); }, ""},
      {"close", false, [](virtualkey::KeyControl& key) { pinAndTemplates(key, 1); }, launchToList,
       [](Run& run) {
         // As the user closes the window: the application's loop ends with it (and tells the
         // program it is about to quit).
         QTimer::singleShot(0, [] { scene::Director::instance().view().close(); });
         QTimer guard;
         guard.setSingleShot(true);
         QObject::connect(&guard, &QTimer::timeout, [&run] {
           run.timedOut = true;
           QApplication::quit();
         });
         guard.start(30000);
         QApplication::exec();
         run.to = Clock::now();
         run.closed = true;
       },
       [](Run& run) { return run.closed; }, ""},
  };
  return all;
}

// INIT on the broadcast channel, then a PING on the channel it gives, on a handle of our own:
// the key's trace records the PING, and sent / answered bracket it on this process's clock.
bool pingKey(const std::string& path, Clock::time_point* sent, Clock::time_point* answered) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  auto send = [fd](std::uint32_t cid, std::uint8_t command, std::uint8_t length, const std::uint8_t* data) {
    std::array<std::uint8_t, 65> report{};
    for (int i = 0; i < 4; ++i)
      report[static_cast<std::size_t>(1 + i)] = static_cast<std::uint8_t>(cid >> (24 - 8 * i));
    report[5] = command;
    report[7] = length;
    std::copy(data, data + length, report.begin() + 8);
    return ::write(fd, report.data(), report.size()) == static_cast<ssize_t>(report.size());
  };
  // The next report for cid with this command, within a second.
  auto receive = [fd](std::uint32_t cid, std::uint8_t command, std::array<std::uint8_t, 64>* report) {
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < deadline) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 100) != 1) continue;
      if (::read(fd, report->data(), report->size()) != static_cast<ssize_t>(report->size())) return false;
      const std::uint32_t from = (std::uint32_t{(*report)[0]} << 24) | (std::uint32_t{(*report)[1]} << 16) |
                                 (std::uint32_t{(*report)[2]} << 8) | (*report)[3];
      if (from == cid && (*report)[4] == command) return true;
    }
    return false;
  };
  const std::uint8_t nonce[8] = {'s', 't', 'a', 'l', 'l', 'p', 'i', 'n'};
  std::array<std::uint8_t, 64> report{};
  bool done = send(0xFFFFFFFF, 0x86, 8, nonce) && receive(0xFFFFFFFF, 0x86, &report) &&
              std::equal(nonce, nonce + 8, report.begin() + 7);
  if (done) {
    const std::uint32_t cid = (std::uint32_t{report[15]} << 24) | (std::uint32_t{report[16]} << 16) |
                              (std::uint32_t{report[17]} << 8) | report[18];
    const std::uint8_t payload[1] = {0x5A};
    *sent = Clock::now();
    done = send(cid, 0x81, 1, payload) && receive(cid, 0x81, &report);
    *answered = Clock::now();
  }
  ::close(fd);
  return done;
}

const char* screenName(int tag) {
  switch (tag) {
    case kTagStart: return "start";
    case kTagList: return "list";
    case kTagRegistration: return "enrolment";
    case kTagPin: return "PIN";
    case kTagInfo: return "info";
    case kTagReset: return "reset";
    case kTagResult: return "result";
    case kTagAlert: return "alert";
    default: return "none";
  }
}

void usage() {
  std::fputs(
      "usage: quorvex2-responsiveness --flow NAME [--condition normal|slow-pin|silent] [--silence-after N]\n"
      "                               [--timeout-ms MS]\n"
      "       quorvex2-responsiveness --list\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string flowName;
  std::string condition = "normal";
  int silenceAfter = -1;
  int timeoutMs = 30000;
  for (int index = 1; index < argc; ++index) {
    const std::string arg = argv[index];
    auto value = [&]() -> std::string {
      if (index + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++index];
    };
    if (arg == "--list") {
      for (const Flow& flow : flows()) std::printf("%s\n", flow.id);
      return 0;
    }
    if (arg == "--flow") {
      flowName = value();
    } else if (arg == "--condition") {
      condition = value();
    } else if (arg == "--silence-after") {
      silenceAfter = std::atoi(value().c_str());
    } else if (arg == "--timeout-ms") {
      timeoutMs = std::atoi(value().c_str());
    } else {
      usage();
      return 2;
    }
  }
  const Flow* flow = nullptr;
  for (const Flow& candidate : flows()) {
    if (candidate.id == flowName) flow = &candidate;
  }
  if (flow == nullptr || (condition != "normal" && condition != "slow-pin" && condition != "silent") ||
      (condition == "silent" && silenceAfter < 0)) {
    usage();
    return 2;
  }

  report = guidriver::reportOnlyToStandardOutput();
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(true);

  virtualkey::Options options;
  options.startPlugged = !flow->startUnplugged;
  std::string error;
  auto key = virtualkey::VirtualKeyProcess::start(options, &error, VIRTUAL_KEY_EXECUTABLE);
  if (key == nullptr) {
    std::fprintf(stderr, "responsiveness: cannot start the virtual key: %s\n", error.c_str());
    return 1;
  }
  flow->preset(*key);
  const std::string tracePath = key->directory() + "/flow.trace";

  responsiveness::Heartbeat heartbeat;
  heartbeat.start();
  int exitStatus = 0;
  {
    guidriver::Driver driver({key->devicePath()}, QDir::tempPath());
    Run run{*key, driver, heartbeat, {}, {}, false, false, {}};
    if (flow->reach && !flow->reach(run)) {
      std::fprintf(stderr, "responsiveness: %s: the program did not reach the flow's start (on the %s screen)\n",
                   flow->id, screenName(driver.runningTag()));
      return 1;
    }
    // Everything the key does from here is the flow's.
    bool conditionSet = key->trace(tracePath);
    if (condition == "slow-pin")
      conditionSet = conditionSet && key->command("delay clientpin " + std::to_string(kSlowPinStepMs)).ok;
    if (condition == "silent")
      conditionSet = conditionSet && key->fault("silence any after " + std::to_string(silenceAfter));
    if (!conditionSet) {
      std::fprintf(stderr, "responsiveness: the virtual key does not take its setting\n");
      return 1;
    }

    responsiveness::KeyTrace trace(tracePath);
    run.from = Clock::now();
    heartbeat.beat();
    flow->act(run);
    if (!run.closed) {
      const auto deadline = run.from + std::chrono::milliseconds(timeoutMs);
      const bool ended = driver.waitUntil(
          [&] {
            trace.update();
            SharedState& program = driver.state();
            // (The worker task stays set after a flow, e.g. on the enrolment's last screen: the key
            // going quiet, not the task, says the key work is over.)
            return flow->onEndScreen(run) && !scene::Director::instance().inTransition() &&
                   !program.workerPosted.load() && (!flow->needsRequest || trace.requests() > 0) &&
                   trace.quiet(kKeyQuiet, kLostAnswerWait);
          },
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
      run.timedOut = !ended;
      if (run.timedOut) {
        SharedState& program = driver.state();
        std::fprintf(stderr,
                     "responsiveness: %s did not end: %s screen, end screen %s, in transition %s, worker task %d, "
                     "result waiting %s, key requests %d, key quiet %s\n",
                     flow->id, screenName(driver.runningTag()), flow->onEndScreen(run) ? "yes" : "no",
                     scene::Director::instance().inTransition() ? "yes" : "no",
                     static_cast<int>(program.workerTask.load()), program.workerPosted.load() ? "yes" : "no",
                     trace.requests(), trace.quiet(kKeyQuiet, kLostAnswerWait) ? "yes" : "no");
      }
      run.to = Clock::now();
    }
    heartbeat.stop();
    trace.update();
    const int flowRequests = trace.requests();
    Clock::time_point pingSent;
    Clock::time_point pingAnswered;
    if (pingKey(key->devicePath(), &pingSent, &pingAnswered)) {
      // The trace line is written before the answer goes out.
      for (int attempt = 0; attempt < 50 && trace.requests() == flowRequests; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        trace.update();
      }
      trace.update();
      trace.calibrate(pingSent, pingAnswered);
    }

    const responsiveness::Stall stall = responsiveness::longestStall(heartbeat.beats(), run.from, run.to);
    // Up to three names; a longer run as its first and last.
    const std::vector<std::string> names =
        trace.requestsBetween(stall.startsAt, stall.startsAt + stall.length, flowRequests);
    std::string during = names.empty() ? "-" : names.front();
    if (names.size() > 3) {
      during += " ... " + names.back() + " (" + std::to_string(names.size()) + " requests)";
    } else {
      for (std::size_t index = 1; index < names.size(); ++index) during += ", " + names[index];
    }
    const auto ms = [](auto duration) { return std::chrono::duration<double, std::milli>(duration).count(); };
    std::fprintf(report, "row\t%s\t%s\t%s\t%.1f\t%.0f\t%s\t%.0f\t%d\t%s\n", flow->id, condition.c_str(),
                 run.timedOut ? "timeout" : "ended", ms(stall.length), ms(run.to - run.from),
                 run.closed ? "closed" : screenName(driver.runningTag()), ms(stall.startsAt - run.from), flowRequests,
                 during.c_str());
    if (condition == "normal") {
      responsiveness::KeyTrace::Target target;
      if (trace.findTarget(flow->silentAt, flowRequests, &target)) {
        std::fprintf(report, "target\t%d\t%s\n", target.answeredBefore, target.name.c_str());
      } else {
        std::fprintf(report, "target\t-1\t-\n");
      }
    }
    std::fflush(report);
    exitStatus = run.timedOut ? 3 : 0;
  }
  key->trace("off");
  return exitStatus;
}

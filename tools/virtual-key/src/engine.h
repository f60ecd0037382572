// The key's firmware loop: CTAPHID framing and channels on top of the Authenticator, keep-alives
// while the user is asked for a touch or a finger, the user's actions, power, faults and the
// trace. Everything runs on one thread; other threads hand reports and tasks to it.
#pragma once

#include "authenticator.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace virtualkey {

using Report = std::array<std::uint8_t, 64>;

// A misbehaviour for one of the key's next answers. A CTAPHID error or an error status that
// strikes the answer of a request the key has not started yet refuses that request before the
// key acts on it; a dropped token ends the key's PIN token before the key handles the request,
// which it then answers as usual; every other strike hits the answer of a request the key has
// carried out (an answer lost, delayed or mangled on its way back, or the key pulled out instead).
struct Fault {
  enum class Kind {
    None,
    Delay,
    Silence,
    HidError,
    WrongChannel,
    Garbage,
    Status,
    Unplug,
    DropToken
  } kind = Kind::None;
  std::uint32_t value = 0;  // delay in ms, CTAPHID error code or status byte
  bool anyCommand = false;  // also hits INIT, PING and WINK answers, not only CBOR ones
  std::uint32_t skip = 0;   // answers the fault lets pass before it strikes

  bool refuses() const { return kind == Kind::HidError || kind == Kind::Status; }
};

class Engine final : private UserWaiter {
 public:
  using ReportSink = std::function<void(const Report&)>;

  Engine(const KeyConfig& config, ReportSink sink);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One output report from a client, from any thread.
  void receiveReport(const Report& report);
  // Runs task on the key's thread (also while a command waits for the user) and returns when
  // it has run; false when the key has stopped.
  bool run(const std::function<void()>& task);

  // The following run on the key's thread only (through run()).
  Authenticator& authenticator() { return authenticator_; }
  // bareStatus: a refused sample answered with its status byte alone (see UserAnswer).
  void userAction(WaitKind kind, int sampleStatus, bool bareStatus = false);
  void setAutoTouch(std::optional<std::uint32_t> delayMs) { autoTouchDelay_ = delayMs; }
  void setAutoFinger(std::optional<std::uint32_t> delayMs, std::vector<int> statuses);
  void powerOff();
  void powerOn();
  bool powered() const { return powered_; }
  void setFault(const Fault& fault) { fault_ = fault; }
  // Ends the key's PIN token now (the trace tells it).
  void dropToken();
  // Every answer to a clientPIN request is held back this long (0: not at all), as a slow key
  // takes its time over each PIN step; unlike a fault it stays until set to 0.
  void setClientPinDelay(std::uint32_t delayMs) { clientPinDelayMs_ = delayMs; }
  // Called on the key's thread when an unplug fault strikes; the key is already powered off
  // then, and the handler takes the device away (it must not wait for the key's thread).
  void setUnplugHandler(std::function<void()> handler) { unplugHandler_ = std::move(handler); }
  bool setTrace(const std::string& path);
  WaitKind waitingFor() const { return waitKind_; }
  std::string stateJson() const;

 private:
  struct Task {
    std::function<void()> fn;
    std::mutex* doneLock;
    std::condition_variable* doneSignal;
    bool* done;
  };
  using Event = std::variant<Report, Task>;
  struct Assembly {
    std::uint32_t cid = 0;
    std::uint8_t command = 0;
    std::size_t total = 0;
    std::vector<std::uint8_t> data;
    std::uint8_t nextSequence = 0;
    std::chrono::steady_clock::time_point deadline;
  };

  void loop();
  // Waits for one event until deadline and handles it; false when the key is stopping.
  bool pumpOnce(std::chrono::steady_clock::time_point deadline, bool busy);
  void handle(Event& event, bool busy);
  void handleReport(const Report& report);
  void handleReportWhileBusy(const Report& report);
  void execute(std::uint32_t cid, std::uint8_t command, const std::vector<std::uint8_t>& payload);
  void answerInit(std::uint32_t cid, const std::vector<std::uint8_t>& nonce);
  void executeCbor(std::uint32_t cid, const std::vector<std::uint8_t>& payload);
  void checkMessageTimeout();

  UserAnswer waitForUser(WaitKind kind, std::uint32_t timeoutMs) override;

  // The pending fault when it strikes at this answer (cbor: an answer to a CBOR request),
  // else no fault; counts the answers the pending fault lets pass.
  Fault dueFault(bool cbor);
  // Ends the PIN token when a pending drop-token fault strikes at the request about to be
  // handled (cbor: a CBOR request); the answers it lets pass are counted by dueFault.
  void dropTokenIfDue(std::uint32_t cid, bool cbor);
  // Waits delayMs while still taking reports (a CANCEL, other channels); false when the key
  // lost power meanwhile.
  bool holdAnswer(std::uint32_t delayMs);
  // Sends an answer message with the given fault applied; cbor tells whether it answers CBOR.
  void sendAnswer(std::uint32_t cid, std::uint8_t command, std::vector<std::uint8_t> payload, bool cbor,
                  const Fault& fault);
  void sendMessage(std::uint32_t cid, std::uint8_t command, const std::vector<std::uint8_t>& payload);
  void sendError(std::uint32_t cid, std::uint8_t code);
  std::uint32_t allocateChannel();

  void trace(const std::string& jsonFields);

  ReportSink sink_;
  Authenticator authenticator_;
  KeyConfig config_;
  std::chrono::steady_clock::time_point startedAt_;

  std::mutex queueLock_;
  std::condition_variable queueSignal_;
  std::deque<Event> queue_;
  bool stopping_ = false;
  std::thread::id loopThread_;  // guarded by queueLock_
  std::thread thread_;

  // Key thread only.
  bool powered_ = false;
  std::set<std::uint32_t> channels_;
  std::uint32_t nextChannel_ = 0;
  std::optional<Assembly> assembly_;
  std::uint32_t busyChannel_ = 0;
  WaitKind waitKind_ = WaitKind::None;
  bool cancelRequested_ = false;
  bool abortSilently_ = false;
  struct UserAction {
    WaitKind kind;
    int sampleStatus;
    bool bareStatus;
  };
  std::deque<UserAction> userActions_;
  std::optional<std::uint32_t> autoTouchDelay_;
  std::optional<std::uint32_t> autoFingerDelay_;
  std::vector<int> autoFingerStatuses_;
  std::size_t autoFingerNext_ = 0;
  Fault fault_;
  std::uint32_t clientPinDelayMs_ = 0;
  std::function<void()> unplugHandler_;
  std::FILE* traceFile_ = nullptr;
  std::string tracePath_;
  unsigned long requests_ = 0;
  unsigned long keepalives_ = 0;
  unsigned long winks_ = 0;
  unsigned long powerCycles_ = 0;
};

}  // namespace virtualkey

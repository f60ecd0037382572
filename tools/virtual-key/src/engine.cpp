/*
 * Plays the device side of CTAPHID: it assembles reports into messages, runs them and sends the
 * answers through a sink. One thread takes reports and tasks from a locked queue; receiveReport
 * and run are the ways in from other threads. State outside the queue has no lock, so it must be
 * touched only on that thread, usually in a task given to run. While a CBOR command waits for the
 * user or an answer is held back, the same thread keeps pumping the queue in busy mode, which is
 * how CANCEL, INIT and tasks get through.
 */
#include "engine.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace virtualkey {

namespace {

using Clock = std::chrono::steady_clock;

// The channel a client without one uses to ask for its own through INIT.
constexpr std::uint32_t kBroadcast = 0xFFFFFFFF;
// A first packet spends 7 bytes on channel, command and length; a continuation spends 5 on channel
// and sequence.
constexpr std::size_t kInitPayload = 57;
constexpr std::size_t kContinuationPayload = 59;
// Sequence numbers run from 0 to 127, as the top bit marks a first packet: 57 + 128 * 59 = 7609
// bytes.
constexpr std::size_t kMaxMessage = kInitPayload + 128 * kContinuationPayload;
constexpr auto kKeepaliveInterval = std::chrono::milliseconds(100);

// Command bytes are written with their top bit set, just as they stand in a packet.
constexpr std::uint8_t kPing = 0x81;
constexpr std::uint8_t kMsg = 0x83;
constexpr std::uint8_t kInit = 0x86;
constexpr std::uint8_t kWink = 0x88;
constexpr std::uint8_t kCbor = 0x90;
constexpr std::uint8_t kCancel = 0x91;
constexpr std::uint8_t kKeepalive = 0xBB;
constexpr std::uint8_t kError = 0xBF;
// The CTAP2 command byte of clientPIN, whose answers a slow key holds back.
constexpr std::uint8_t kClientPinCommand = 0x06;

constexpr std::uint8_t kErrInvalidCommand = 0x01;
constexpr std::uint8_t kErrInvalidLength = 0x03;
constexpr std::uint8_t kErrInvalidSequence = 0x04;
constexpr std::uint8_t kErrMessageTimeout = 0x05;
constexpr std::uint8_t kErrChannelBusy = 0x06;
constexpr std::uint8_t kErrInvalidChannel = 0x0B;

constexpr std::uint8_t kKeepaliveUserPresenceNeeded = 2;

constexpr std::uint8_t kCapabilityWink = 0x01;
constexpr std::uint8_t kCapabilityCbor = 0x04;
// Tells clients that MSG is not supported; execute accordingly answers it as an invalid command.
constexpr std::uint8_t kCapabilityNoMsg = 0x08;

std::uint32_t readCid(const Report& report) {
  return (std::uint32_t{report[0]} << 24) | (std::uint32_t{report[1]} << 16) | (std::uint32_t{report[2]} << 8) |
         report[3];
}

std::string cidText(std::uint32_t cid) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", cid);
  return buf;
}

// Masked to one byte, so the text always has two digits.
std::string byteText(unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", value & 0xFF);
  return buf;
}

// Used for trace text only: LOCK and MSG have names although execute refuses them.
const char* hidName(std::uint8_t command) {
  switch (command) {
    case kPing: return "PING";
    case kMsg: return "MSG";
    case 0x84: return "LOCK";
    case kInit: return "INIT";
    case kWink: return "WINK";
    case kCbor: return "CBOR";
    case kCancel: return "CANCEL";
    case kKeepalive: return "KEEPALIVE";
    case kError: return "ERROR";
    default: return "UNKNOWN";
  }
}

const char* waitName(WaitKind kind) {
  switch (kind) {
    case WaitKind::Touch: return "touch";
    case WaitKind::Finger: return "finger";
    default: return "none";
  }
}

std::string cborJson(const std::uint8_t* data, std::size_t length) {
  if (length == 0) return "null";
  auto value = cbor::decode(data, length);
  // Undecodable bytes go into the trace as a string of hex digits, so the line remains valid JSON.
  return value ? value->toJson() : "\"invalid CBOR: " + cbor::hex(data, length) + "\"";
}

}  // namespace

Engine::Engine(const KeyConfig& config, ReportSink sink)
    : sink_(std::move(sink)), authenticator_(config), config_(config), startedAt_(Clock::now()) {
  // Channel numbers start at a random point, so they differ between runs.
  const auto seed = crypto::randomBytes(4);
  nextChannel_ =
      (std::uint32_t{seed[0]} << 24) | (std::uint32_t{seed[1]} << 16) | (std::uint32_t{seed[2]} << 8) | seed[3];
  // Held until loopThread_ is set. The new thread needs this lock before it can take an event, so
  // no task can run before run is able to recognise the engine's thread.
  std::lock_guard lock(queueLock_);
  thread_ = std::thread([this] { loop(); });
  loopThread_ = thread_.get_id();
}

Engine::~Engine() {
  {
    std::lock_guard lock(queueLock_);
    // Set under the lock, so that the waiting thread cannot miss it between testing its condition
    // and going to sleep.
    stopping_ = true;
  }
  queueSignal_.notify_all();
  thread_.join();
  // Tasks still queued never ran; release their callers.
  for (auto& event : queue_) {
    if (auto* task = std::get_if<Task>(&event)) {
      // The done flag is set without the task having run, so run returns false. Notifying under
      // the lock matters: lock, signal and flag live on the caller's stack and may vanish as soon
      // as the caller can continue.
      std::lock_guard lock(*task->doneLock);
      *task->done = true;
      task->doneSignal->notify_all();
    }
  }
  // Closed only after the join, since the thread writes to it.
  if (traceFile_) std::fclose(traceFile_);
}

// Only queues the report, so the caller never waits for a command to finish.
void Engine::receiveReport(const Report& report) {
  {
    std::lock_guard lock(queueLock_);
    if (stopping_) return;
    queue_.emplace_back(report);
  }
  queueSignal_.notify_all();
}

// Runs a task on the engine's thread and waits for it. The result is false when the engine is
// stopping and the task never ran.
bool Engine::run(const std::function<void()>& task) {
  std::mutex doneLock;
  std::condition_variable doneSignal;
  bool done = false;
  bool ran = false;
  {
    std::unique_lock lock(queueLock_);
    // Queueing from the engine's own thread would make it wait for itself forever.
    if (std::this_thread::get_id() == loopThread_) {
      // A task of the key's own thread runs at once.
      lock.unlock();
      task();
      return true;
    }
    if (stopping_) return false;
    // Captures locals by reference, which works because this function does not return before done
    // is set.
    queue_.emplace_back(Task{[&] {
                               task();
                               ran = true;
                             },
                             &doneLock, &doneSignal, &done});
  }
  queueSignal_.notify_all();
  std::unique_lock lock(doneLock);
  doneSignal.wait(lock, [&] { return done; });
  return ran;
}

void Engine::loop() {
  for (;;) {
    // Only an incomplete message needs a timed wake-up; otherwise the thread sleeps until
    // something is queued.
    const auto deadline = assembly_ ? assembly_->deadline : Clock::time_point::max();
    if (!pumpOnce(deadline, false)) return;
    checkMessageTimeout();
  }
}

// Handles at most one event. It returns false only when the engine is stopping; reaching the
// deadline returns true, so callers must check the time themselves.
bool Engine::pumpOnce(Clock::time_point deadline, bool busy) {
  std::unique_lock lock(queueLock_);
  auto ready = [&] { return stopping_ || !queue_.empty(); };
  // The maximum time stands for no deadline and gets a plain wait, as clock arithmetic on such an
  // extreme value could overflow.
  if (deadline == Clock::time_point::max())
    queueSignal_.wait(lock, ready);
  else
    queueSignal_.wait_until(lock, deadline, ready);
  // Stopping takes precedence over events still queued; the destructor releases those.
  if (stopping_) return false;
  if (queue_.empty()) return true;
  Event event = std::move(queue_.front());
  queue_.pop_front();
  // Released before handling, because handling may come back here through waitForUser or
  // holdAnswer, and other threads must be able to queue meanwhile.
  lock.unlock();
  handle(event, busy);
  return true;
}

void Engine::handle(Event& event, bool busy) {
  if (auto* task = std::get_if<Task>(&event)) {
    task->fn();
    // Locked only after the task has run. As in the destructor, the notification is sent under the
    // lock because the caller owns these objects.
    std::lock_guard lock(*task->doneLock);
    *task->done = true;
    task->doneSignal->notify_all();
    return;
  }
  const Report& report = std::get<Report>(event);
  // Without power, reports vanish unanswered, but tasks still run; otherwise a task could never
  // switch the power on again.
  if (!powered_) return;
  if (busy)
    handleReportWhileBusy(report);
  else
    handleReport(report);
}

void Engine::checkMessageTimeout() {
  if (assembly_ && Clock::now() >= assembly_->deadline) {
    // Copied first, as the reset destroys the assembly that holds it.
    const auto cid = assembly_->cid;
    assembly_.reset();
    trace("\"dir\":\"request\",\"cid\":\"" + cidText(cid) + "\",\"hid\":\"incomplete\"");
    sendError(cid, kErrMessageTimeout);
  }
}

// Takes a packet while no command is running. Byte 4 tells the kinds apart: with its top bit set
// it is a command opening a message, otherwise a sequence number.
void Engine::handleReport(const Report& report) {
  const std::uint32_t cid = readCid(report);
  const std::uint8_t kind = report[4];

  if (!(kind & 0x80)) {
    // A continuation packet belongs to the message being assembled, or to nothing.
    if (!assembly_ || assembly_->cid != cid) return;
    // A gap or repeat loses the whole message; its remaining packets then find no assembly and are
    // dropped silently.
    if (kind != assembly_->nextSequence) {
      assembly_.reset();
      sendError(cid, kErrInvalidSequence);
      return;
    }
    // The last packet is padded, so only the missing bytes count: of a 100-byte message the first
    // packet brings 57 and the next only 43 of its 59.
    const std::size_t take = std::min(kContinuationPayload, assembly_->total - assembly_->data.size());
    assembly_->data.insert(assembly_->data.end(), report.begin() + 5, report.begin() + 5 + static_cast<long>(take));
    ++assembly_->nextSequence;
    // The time limit applies between packets, not to the whole message.
    assembly_->deadline = Clock::now() + std::chrono::milliseconds(config_.messageTimeoutMs);
    if (assembly_->data.size() == assembly_->total) {
      // Moved out and cleared before running, so the finished message can neither time out nor
      // take further packets while its command waits.
      Assembly done = std::move(*assembly_);
      assembly_.reset();
      execute(done.cid, done.command, done.data);
    }
    return;
  }

  // High byte first: 01 00 means 256 bytes.
  const std::size_t length = (std::size_t{report[5]} << 8) | report[6];
  if (assembly_) {
    if (assembly_->cid != cid) {
      // Another client may still ask for a channel during an assembly; this leaves the incomplete
      // message untouched.
      if (kind == kInit && cid == kBroadcast && length == 8) {
        answerInit(cid, std::vector<std::uint8_t>(report.begin() + 7, report.begin() + 15));
      } else {
        sendError(cid, kErrChannelBusy);
      }
      return;
    }
    // A new message on the channel whose message is incomplete: INIT resynchronises, anything
    // else is out of sequence.
    assembly_.reset();
    if (kind != kInit) {
      sendError(cid, kErrInvalidSequence);
      return;
    }
  }
  // Channel 0 is never valid, the broadcast channel takes INIT alone, and any other must have been
  // handed out since power came on.
  if (cid == 0 || (cid == kBroadcast && kind != kInit) || (cid != kBroadcast && !channels_.count(cid))) {
    sendError(cid, kErrInvalidChannel);
    return;
  }
  // Refused at the first packet, before anything is collected: 7610 bytes would need a sequence
  // number of 128.
  if (length > kMaxMessage) {
    sendError(cid, kErrInvalidLength);
    return;
  }
  const std::size_t take = std::min(kInitPayload, length);
  std::vector<std::uint8_t> data(report.begin() + 7, report.begin() + 7 + static_cast<long>(take));
  if (take == length) {
    execute(cid, kind, data);
    return;
  }
  // The first continuation must carry sequence 0, and the deadline starts now.
  assembly_ = Assembly{
      cid, kind, length, std::move(data), 0, Clock::now() + std::chrono::milliseconds(config_.messageTimeoutMs)};
}

// Called from the nested pump while a command or a held answer is in progress. It starts no new
// command; it only sets flags for the waiting code, answers INIT or reports the channel busy.
void Engine::handleReportWhileBusy(const Report& report) {
  const std::uint32_t cid = readCid(report);
  const std::uint8_t kind = report[4];
  if (!(kind & 0x80)) return;
  const std::size_t length = (std::size_t{report[5]} << 8) | report[6];
  if (kind == kCancel) {
    // A CANCEL from another channel must not end this command, so it is ignored without an answer.
    if (cid == busyChannel_) {
      trace("\"dir\":\"request\",\"cid\":\"" + cidText(cid) + "\",\"hid\":\"CANCEL\"");
      // Only a flag: waitForUser sees it on its next round and ends the wait.
      cancelRequested_ = true;
    }
    return;
  }
  if (kind == kInit && (cid == kBroadcast || channels_.count(cid))) {
    if (length != 8) {
      sendError(cid, kErrInvalidLength);
      return;
    }
    // INIT on the busy channel abandons the command without an answer.
    if (cid == busyChannel_) abortSilently_ = true;
    answerInit(cid, std::vector<std::uint8_t>(report.begin() + 7, report.begin() + 15));
    return;
  }
  sendError(cid, kErrChannelBusy);
}

void Engine::execute(std::uint32_t cid, std::uint8_t command, const std::vector<std::uint8_t>& payload) {
  // Counts messages that are then refused too, but not an INIT answered while busy or during
  // another channel's assembly.
  ++requests_;
  switch (command) {
    case kInit:
      // The nonce must be exactly 8 bytes, as the answer repeats it in a fixed layout.
      if (payload.size() != 8) {
        sendError(cid, kErrInvalidLength);
        return;
      }
      trace("\"dir\":\"request\",\"cid\":\"" + cidText(cid) + "\",\"hid\":\"INIT\"");
      answerInit(cid, payload);
      return;
    case kPing:
      trace("\"dir\":\"request\",\"cid\":\"" + cidText(cid) +
            "\",\"hid\":\"PING\",\"length\":" + std::to_string(payload.size()));
      // The token fault is handled before dueFault, which would otherwise take it and clear it
      // without effect.
      dropTokenIfDue(cid, false);
      sendAnswer(cid, kPing, payload, false, dueFault(false));
      return;
    case kWink:
      trace("\"dir\":\"request\",\"cid\":\"" + cidText(cid) + "\",\"hid\":\"WINK\"");
      dropTokenIfDue(cid, false);
      ++winks_;
      sendAnswer(cid, kWink, {}, false, dueFault(false));
      return;
    case kCancel:
      // Nothing is waiting: a cancel has nothing to end and gets no answer.
      trace("\"dir\":\"request\",\"cid\":\"" + cidText(cid) + "\",\"hid\":\"CANCEL\"");
      return;
    case kCbor: executeCbor(cid, payload); return;
    default:
      trace("\"dir\":\"request\",\"cid\":\"" + cidText(cid) + "\",\"hid\":\"" + hidName(command) + "\",\"command\":\"" +
            byteText(command) + "\"");
      sendError(cid, kErrInvalidCommand);
      return;
  }
}

std::uint32_t Engine::allocateChannel() {
  std::uint32_t cid;
  do {
    // Wraps around past the highest number; the loop then skips 0, the broadcast channel and
    // numbers in use.
    cid = nextChannel_++;
  } while (cid == 0 || cid == kBroadcast || channels_.count(cid));
  channels_.insert(cid);
  return cid;
}

void Engine::answerInit(std::uint32_t cid, const std::vector<std::uint8_t>& nonce) {
  dropTokenIfDue(cid, false);
  // A client on its own channel keeps it, so INIT there only resynchronises.
  const std::uint32_t channel = cid == kBroadcast ? allocateChannel() : cid;
  // The nonce comes first, as it lets a client find its own answer among those on the broadcast
  // channel.
  std::vector<std::uint8_t> payload(nonce.begin(), nonce.end());
  for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<std::uint8_t>(channel >> shift));
  payload.push_back(2);  // CTAPHID protocol version
  const auto& version = config_.identity.deviceVersion;
  payload.insert(payload.end(), version.begin(), version.end());
  payload.push_back(kCapabilityWink | kCapabilityCbor | kCapabilityNoMsg);
  trace("\"dir\":\"answer\",\"cid\":\"" + cidText(cid) + "\",\"hid\":\"INIT\",\"channel\":\"" + cidText(channel) +
        "\"");
  // Sent on the channel the request used; the new number is only inside the payload.
  sendAnswer(cid, kInit, std::move(payload), false, dueFault(false));
}

// Runs one CTAP2 command: the first payload byte is the command and the rest its CBOR parameters.
// The authenticator may call back into waitForUser before it returns.
void Engine::executeCbor(std::uint32_t cid, const std::vector<std::uint8_t>& payload) {
  if (payload.empty()) {
    trace("\"dir\":\"request\",\"cid\":\"" + cidText(cid) + "\",\"hid\":\"CBOR\",\"length\":0");
    sendError(cid, kErrInvalidLength);
    return;
  }
  const std::uint8_t command = payload[0];
  const std::string subCommand = authenticator_.subCommandName(payload.data(), payload.size());
  trace("\"dir\":\"request\",\"cid\":\"" + cidText(cid) + "\",\"hid\":\"CBOR\",\"command\":\"" + byteText(command) +
        "\",\"name\":\"" + authenticator_.commandName(command) + "\"" +
        (subCommand.empty() ? "" : ",\"subCommand\":\"" + subCommand + "\"") +
        ",\"cbor\":" + cborJson(payload.data() + 1, payload.size() - 1));
  if (fault_.refuses() && fault_.skip == 0) {
    // An error that strikes this answer refuses the request before the key acts on it.
    sendAnswer(cid, kCbor, {}, true, dueFault(true));
    return;
  }
  // Must come before the authenticator runs, so that this very command already finds the token
  // gone.
  dropTokenIfDue(cid, true);
  // Set before handling: waitForUser sends keepalives on this channel, and busy reports are
  // compared with it.
  busyChannel_ = cid;
  // Both flags are cleared for each command, so a late CANCEL or INIT for the previous one cannot
  // end this one.
  cancelRequested_ = false;
  abortSilently_ = false;
  CtapAnswer answer = authenticator_.handle(payload.data(), payload.size(), *this, cid);
  // Cleared before the answer is held or sent, so a CANCEL arriving from then on finds no command
  // to end.
  busyChannel_ = 0;
  if (answer.silent || !powered_) {
    trace("\"dir\":\"answer\",\"cid\":\"" + cidText(cid) + "\",\"hid\":\"CBOR\",\"silent\":true");
    return;
  }
  // A false result means the power went or the engine is stopping, so there is nobody to answer.
  if (command == kClientPinCommand && clientPinDelayMs_ > 0 && !holdAnswer(clientPinDelayMs_)) return;
  // An answer is the status byte, followed by the encoded body if there is one.
  std::vector<std::uint8_t> message{answer.status};
  if (answer.body) {
    auto body = answer.body->encode();
    message.insert(message.end(), body.begin(), body.end());
  }
  sendAnswer(cid, kCbor, std::move(message), true, dueFault(true));
}

// Blocks the command but not the engine: each round checks the reasons to stop, sends a keepalive
// if due and pumps one event. The order of checks decides ties: loss of power, then cancel, then a
// queued user action, then an automatic one, then the timeout.
UserAnswer Engine::waitForUser(WaitKind kind, std::uint32_t timeoutMs) {
  const auto start = Clock::now();
  // 0xFFFFFFFF means no time limit.
  const auto deadline =
      timeoutMs == 0xFFFFFFFF ? Clock::time_point::max() : start + std::chrono::milliseconds(timeoutMs);
  std::optional<Clock::time_point> autoAt;
  if (kind == WaitKind::Touch && autoTouchDelay_) autoAt = start + std::chrono::milliseconds(*autoTouchDelay_);
  if (kind == WaitKind::Finger && autoFingerDelay_) autoAt = start + std::chrono::milliseconds(*autoFingerDelay_);
  // Due immediately, so a client hears a keepalive at the start of a wait that is not already
  // satisfied.
  auto nextKeepalive = start;
  unsigned long sent = 0;
  waitKind_ = kind;
  trace("\"dir\":\"wait\",\"cid\":\"" + cidText(busyChannel_) + "\",\"for\":\"" + waitName(kind) + "\"");

  UserAnswer answer{UserAnswer::Outcome::TimedOut, 0};
  for (;;) {
    // An INIT on the same channel is reported like lost power, as in both cases nobody waits for
    // the answer.
    if (!powered_ || abortSilently_) {
      answer.outcome = UserAnswer::Outcome::PoweredOff;
      break;
    }
    if (cancelRequested_) {
      answer.outcome = UserAnswer::Outcome::Cancelled;
      break;
    }
    // Takes the oldest action of the wanted kind, even one queued before the wait began; actions
    // of the other kind stay for later waits.
    auto action =
        std::find_if(userActions_.begin(), userActions_.end(), [&](const UserAction& a) { return a.kind == kind; });
    if (action != userActions_.end()) {
      answer = {kind == WaitKind::Touch ? UserAnswer::Outcome::Touched : UserAnswer::Outcome::Finger,
                action->sampleStatus, action->bareStatus};
      userActions_.erase(action);
      break;
    }
    const auto now = Clock::now();
    if (autoAt && now >= *autoAt) {
      if (kind == WaitKind::Touch) {
        answer = {UserAnswer::Outcome::Touched, 0};
      } else {
        // The last status repeats once the list is used up: with 5 and 0, the first wait gets 5
        // and later ones 0. The list must not be empty, or size() - 1 would wrap; setAutoFinger
        // sees to that.
        const std::size_t index = std::min(autoFingerNext_, autoFingerStatuses_.size() - 1);
        answer = {UserAnswer::Outcome::Finger, autoFingerStatuses_[index]};
        ++autoFingerNext_;
      }
      break;
    }
    if (now >= deadline) {
      answer.outcome = UserAnswer::Outcome::TimedOut;
      break;
    }
    if (now >= nextKeepalive) {
      sendMessage(busyChannel_, kKeepalive, {kKeepaliveUserPresenceNeeded});
      ++sent;
      ++keepalives_;
      // Counted from now rather than from the missed time, so a late wake-up does not cause a
      // burst of keepalives.
      nextKeepalive = now + kKeepaliveInterval;
    }
    // Sleeps until the nearest of timeout, keepalive and automatic action. An incoming event ends
    // the sleep earlier, and all conditions are then tested again.
    auto until = std::min(deadline, nextKeepalive);
    if (autoAt) until = std::min(until, *autoAt);
    if (!pumpOnce(until, true)) {
      answer.outcome = UserAnswer::Outcome::PoweredOff;
      break;
    }
  }
  waitKind_ = WaitKind::None;
  // Indexed by the numeric value of the outcome, so the names must stay in the order of the
  // enumerators.
  static const char* const outcomes[] = {"touched", "finger", "cancelled", "timeout", "poweredOff"};
  std::string fields = "\"dir\":\"waited\",\"cid\":\"" + cidText(busyChannel_) + "\",\"outcome\":\"" +
                       outcomes[static_cast<int>(answer.outcome)] + "\",\"keepalives\":" + std::to_string(sent);
  if (answer.outcome == UserAnswer::Outcome::Finger) {
    fields += ",\"sampleStatus\":" + std::to_string(answer.sampleStatus);
    if (answer.bareStatus) fields += ",\"bare\":true";
  }
  trace(fields);
  return answer;
}

// Takes the fault meant for this answer, if any. Call it once per answer, because each call may
// count down or use up the fault; an answer the fault does not apply to changes nothing.
Fault Engine::dueFault(bool cbor) {
  if (fault_.kind == Fault::Kind::None || !(cbor || fault_.anyCommand)) return {};
  // With skip at 2, two matching answers go out unharmed and the third is struck.
  if (fault_.skip > 0) {
    --fault_.skip;
    return {};
  }
  // Leaves an empty fault behind, so each fault strikes once.
  return std::exchange(fault_, Fault{});
}

void Engine::dropTokenIfDue(std::uint32_t cid, bool cbor) {
  // Only tests skip and leaves the counting to dueFault: with skip at 1, the first request lowers
  // it to 0 afterwards and the second loses the token before it is handled.
  if (fault_.kind != Fault::Kind::DropToken || fault_.skip > 0 || !(cbor || fault_.anyCommand)) return;
  fault_ = Fault{};
  authenticator_.dropToken();
  trace("\"dir\":\"token\",\"cid\":\"" + cidText(cid) + "\",\"ended\":\"fault\"");
}

void Engine::dropToken() {
  authenticator_.dropToken();
  trace("\"dir\":\"token\",\"ended\":\"control\"");
}

// Waits while events are still served, so the key can be unplugged or asked for its state
// meanwhile. The result says whether the answer may still be sent.
bool Engine::holdAnswer(std::uint32_t delayMs) {
  const auto until = Clock::now() + std::chrono::milliseconds(delayMs);
  while (Clock::now() < until && powered_) {
    if (!pumpOnce(until, true)) return false;
  }
  return powered_;
}

// Applies the fault, traces the result and sends it. Some faults end here with nothing or
// something else sent; the rest alter channel or payload and go on to the common path.
void Engine::sendAnswer(std::uint32_t cid, std::uint8_t command, std::vector<std::uint8_t> payload, bool cbor,
                        const Fault& fault) {
  std::string faultText;
  switch (fault.kind) {
    case Fault::Kind::None:
    case Fault::Kind::DropToken: break;  // struck before the request was handled
    case Fault::Kind::Delay:
      faultText = "delay " + std::to_string(fault.value);
      if (!holdAnswer(fault.value)) return;
      break;
    case Fault::Kind::Silence:
      trace("\"dir\":\"answer\",\"cid\":\"" + cidText(cid) + "\",\"hid\":\"" + hidName(command) +
            "\",\"fault\":\"silence\"");
      return;
    case Fault::Kind::Unplug:
      trace("\"dir\":\"answer\",\"cid\":\"" + cidText(cid) + "\",\"hid\":\"" + hidName(command) +
            "\",\"fault\":\"unplug\"");
      // The power goes off before the handler is called, so the handler finds the key already off
      // and no further report leaves it.
      powerOff();
      if (unplugHandler_) unplugHandler_();
      return;
    case Fault::Kind::HidError:
      trace("\"dir\":\"answer\",\"cid\":\"" + cidText(cid) + "\",\"hid\":\"ERROR\",\"error\":\"" +
            byteText(fault.value) + "\",\"fault\":\"hid-error\"");
      sendMessage(cid, kError, {static_cast<std::uint8_t>(fault.value)});
      return;
    case Fault::Kind::WrongChannel:
      faultText = "wrong-channel";
      // Flips the top bit, so 00000005 becomes 80000005; the trace shows the altered channel.
      cid ^= 0x80000000u;
      break;
    case Fault::Kind::Garbage:
      faultText = "garbage";
      payload = {0x00, 0xA3, 0x01, 0x5F, 0xFF, 0x1C};
      break;
    case Fault::Kind::Status:
      faultText = "status";
      payload = {static_cast<std::uint8_t>(fault.value)};
      break;
  }
  std::string fields = "\"dir\":\"answer\",\"cid\":\"" + cidText(cid) + "\",\"hid\":\"" + hidName(command) + "\"";
  if (cbor && !payload.empty()) {
    fields +=
        ",\"status\":\"" + byteText(payload[0]) + "\",\"cbor\":" + cborJson(payload.data() + 1, payload.size() - 1);
  }
  if (!faultText.empty()) fields += ",\"fault\":\"" + faultText + "\"";
  // Plain PING and WINK answers leave no trace line, and INIT has written its own in answerInit.
  if (cbor || !faultText.empty()) trace(fields);
  sendMessage(cid, command, payload);
}

void Engine::sendError(std::uint32_t cid, std::uint8_t code) {
  trace("\"dir\":\"answer\",\"cid\":\"" + cidText(cid) + "\",\"hid\":\"ERROR\",\"error\":\"" + byteText(code) + "\"");
  sendMessage(cid, kError, {code});
}

// Splits a payload into packets and hands them to the sink in order. A report starts out zeroed,
// so unused bytes at the end are zero padding.
void Engine::sendMessage(std::uint32_t cid, std::uint8_t command, const std::vector<std::uint8_t>& payload) {
  if (!powered_) return;
  Report report{};
  for (int i = 0; i < 4; ++i) report[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(cid >> (24 - 8 * i));
  report[4] = command;
  report[5] = static_cast<std::uint8_t>(payload.size() >> 8);
  report[6] = static_cast<std::uint8_t>(payload.size());
  // 100 bytes go out as 57 here and 43 in one continuation with sequence 0. An empty payload still
  // sends this first packet.
  std::size_t offset = std::min(kInitPayload, payload.size());
  std::copy(payload.begin(), payload.begin() + static_cast<long>(offset), report.begin() + 7);
  sink_(report);
  // The sequence stays below 0x80 as long as the payload is no longer than kMaxMessage.
  for (std::uint8_t sequence = 0; offset < payload.size(); ++sequence) {
    Report next{};
    std::copy(report.begin(), report.begin() + 4, next.begin());
    next[4] = sequence;
    const std::size_t take = std::min(kContinuationPayload, payload.size() - offset);
    std::copy(payload.begin() + static_cast<long>(offset), payload.begin() + static_cast<long>(offset + take),
              next.begin() + 5);
    offset += take;
    sink_(next);
  }
}

// Stays queued until a wait of its kind takes it or the power goes off. No signal is needed: a
// wait looks at the list again after each event it pumps, including the task that added this.
void Engine::userAction(WaitKind kind, int sampleStatus, bool bareStatus) {
  userActions_.push_back(UserAction{kind, sampleStatus, bareStatus});
  trace(std::string("\"dir\":\"user\",\"action\":\"") + waitName(kind) +
        "\",\"sampleStatus\":" + std::to_string(sampleStatus) + (bareStatus ? ",\"bare\":true" : ""));
}

// No delay switches automatic fingers off. An empty list becomes a single 0, and the sequence
// starts again from its first status.
void Engine::setAutoFinger(std::optional<std::uint32_t> delayMs, std::vector<int> statuses) {
  if (statuses.empty()) statuses.push_back(0);
  autoFingerDelay_ = delayMs;
  autoFingerStatuses_ = std::move(statuses);
  autoFingerNext_ = 0;
}

// Drops all that a real key forgets without power, so clients need a new INIT for a channel. A
// wait in progress ends on its next round.
void Engine::powerOff() {
  if (!powered_) return;
  powered_ = false;
  assembly_.reset();
  channels_.clear();
  userActions_.clear();
  trace("\"dir\":\"power\",\"state\":\"off\"");
}

void Engine::powerOn() {
  if (powered_) return;
  // Done before powered_ is set, so reports are accepted only once the authenticator has started
  // again.
  authenticator_.powerUp();
  powered_ = true;
  ++powerCycles_;
  trace("\"dir\":\"power\",\"state\":\"on\"");
}

// The old trace is closed first, so after a failed open tracing is off rather than continuing in
// the old file. An empty path just switches it off; an existing file is appended to.
bool Engine::setTrace(const std::string& path) {
  if (traceFile_) std::fclose(traceFile_);
  traceFile_ = nullptr;
  tracePath_.clear();
  if (path.empty()) return true;
  traceFile_ = std::fopen(path.c_str(), "a");
  if (!traceFile_) return false;
  tracePath_ = path;
  return true;
}

// Takes the members of a JSON object without braces and writes one line with the milliseconds
// since the engine started. Text from outside must already be escaped.
void Engine::trace(const std::string& jsonFields) {
  if (!traceFile_) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startedAt_).count();
  std::fprintf(traceFile_, "{\"t\":%lld,%s}\n", static_cast<long long>(ms), jsonFields.c_str());
  // Flushed per line, so the trace can be followed while the engine runs and survives a crash.
  std::fflush(traceFile_);
}

// Reads live counters and lists without a lock, so it belongs on the engine's thread.
std::string Engine::stateJson() const {
  const Identity& id = config_.identity;
  char ids[64];
  std::snprintf(ids, sizeof ids, "\"vendorId\":\"%04X\",\"productId\":\"%04X\"", id.vendorId, id.productId);
  std::string out = "{\"powered\":" + std::string(powered_ ? "true" : "false") + "," + ids;
  out += ",\"aaguid\":\"" + cbor::hex(id.aaguid.data(), id.aaguid.size()) + "\"";
  out += ",\"product\":" + cbor::jsonString(id.productName);
  out += ",\"waitingFor\":\"" + std::string(waitName(waitKind_)) + "\"";
  out += ",\"channels\":" + std::to_string(channels_.size());
  out += ",\"pendingUserActions\":" + std::to_string(userActions_.size());
  // A missing delay is written as null, which keeps it distinct from a delay of 0.
  out += ",\"autoTouchMs\":" + (autoTouchDelay_ ? std::to_string(*autoTouchDelay_) : std::string("null"));
  out += ",\"autoFingerMs\":" + (autoFingerDelay_ ? std::to_string(*autoFingerDelay_) : std::string("null"));
  out += ",\"clientPinDelayMs\":" + std::to_string(clientPinDelayMs_);
  out += ",\"faultPending\":" + std::string(fault_.kind != Fault::Kind::None ? "true" : "false");
  out += ",\"requests\":" + std::to_string(requests_);
  out += ",\"keepalives\":" + std::to_string(keepalives_);
  out += ",\"winks\":" + std::to_string(winks_);
  out += ",\"powerCycles\":" + std::to_string(powerCycles_);
  out += ",\"trace\":" + cbor::jsonString(tracePath_);
  out += ",\"authenticator\":" + authenticator_.stateJson();
  return out + "}";
}

}  // namespace virtualkey

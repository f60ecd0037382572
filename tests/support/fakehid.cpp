/*
 * Plays the device end of CTAPHID in memory. Handles from open() hold no state of their own: they
 * forward to the backend, so they share one input queue, one write log and one lock. A write is
 * logged and, in key mode, passed to answerAsKey, which puts its replies on the same queue that
 * read() drains. Answers and key settings must therefore be in place before the write they serve.
 * The backend must outlive its handles, which call back into it when destroyed.
 */
#include "fakehid.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace fakehid {

using namespace ctaphid;

// The length field is independent of the payload, so a test can announce more bytes than the
// packet carries. Payload beyond the packet's room is dropped, and unused bytes stay zero. The
// command is stored as given, so it must already have bit 7 set.
Report initPacket(const ChannelId& cid, std::uint8_t command, std::uint16_t length, const Bytes& payload) {
  Report report{};
  std::copy(cid.begin(), cid.end(), report.begin());
  report[4] = command;
  // High byte first: a length of 300 (0x012C) goes out as 01 2C.
  report[5] = static_cast<std::uint8_t>(length >> 8);
  report[6] = static_cast<std::uint8_t>(length);
  std::copy_n(payload.begin(), std::min(payload.size(), kInitPayloadSize), report.begin() + 7);
  return report;
}

Report contPacket(const ChannelId& cid, std::uint8_t sequence, const Bytes& payload) {
  Report report{};
  std::copy(cid.begin(), cid.end(), report.begin());
  report[4] = sequence;
  std::copy_n(payload.begin(), std::min(payload.size(), kContPayloadSize), report.begin() + 5);
  return report;
}

// With 64-byte reports, 100 payload bytes become 57 in the first packet and 43 in one
// continuation; an empty payload still gives one packet. Payloads must stay within 7609 bytes (57
// + 128 * 59), or the sequence number would reach 0x80, the bit that marks an initialization
// packet.
std::vector<Report> frameMessage(const ChannelId& cid, std::uint8_t command, const Bytes& payload) {
  std::vector<Report> reports{initPacket(cid, command, static_cast<std::uint16_t>(payload.size()), payload)};
  std::size_t offset = std::min(payload.size(), kInitPayloadSize);
  for (std::uint8_t sequence = 0; offset < payload.size(); ++sequence) {
    const std::size_t chunk = std::min(payload.size() - offset, kContPayloadSize);
    reports.push_back(contPacket(cid, sequence, Bytes(payload.begin() + offset, payload.begin() + offset + chunk)));
    offset += chunk;
  }
  return reports;
}

Bytes hex(const std::string& text) {
  Bytes bytes;
  std::string digits;
  for (char character : text) {
    // Everything but hex digits is skipped, so a "0x" prefix still leaves its 0: "0x01" has three
    // digits and throws below. The cast is needed because isxdigit is undefined for negative char
    // values.
    if (std::isxdigit(static_cast<unsigned char>(character))) digits += character;
  }
  if (digits.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
  for (std::size_t index = 0; index < digits.size(); index += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(index, 2), nullptr, 16)));
  }
  return bytes;
}

class FakeHidDevice final : public platform::HidDevice {
 public:
  explicit FakeHidDevice(FakeHidBackend& backend) : backend_(backend) {}
  ~FakeHidDevice() override { backend_.releaseHandle(); }
  // The timeout is ignored here and in readReport: time-outs are scripted and returned at once, so
  // tests never sit through one.
  platform::TransferResult writeReport(const std::uint8_t* buffer, std::uint32_t) override {
    return backend_.write(buffer);
  }
  platform::TransferResult readReport(std::uint8_t* buffer, std::uint32_t) override { return backend_.read(buffer); }

 private:
  FakeHidBackend& backend_;
};

// Backends do not nest: the destructor sets null, not whichever backend was there before, so keep
// one alive at a time.
FakeHidBackend::FakeHidBackend() { platform::setHidBackend(this); }
FakeHidBackend::~FakeHidBackend() { platform::setHidBackend(nullptr); }

void FakeHidBackend::pushInput(const Report& report) {
  const std::lock_guard<std::mutex> guard(lock_);
  input_.push_back({platform::TransferOutcome::Done, 0, report});
}

// Locks once per report through pushInput; holding lock_ around the loop would deadlock, as the
// mutex is not recursive.
void FakeHidBackend::pushInputs(const std::vector<Report>& reports) {
  for (const Report& report : reports) pushInput(report);
}

// An empty queue reads as a time-out too, so this matters when more input is to follow it.
void FakeHidBackend::pushTimeout() {
  const std::lock_guard<std::mutex> guard(lock_);
  input_.push_back({platform::TransferOutcome::TimedOut, 0, {}});
}

void FakeHidBackend::pushReadFailure(int error) {
  const std::lock_guard<std::mutex> guard(lock_);
  input_.push_back({platform::TransferOutcome::Failed, error, {}});
}

void FakeHidBackend::failNextWrite(int error) {
  const std::lock_guard<std::mutex> guard(lock_);
  // Holds one error, and 0 means none: a second call before the write replaces the first.
  nextWriteError_ = error;
}

void FakeHidBackend::setRefuseOpen(bool refuse) {
  const std::lock_guard<std::mutex> guard(lock_);
  refuseOpen_ = refuse;
}

void FakeHidBackend::actAsKey(const ChannelId& channel, std::uint8_t capabilities, std::uint8_t protocolVersion) {
  const std::lock_guard<std::mutex> guard(lock_);
  keyMode_ = true;
  keyChannel_ = channel;
  keyCapabilities_ = capabilities;
  keyProtocolVersion_ = protocolVersion;
}

void FakeHidBackend::tweakInitAnswer(std::function<void(Report&)> tweak) {
  const std::lock_guard<std::mutex> guard(lock_);
  initAnswerTweak_ = std::move(tweak);
}

void FakeHidBackend::queueAnswer(const Bytes& statusAndBody, const std::vector<Report>& before) {
  const std::lock_guard<std::mutex> guard(lock_);
  answers_.push_back({statusAndBody, before});
}

void FakeHidBackend::queueReports(const std::vector<Report>& reports) {
  const std::lock_guard<std::mutex> guard(lock_);
  // framed is false here, which tells an answer without a body from one that must still be sent as
  // a message.
  answers_.push_back({{}, reports, false});
}

std::vector<Report> FakeHidBackend::written() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return written_;
}

std::vector<Bytes> FakeHidBackend::requests() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

int FakeHidBackend::opens() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return opens_;
}

int FakeHidBackend::openHandles() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return openHandles_;
}

int FakeHidBackend::initRequests() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return initRequests_;
}

std::unique_ptr<platform::HidDevice> FakeHidBackend::open(const std::string&, int& errorCode) {
  const std::lock_guard<std::mutex> guard(lock_);
  if (refuseOpen_) {
    errorCode = ENOENT;
    return nullptr;
  }
  ++opens_;
  ++openHandles_;
  errorCode = 0;
  return std::make_unique<FakeHidDevice>(*this);
}

std::vector<platform::HidDeviceInfo> FakeHidBackend::enumerate(const std::vector<std::string>& extraPaths) {
  std::vector<platform::HidDeviceInfo> found = devices;
  // Extra paths are listed without a check that they exist, and carry the FIDO usage page so that
  // they pass for security keys.
  for (const std::string& path : extraPaths) {
    platform::HidDeviceInfo extra;
    extra.path = path;
    extra.usagePage = platform::kFidoUsagePage;
    found.push_back(extra);
  }
  return found;
}

void FakeHidBackend::releaseHandle() {
  const std::lock_guard<std::mutex> guard(lock_);
  --openHandles_;
}

platform::TransferResult FakeHidBackend::write(const std::uint8_t* buffer) {
  const std::lock_guard<std::mutex> guard(lock_);
  // Comes before the logging, so a refused report is missing from written() and never reaches the
  // key. The error is cleared first, so a retry succeeds.
  if (nextWriteError_ != 0) {
    const int error = nextWriteError_;
    nextWriteError_ = 0;
    return {platform::TransferOutcome::Failed, error};
  }
  // The buffer is one byte longer than a report: byte 0 is the report ID, which must be 0 and is
  // left out of the log.
  if (buffer[0] != 0) return {platform::TransferOutcome::Failed, EINVAL};
  Report report{};
  std::copy_n(buffer + 1, report.size(), report.begin());
  written_.push_back(report);
  if (keyMode_) answerAsKey(report);
  return {platform::TransferOutcome::Done, 0};
}

platform::TransferResult FakeHidBackend::read(std::uint8_t* buffer) {
  const std::lock_guard<std::mutex> guard(lock_);
  if (input_.empty()) return {platform::TransferOutcome::TimedOut, 0};
  const ReadStep step = input_.front();
  input_.pop_front();
  // On a time-out or failure the caller's buffer is left untouched.
  if (step.outcome == platform::TransferOutcome::Done) {
    buffer[0] = 0;
    std::copy(step.report.begin(), step.report.end(), buffer + 1);
  }
  return {step.outcome, step.error};
}

// Called with the lock held.
void FakeHidBackend::answerAsKey(const Report& report) {
  // Replies go out on the channel the request came in on, which for INIT may differ from the new
  // channel carried in the answer.
  const ChannelId cid = {report[0], report[1], report[2], report[3]};
  const std::uint8_t command = report[4];
  if (command == kCommandInit) {
    ++initRequests_;
    Bytes answer(report.begin() + 7, report.begin() + 15);  // the nonce
    answer.insert(answer.end(), keyChannel_.begin(), keyChannel_.end());
    answer.insert(answer.end(), {keyProtocolVersion_, 1, 2, 3, keyCapabilities_});
    // 17 is the 8-byte nonce, the 4-byte channel and the 5 bytes just added.
    Report answerReport = initPacket(cid, kCommandInit, 17, answer);
    // Runs with the lock held, so the tweak must not call the backend's locking methods.
    if (initAnswerTweak_) initAnswerTweak_(answerReport);
    input_.push_back({platform::TransferOutcome::Done, 0, answerReport});
    return;
  }
  if (command == kCommandCbor) {
    // A new CBOR packet discards any unfinished request. A length of 300 takes 57 bytes here, then
    // four continuations of 59 and a fifth of 7; the min calls keep the zero padding out of the
    // request.
    expectedRequestLength_ = static_cast<std::size_t>(report[5]) << 8 | report[6];
    partialRequest_.assign(report.begin() + 7, report.begin() + 7 + std::min(expectedRequestLength_, kInitPayloadSize));
  } else if ((command & 0x80) == 0 && partialRequest_.size() < expectedRequestLength_) {
    const std::size_t chunk = std::min(expectedRequestLength_ - partialRequest_.size(), kContPayloadSize);
    partialRequest_.insert(partialRequest_.end(), report.begin() + 5, report.begin() + 5 + chunk);
  } else {
    // Other commands, and continuations with no request open, get no reply but are still in
    // written().
    return;
  }
  if (partialRequest_.size() < expectedRequestLength_) return;
  // Recorded before the answer is looked up, so a request that finds no queued answer still shows
  // in requests().
  requests_.push_back(partialRequest_);
  partialRequest_.clear();
  // With both cleared, a stray continuation fails the size test above and is ignored.
  expectedRequestLength_ = 0;
  if (answers_.empty()) return;
  const QueuedAnswer answer = answers_.front();
  answers_.pop_front();
  for (const Report& early : answer.before) {
    input_.push_back({platform::TransferOutcome::Done, 0, early});
  }
  if (!answer.framed) return;
  for (const Report& framed : frameMessage(cid, kCommandCbor, answer.statusAndBody)) {
    input_.push_back({platform::TransferOutcome::Done, 0, framed});
  }
}

}  // namespace fakehid

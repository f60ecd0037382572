/*
 * Runs commands on a security key over CTAPHID and keeps the latest answer in a buffer owned by
 * the object. CommandINIT() obtains a channel and the key's capability bits, and CommandCBOR()
 * needs both before it can send anything. runCommand() joins the steps: it allocates a channel if
 * asked, lets a writer fill the request, sends it through CommandCBOR() and exchange(), then
 * copies the stored answer out and returns its first byte as the status. Local failures come back
 * as -1, which no status byte can equal.
 */
#include "ctapcommand.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "authnlog.h"

static constexpr char kLogModule[] = "classes/authn/ctapcommand";

namespace {

using namespace ctaphid;

constexpr std::size_t kNonceSize = 8;
constexpr auto kBusyRetryPause = std::chrono::milliseconds(50);
// The window limits when a retry may be requested, not the total time: at 50 ms a pause it allows
// about 40 attempts when the key answers at once.
constexpr auto kBusyRetryWindow = std::chrono::seconds(2);
// The sum of the fields below: 8 nonce bytes, 4 channel bytes, then one byte each for protocol,
// major, minor, build and capabilities.
constexpr std::uint8_t kInitAnswerLength = 17;
constexpr std::uint8_t kCtaphidProtocolVersion = 2;

// Offsets of the INIT answer's fields in the report buffer.
constexpr std::size_t kOffsetAnswerNonce = kOffsetInitPayload;
constexpr std::size_t kOffsetAnswerCid = kOffsetInitPayload + 8;
constexpr std::size_t kOffsetAnswerProtocol = kOffsetInitPayload + 12;
constexpr std::size_t kOffsetAnswerMajor = kOffsetInitPayload + 13;
constexpr std::size_t kOffsetAnswerMinor = kOffsetInitPayload + 14;
constexpr std::size_t kOffsetAnswerBuild = kOffsetInitPayload + 15;
constexpr std::size_t kOffsetAnswerCapabilities = kOffsetInitPayload + 16;

// The C library's generator seeded once with the calendar time in seconds, each byte the low
// byte of the next value. Seeded once, so that two channels allocated within the same second
// get different nonces: each INIT answer is told from the others by its nonce alone. The lock
// keeps the eight draws of one nonce together.
void makeNonce(std::uint8_t* nonce) {
  static std::mutex generatorLock;
  static bool seeded = false;
  const std::lock_guard<std::mutex> guard(generatorLock);
  if (!seeded) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    seeded = true;
  }
  for (std::size_t index = 0; index < kNonceSize; ++index) {
    nonce[index] = static_cast<std::uint8_t>(std::rand());
  }
}

// Fills only the header, so the payload is the caller's to add. The length goes high byte first: 8
// is stored as 0x00, 0x08.
void writePacketHeader(std::uint8_t* packet, const ChannelId& cid, std::uint8_t command, std::uint16_t length) {
  std::memcpy(packet + kOffsetCid, cid.data(), cid.size());
  packet[kOffsetCommand] = command;
  packet[kOffsetLengthHigh] = static_cast<std::uint8_t>(length >> 8);
  packet[kOffsetLengthLow] = static_cast<std::uint8_t>(length);
}

}  // namespace

// The result of CTAPInit() is not kept, so construction succeeds even when no channel was
// obtained. With a null path no device is touched.
CTAPCommand::CTAPCommand(const char* devicePath) : CTAPHID(devicePath) {
  if (devicePath != nullptr) CTAPInit();
}

CTAPCommand::CTAPCommand(const CTAPCommand& other) : CTAPHID(other) { copyCommandState(other); }

CTAPCommand& CTAPCommand::operator=(const CTAPCommand& other) {
  // Without this check copyCommandState() would release the very answer it is about to copy.
  if (this == &other) return *this;
  CTAPHID::operator=(other);
  copyCommandState(other);
  return *this;
}

CTAPCommand::~CTAPCommand() { releaseResponse(); }

void CTAPCommand::copyCommandState(const CTAPCommand& other) {
  majorVersion_ = other.majorVersion_;
  minorVersion_ = other.minorVersion_;
  buildVersion_ = other.buildVersion_;
  cid_ = other.cid_;
  capabilities_ = other.capabilities_;
  keyCapabilities_ = other.keyCapabilities_;
  facts_ = other.facts_;
  releaseResponse();
  if (other.responseBuffer_ != nullptr) {
    // The answer is duplicated, so each object owns its own. The zeroed allocation is one byte
    // longer than the answer, and responseLength is set last, so an allocation that throws leaves
    // a null buffer with length 0.
    responseBuffer_.reset(new std::uint8_t[other.responseLength + 1]());
    std::memcpy(responseBuffer_.get(), other.responseBuffer_.get(), other.responseLength);
    responseLength = other.responseLength;
  }
}

void CTAPCommand::releaseResponse() {
  responseBuffer_.reset();
  responseLength = 0;
}

int CTAPCommand::CommandINIT() {
  std::uint8_t nonce[kNonceSize];
  makeNonce(nonce);
  // Dropped before anything can fail, so a failed open, send or receive does not leave an earlier
  // channel in use.
  cid_ = kNoChannel;

  std::uint8_t packet[platform::kReportBufferSize] = {};
  writePacketHeader(packet, cid_, kCommandInit, kNonceSize);
  std::memcpy(packet + kOffsetInitPayload, nonce, kNonceSize);

  int result = open();
  if (result < 0) {
    AUTHN_FAIL("open() returns %d", result);
    return -1;
  }
  result = hidSend(packet, kDefaultTimeoutMs);
  if (result < 0) {
    AUTHN_FAIL("hidSend() returns %d", result);
    close();
    return -1;
  }
  // The request holds the same command and nonce at the same offsets as the awaited answer, so its
  // bytes are cleared before the buffer is reused.
  std::memset(packet, 0, sizeof packet);
  // The answer is the INIT on the broadcast channel that carries this nonce; other clients'
  // INIT answers and every other report go past.
  const auto isOurAnswer = [&nonce](const std::uint8_t* report) {
    return sameChannel(report, kBroadcastChannel) && report[kOffsetCommand] == kCommandInit &&
           std::memcmp(report + kOffsetAnswerNonce, nonce, kNonceSize) == 0;
  };
  result = hidRecvMatching(packet, kDefaultTimeoutMs, isOurAnswer);
  // Closing before the result is examined covers the success path and every failure below.
  close();
  if (result < 0) {
    AUTHN_FAIL("hidRecv() returns %d", result);
    return -1;
  }
  if (packet[kOffsetLengthLow] != kInitAnswerLength) {
    AUTHN_FAIL("bcntl isn't 17, %d", packet[kOffsetLengthLow]);
    return -1;
  }
  std::memcpy(cid_.data(), packet + kOffsetAnswerCid, cid_.size());
  if (packet[kOffsetAnswerProtocol] != kCtaphidProtocolVersion) {
    AUTHN_FAIL("CTAPHID protocol version identifier isn't 2, %d", packet[kOffsetAnswerProtocol]);
    return -1;
  }
  // Versions and capabilities change only after the length and protocol checks pass.
  majorVersion_ = packet[kOffsetAnswerMajor];
  minorVersion_ = packet[kOffsetAnswerMinor];
  buildVersion_ = packet[kOffsetAnswerBuild];
  capabilities_ = packet[kOffsetAnswerCapabilities];
  return 0;
}

int CTAPCommand::CTAPInit() {
  const int result = CommandINIT();
  if (result < 0) authn::logRaw(stderr, "CommandINIT() returns %d\n", result);
  return result;
}

// Returns 0 once an answer is stored, whatever status the key put in it. The device stays open
// across all busy retries and is closed once afterwards.
int CTAPCommand::CommandCBOR(std::uint8_t command, const std::uint8_t* payload, std::size_t length,
                             std::uint32_t timeoutMs) {
  if ((capabilities_ & kCapabilityCbor) == 0) {
    AUTHN_FAIL("CAPABILITY_CBOR is 0");
    return -1;
  }
  int result = open();
  if (result < 0) {
    AUTHN_FAIL("open() returns %d", result);
    return -1;
  }
  // The command byte and the payload. A payload that cannot fit a message is not copied:
  // request() refuses any length above the limit before it reads a byte.
  const bool fits = length < kMaxMessageSize;
  std::vector<std::uint8_t> requestBuffer;
  requestBuffer.reserve(fits ? length + 1 : 1);
  requestBuffer.push_back(command);
  if (fits && payload != nullptr) requestBuffer.insert(requestBuffer.end(), payload, payload + length);

  // A payload of kMaxMessageSize - 1 bytes plus the command byte fills a message exactly; one byte
  // more takes the refused length. A null payload counts as empty whatever length says, since the
  // size comes from the buffer.
  const std::size_t messageLength = fits ? requestBuffer.size() : kMaxMessageSize + 1;
  result = exchange(requestBuffer.data(), messageLength, timeoutMs);
  close();
  return result < 0 ? -1 : 0;
}

// One request and its answer. While the key answers ERR_CHANNEL_BUSY (another client holds it
// for a moment) the request is sent again after a short pause, for a while.
int CTAPCommand::exchange(const std::uint8_t* message, std::size_t length, std::uint32_t timeoutMs) {
  // Fixed before the loop, so all attempts share one deadline.
  const auto busyEnd = std::chrono::steady_clock::now() + kBusyRetryWindow;
  for (;;) {
    int result = request(cid_, message, length, timeoutMs);
    if (result < 0) {
      AUTHN_FAIL("request() returns %d", result);
      return -1;
    }
    // Reached only after a successful send, so a failed request() leaves the previous answer
    // stored.
    releaseResponse();
    // Sampled before waiting for the answer: an attempt checked at 1.99 s may still be retried,
    // and the next one, after the pause, runs with false.
    const bool busyMayRetry = std::chrono::steady_clock::now() < busyEnd;
    result = response(cid_, &responseBuffer_, &responseLength, timeoutMs, busyMayRetry);
    if (result == kResponseChannelBusy) {
      std::this_thread::sleep_for(kBusyRetryPause);
      continue;
    }
    if (result < 0) {
      AUTHN_FAIL("response() returns %d", result);
      return -1;
    }
    return result;
  }
}

// On success answer holds the status byte followed by the body; on failure it is empty.
int CTAPCommand::runCommand(authn::Caller caller, std::uint8_t command, const RequestWriter& writeRequest,
                            const CommandCourse& course, std::vector<std::uint8_t>& answer) {
  answer.clear();
  const bool newChannel =
      course.newChannel == NewChannel::kAlways || (course.newChannel == NewChannel::kWhenNone && !hasChannel());
  if (newChannel) {
    const int result = CTAPInit();
    if (result < 0) {
      AUTHN_FAIL_AS(caller, "CTAPInit returns %d", result);
      return -1;
    }
  }
  std::vector<std::uint8_t> request;
  int requestLength = 0;
  if (writeRequest) {
    // The full message size is what cn_cbor_encoder_write() requires of its buffer. Without a
    // writer only the command byte is sent.
    request.resize(kMaxMessageSize);
    requestLength = writeRequest(request.data());
    if (requestLength < 0) return -1;
  }
  int result = CommandCBOR(command, writeRequest ? request.data() : nullptr, static_cast<std::size_t>(requestLength),
                           course.timeoutMs);
  if (result < 0) {
    AUTHN_FAIL_AS(caller, "CommandCBOR() returns %d", result);
    return -1;
  }
  // Guarantees that answer[0] exists below.
  if (responseLength == 0) {
    if (course.emptyAnswerLine == EmptyAnswerLine::kLength) {
      AUTHN_FAIL_AS(caller, "bufferLength is too small,  bufferLength: %d", responseLength);
    } else {
      AUTHN_FAIL_AS(caller, "buffer is NULL");
    }
    return -1;
  }
  answer.resize(responseLength);
  result = GetResponseBuffer(answer.data(), answer.size());
  if (result < 0) {
    AUTHN_FAIL_AS(caller, "GetResponseBuffer() returns %d", result);
    answer.clear();
    return -1;
  }
  const int status = answer[0];
  if (course.statusLine == StatusLine::kBare) {
    authn::logRaw(stdout, "status: 0x%02X\n", status);
  } else if (course.statusLine == StatusLine::kCallerLine) {
    authn::logLine(stdout, caller.module, caller.line, "status: 0x%02X", status);
  }
  return status;
}

// The body must exclude the status byte: a leading 0x00 would decode as the integer 0 and the
// remaining bytes would fail the decode. Strings in the tree point into body, so it must stay
// unchanged while the tree is used.
CnCborPtr CTAPCommand::decodeAnswer(const std::uint8_t* body, std::size_t length, authn::Caller caller) {
  CnCborPtr answer(cn_cbor_decode(body, length, nullptr));
  if (answer == nullptr) {
    AUTHN_FAIL_AS(caller, "cn_cbor_decode() returns NULL");
    return nullptr;
  }
  // Any other type is refused here, and the tree is freed as answer goes out of scope.
  if (answer->type != CN_CBOR_MAP) {
    AUTHN_FAIL_AS(caller, "answer isn't a map, type %d", answer->type);
    return nullptr;
  }
  return answer;
}

int CTAPCommand::GetResponseBuffer(std::uint8_t* destination, std::size_t capacity) const {
  if (responseBuffer_ == nullptr) {
    AUTHN_FAIL("responseBuffer is NULL");
    return -1;
  }
  // A capacity equal to responseLength is enough; a smaller one copies nothing.
  if (capacity < responseLength) {
    AUTHN_FAIL("responseLength is bigger than %d", static_cast<int>(capacity));
    return -1;
  }
  std::memcpy(destination, responseBuffer_.get(), responseLength);
  return 0;
}

// Uses the current channel and leaves the stored answer alone; success means only that the cancel
// was sent.
int CTAPCommand::CommandCANCEL() {
  int result = open();
  if (result < 0) {
    AUTHN_FAIL("open() returns %d", result);
    return -1;
  }
  result = sendCancel(cid_, kDefaultTimeoutMs);
  if (result < 0) AUTHN_FAIL("hidSend() returns %d", result);
  close();
  return result < 0 ? -1 : 0;
}

/*
 * Carries CTAPHID messages over one HID device by cutting them into reports and joining the
 * answers again. request and sendCancel build packets for hidSend, while response and
 * receiveContinuation read through hidRecvMatching, which drops the reports of other channels.
 * Both directions end in transfer, which turns the outcome of the device call into 0 or -1 with
 * log lines. The handle belongs to one object alone, so a copy opens its own, and open must have
 * succeeded before a transfer can. A response is read after its request, on the same channel.
 */
#include "ctaphid.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "authnlog.h"

static constexpr char kLogModule[] = "classes/authn/ctaphid";

namespace ctaphid {

// The first byte is the lowest: {0x01, 0x02, 0x03, 0x04} gives 0x04030201. Each byte is widened to
// unsigned before its shift, so the top one never lands in the sign bit of an int.
std::uint32_t channelNumber(const ChannelId& cid) {
  return static_cast<std::uint32_t>(cid[0]) | static_cast<std::uint32_t>(cid[1]) << 8 |
         static_cast<std::uint32_t>(cid[2]) << 16 | static_cast<std::uint32_t>(cid[3]) << 24;
}

bool sameChannel(const std::uint8_t* report, const ChannelId& cid) {
  return std::memcmp(report + kOffsetCid, cid.data(), cid.size()) == 0;
}

}  // namespace ctaphid

namespace {

using namespace ctaphid;

constexpr std::uint8_t kErrorChannelBusy = 0x06;

}  // namespace

CTAPHID::CTAPHID(const char* devicePath) {
  if (devicePath != nullptr) deviceName_ = devicePath;
}

CTAPHID::CTAPHID(const CTAPHID& other)
    : deviceName_(other.deviceName_),
      vendorId_(other.vendorId_),
      productId_(other.productId_),
      keepAliveLimit_(other.keepAliveLimit_) {
  // The result of open is not passed on from here; isOpen on the copy tells whether it got a
  // handle.
  if (other.isOpen()) open();
}

CTAPHID& CTAPHID::operator=(const CTAPHID& other) {
  // Without this check, self-assignment would close the handle and then find the source closed, so
  // it would not be opened again.
  if (this == &other) return *this;
  close();
  deviceName_ = other.deviceName_;
  vendorId_ = other.vendorId_;
  productId_ = other.productId_;
  keepAliveLimit_ = other.keepAliveLimit_;
  if (other.isOpen()) open();
  return *this;
}

CTAPHID::~CTAPHID() { close(); }

int CTAPHID::open() {
  if (!deviceName_) {
    AUTHN_FAIL("deviceName is NULL");
    return -1;
  }
  // A handle from an earlier open is released first, so a failure below leaves the object closed
  // rather than on the old handle.
  close();
  int errorCode = 0;
  device_ = platform::hidBackend().open(*deviceName_, errorCode);
  if (device_ == nullptr) {
    AUTHN_FAIL("CreateFile() returns INVALID_HANDLE_VALUE");
    AUTHN_FAIL("open %s: %s", deviceName_->c_str(), std::strerror(errorCode));
    return -1;
  }
  return 0;
}

void CTAPHID::close() { device_.reset(); }

int CTAPHID::hidSend(const std::uint8_t* buffer, std::uint32_t timeoutMs) {
  // The cast only fits the signature shared with hidRecv; when sending, transfer does no more with
  // the buffer than pass it to writeReport.
  return transfer(true, const_cast<std::uint8_t*>(buffer), timeoutMs);
}

int CTAPHID::hidRecv(std::uint8_t* buffer, std::uint32_t timeoutMs) { return transfer(false, buffer, timeoutMs); }

int CTAPHID::hidRecvMatching(std::uint8_t* buffer, std::uint32_t timeoutMs, const ReportFilter& accepts) {
  using Clock = std::chrono::steady_clock;
  // Without a limit, end is computed but not consulted, and each read gets kNoTimeLimit itself.
  const bool unlimited = timeoutMs == platform::kNoTimeLimit;
  const auto end = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : timeoutMs);
  for (;;) {
    std::uint32_t left = timeoutMs;
    if (!unlimited) {
      // Each read gets only what is left: with 5000 ms, a foreign report skipped after 1200 ms
      // leaves 3800 for the next read. Rounding up keeps a last fraction of a millisecond from
      // becoming 0 too early. Once the time is used up, one more read with limit 0 still runs, and
      // the loop gives up only if its report is not accepted either.
      const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      left = remaining > 0 ? static_cast<std::uint32_t>(remaining) : 0;
    }
    const int result = hidRecv(buffer, left);
    if (result < 0) return result;
    if (accepts(buffer)) return 0;
    // Reports of other clients never extend the limit of this one.
    if (!unlimited && left == 0) {
      AUTHN_FAIL("timeout");
      AUTHN_FAIL("ret is not TRUE");
      return -1;
    }
  }
}

int CTAPHID::sendCancel(const ChannelId& cid, std::uint32_t timeoutMs) {
  // Zeroed, so the report ID and both length bytes are 0 and the packet announces no payload.
  std::uint8_t packet[platform::kReportBufferSize] = {};
  std::memcpy(packet + kOffsetCid, cid.data(), cid.size());
  packet[kOffsetCommand] = kCommandCancel;
  return hidSend(packet, timeoutMs);
}

int CTAPHID::transfer(bool sending, std::uint8_t* buffer, std::uint32_t timeoutMs) {
  if (buffer == nullptr) {
    AUTHN_FAIL("buffer is NULL");
    return -1;
  }
  // Covers an object never opened, closed again, or whose open failed; it is logged in the same
  // form as a failed read or write.
  if (device_ == nullptr) {
    AUTHN_FAIL("%s() return %d, error: 0x%08X", sending ? "WriteFile" : "ReadFile", -1, EBADF);
    AUTHN_FAIL("ret is not TRUE");
    return -1;
  }
  const platform::TransferResult result =
      sending ? device_->writeReport(buffer, timeoutMs) : device_->readReport(buffer, timeoutMs);
  switch (result.outcome) {
    case platform::TransferOutcome::Done: return 0;
    case platform::TransferOutcome::Failed:
      AUTHN_FAIL("%s() return %d, error: 0x%08X", sending ? "WriteFile" : "ReadFile", -1,
                 static_cast<unsigned>(result.error));
      break;
    case platform::TransferOutcome::WaitFailed:
      AUTHN_FAIL("Last error: 0x%08X", static_cast<unsigned>(result.error));
      AUTHN_FAIL("timeout");
      break;
    case platform::TransferOutcome::TimedOut: AUTHN_FAIL("timeout"); break;
  }
  AUTHN_FAIL("ret is not TRUE");
  return -1;
}

// The first packet carries the length and up to 57 bytes, later ones a sequence number and up to
// 59. A message of 200 bytes goes out as 57, 59, 59 and 25, with sequences 0, 1 and 2 on the last
// three. timeoutMs applies to each packet, not to the whole message. A null message is accepted
// with length 0 and sends one packet without payload.
int CTAPHID::request(const ChannelId& cid, const std::uint8_t* message, std::size_t length, std::uint32_t timeoutMs) {
  if (message == nullptr && length != 0) {
    AUTHN_FAIL("message is NULL");
    return -1;
  }
  if (length > kMaxMessageSize) {
    AUTHN_FAIL("bcnt is bigger than %d", static_cast<int>(kMaxMessageSize));
    return -1;
  }
  std::uint8_t packet[platform::kReportBufferSize] = {};
  std::memcpy(packet + kOffsetCid, cid.data(), cid.size());
  packet[kOffsetCommand] = kCommandCbor;
  packet[kOffsetLengthHigh] = static_cast<std::uint8_t>(length >> 8);
  packet[kOffsetLengthLow] = static_cast<std::uint8_t>(length);
  std::size_t sent = std::min(length, kInitPayloadSize);
  if (sent != 0) std::memcpy(packet + kOffsetInitPayload, message, sent);
  int result = hidSend(packet, timeoutMs);
  if (result < 0) {
    AUTHN_FAIL("send() returns %d", result);
    return -1;
  }
  for (std::uint8_t sequence = 0; sent < length; ++sequence) {
    const std::size_t chunk = std::min(length - sent, kContPayloadSize);
    // Clears the previous packet from the sequence byte on, so a short last chunk is followed by
    // zeros and not by old payload. The channel id lies before that offset and stays in place.
    std::memset(packet + kOffsetSequence, 0, sizeof packet - kOffsetSequence);
    packet[kOffsetSequence] = sequence;
    std::memcpy(packet + kOffsetContPayload, message + sent, chunk);
    result = hidSend(packet, timeoutMs);
    if (result < 0) {
      AUTHN_FAIL("send() returns %d", result);
      return -1;
    }
    sent += chunk;
  }
  return static_cast<int>(sent);
}

int CTAPHID::response(const ChannelId& cid, std::unique_ptr<std::uint8_t[]>* responseBuffer, std::uint16_t* bcnt,
                      std::uint32_t timeoutMs, bool busyMayRetry) {
  if (bcnt == nullptr) {
    AUTHN_FAIL("bcnt is NULL");
    return -1;
  }
  *bcnt = 0;
  if (responseBuffer == nullptr) {
    AUTHN_FAIL("message is NULL");
    return -1;
  }
  // Dropped before anything is read, so that a failure cannot leave an earlier answer in the
  // caller's hands.
  responseBuffer->reset();

  std::uint8_t packet[platform::kReportBufferSize] = {};
  // Set once on entry, so keep-alives do not push it back. timeoutMs starts afresh with each pass
  // of the loop: at 5000 ms and the default 60 s, a key that falls silent for 5 s fails, while one
  // that keeps sending keep-alives may take up to about a minute.
  const auto keepAliveEnd = std::chrono::steady_clock::now() + keepAliveLimit_;
  // Every open handle receives every report of the device: those of other clients' channels
  // are not ours to judge.
  const auto onOurChannel = [&cid](const std::uint8_t* report) { return sameChannel(report, cid); };
  for (;;) {
    const int result = hidRecvMatching(packet, timeoutMs, onOurChannel);
    if (result < 0) {
      AUTHN_FAIL("recv() returns %d", result);
      return -1;
    }
    const std::uint8_t command = packet[kOffsetCommand];
    if (command == kCommandKeepAlive) {
      // Looked at only when a keep-alive arrives; an answer that comes after the limit is still
      // taken if no keep-alive showed the limit passed before it.
      if (timeoutMs != platform::kNoTimeLimit && std::chrono::steady_clock::now() > keepAliveEnd) {
        // Given up: the key is told, so that it does not stay busy on this channel.
        sendCancel(cid, timeoutMs);
        AUTHN_FAIL("timeout");
        return -1;
      }
      continue;
    }
    // Must come before the general error branch below, which would log the busy answer and return
    // -1, leaving the caller unable to tell it from other errors.
    if (command == kCommandError && packet[kOffsetInitPayload] == kErrorChannelBusy && busyMayRetry) {
      return kResponseChannelBusy;
    }
    if (command == kCommandCancel) {
      AUTHN_FAIL("HID_CTAP_CANCEL");
      return -1;
    }
    if (command == kCommandError) {
      AUTHN_FAIL("CTAPHID_ERROR, error code: 0x%02X", packet[kOffsetInitPayload]);
      return -1;
    }
    if (command != kCommandCbor) {
      AUTHN_FAIL("unexpected command 0x%02X", command);
      return -1;
    }
    break;
  }

  const std::size_t length = static_cast<std::size_t>(packet[kOffsetLengthHigh]) << 8 | packet[kOffsetLengthLow];
  if (length > kMaxMessageSize) {
    AUTHN_FAIL("bcnt is bigger than %d, bcnt: %d", static_cast<int>(kMaxMessageSize), static_cast<int>(length));
    return -1;
  }
  if (length == 0) {
    AUTHN_INFO("responseLength is 0");
    return 0;
  }
  // The extra byte is zeroed by the trailing parentheses and is not counted in the returned
  // length. nothrow makes a failed allocation a null pointer, which the next check turns into -1.
  std::unique_ptr<std::uint8_t[]> payload(new (std::nothrow) std::uint8_t[length + 1]());
  if (payload == nullptr) {
    AUTHN_FAIL("*responseBuffer is NULL");
    return -1;
  }
  const std::size_t first = std::min(length, kInitPayloadSize);
  std::memcpy(payload.get(), packet + kOffsetInitPayload, first);
  // Only answers longer than 57 bytes have continuation packets. The payload stays local until all
  // of it has arrived, so a failure here frees it and the caller sees no partial answer.
  if (first < length && receiveContinuation(cid, payload.get(), length, timeoutMs) < 0) {
    return -1;
  }
  *responseBuffer = std::move(payload);
  *bcnt = static_cast<std::uint16_t>(length);
  return static_cast<int>(length);
}

// Appends the continuation packets' payload bytes in arrival order after the first packet's.
// Sequence numbers are only bounded by what the announced length can need, not checked for
// order or repetition.
int CTAPHID::receiveContinuation(const ChannelId& cid, std::uint8_t* payload, std::size_t length,
                                 std::uint32_t timeoutMs) {
  // Needs length above kInitPayloadSize, or the unsigned subtraction wraps; response calls it only
  // then. For 200 bytes, (200 - 57) / 59 gives 2, the sequence number of the third and last
  // continuation packet.
  const int highestSequence = static_cast<int>((length - kInitPayloadSize) / kContPayloadSize);
  std::uint8_t packet[platform::kReportBufferSize] = {};
  std::size_t received = kInitPayloadSize;
  const auto onOurChannel = [&cid](const std::uint8_t* report) { return sameChannel(report, cid); };
  while (received < length) {
    const int result = hidRecvMatching(packet, timeoutMs, onOurChannel);
    if (result < 0) {
      AUTHN_FAIL("hidRecv() returns %d", result);
      return -1;
    }
    const int sequence = packet[kOffsetSequence];
    if (sequence > highestSequence) {
      AUTHN_FAIL("seq is bigger than %d, deq: %d", highestSequence, sequence);
      return -1;
    }
    // The last packet is padded to full size, so copying is cut to the bytes still due; a full 59
    // could run past the end of the buffer.
    const std::size_t chunk = std::min(length - received, kContPayloadSize);
    std::memcpy(payload + received, packet + kOffsetContPayload, chunk);
    received += chunk;
  }
  return 0;
}

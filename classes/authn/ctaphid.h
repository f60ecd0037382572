// CTAPHID framing over one HID device: single 65-byte reports with a time limit each, and one
// CTAPHID_CBOR message split into an initialization packet and continuation packets (and back).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hiddevice.h"
#include "messagesize.h"

namespace ctaphid {

using ChannelId = std::array<std::uint8_t, 4>;  // bytes in the order the key sent them
inline constexpr ChannelId kNoChannel = {0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr ChannelId kBroadcastChannel = kNoChannel;

inline constexpr std::uint8_t kCommandInit = 0x86;
inline constexpr std::uint8_t kCommandCbor = 0x90;
inline constexpr std::uint8_t kCommandCancel = 0x91;
inline constexpr std::uint8_t kCommandKeepAlive = 0xBB;
inline constexpr std::uint8_t kCommandError = 0xBF;

inline constexpr std::size_t kInitPayloadSize = 57;  // payload bytes in an initialization packet
inline constexpr std::size_t kContPayloadSize = 59;  // payload bytes in a continuation packet

// Offsets in the 65-byte report buffer.
inline constexpr std::size_t kOffsetCid = 1;
inline constexpr std::size_t kOffsetCommand = 5;
inline constexpr std::size_t kOffsetLengthHigh = 6;
inline constexpr std::size_t kOffsetLengthLow = 7;
inline constexpr std::size_t kOffsetInitPayload = 8;
inline constexpr std::size_t kOffsetSequence = 5;
inline constexpr std::size_t kOffsetContPayload = 6;

// The channel id read as a little-endian number, as the log lines print it.
std::uint32_t channelNumber(const ChannelId& cid);

// Whether a report buffer (report ID first) carries cid.
bool sameChannel(const std::uint8_t* report, const ChannelId& cid);

}  // namespace ctaphid

class CTAPHID {
 public:
  // path may be null: the object then has no device to open.
  explicit CTAPHID(const char* devicePath);
  // Copies the path; opens a handle of its own only if the source has one open.
  CTAPHID(const CTAPHID& other);
  CTAPHID& operator=(const CTAPHID& other);
  virtual ~CTAPHID();

  int open();
  void close();
  bool isOpen() const { return device_ != nullptr; }
  const std::optional<std::string>& devicePath() const { return deviceName_; }

  // The USB vendor and product IDs that enumeration reported for the device (0 until set).
  void setDeviceIds(std::uint16_t vendorId, std::uint16_t productId) {
    vendorId_ = vendorId;
    productId_ = productId;
  }
  std::uint16_t vendorId() const { return vendorId_; }
  std::uint16_t productId() const { return productId_; }

  // One report buffer of 65 bytes out or in, within timeoutMs (platform::kNoTimeLimit: none).
  int hidSend(const std::uint8_t* buffer, std::uint32_t timeoutMs);
  int hidRecv(std::uint8_t* buffer, std::uint32_t timeoutMs);

  // Which reports a receive takes; the others belong to someone else and are skipped.
  using ReportFilter = std::function<bool(const std::uint8_t* report)>;
  // Reads reports until one that accepts takes has come, within timeoutMs in all: skipped
  // reports do not extend the limit.
  int hidRecvMatching(std::uint8_t* buffer, std::uint32_t timeoutMs, const ReportFilter& accepts);

  // Sends message as one CTAPHID_CBOR message on cid. Returns the bytes sent or -1.
  int request(const ctaphid::ChannelId& cid, const std::uint8_t* message, std::size_t length, std::uint32_t timeoutMs);
  // Receives one CTAPHID_CBOR message on cid into a new buffer with one spare zero byte; reports
  // on other channels are skipped. Returns the payload length (0: no buffer) or -1 with no
  // buffer and length 0; with busyMayRetry, kResponseChannelBusy (nothing logged) when the key
  // answered ERR_CHANNEL_BUSY.
  static constexpr int kResponseChannelBusy = -2;
  int response(const ctaphid::ChannelId& cid, std::unique_ptr<std::uint8_t[]>* responseBuffer, std::uint16_t* bcnt,
               std::uint32_t timeoutMs, bool busyMayRetry = false);
  // How long the keep-alives of one answer may go on under a finite time limit; when they go
  // on longer the key is sent CTAPHID_CANCEL and the answer fails.
  void setKeepAliveLimit(std::chrono::milliseconds limit) { keepAliveLimit_ = limit; }
  // One CTAPHID_CANCEL packet on cid.
  int sendCancel(const ctaphid::ChannelId& cid, std::uint32_t timeoutMs);

 private:
  int transfer(bool sending, std::uint8_t* buffer, std::uint32_t timeoutMs);
  int receiveContinuation(const ctaphid::ChannelId& cid, std::uint8_t* payload, std::size_t length,
                          std::uint32_t timeoutMs);

  std::optional<std::string> deviceName_;
  std::uint16_t vendorId_ = 0;
  std::uint16_t productId_ = 0;
  std::unique_ptr<platform::HidDevice> device_;
  // A key may keep a command waiting with keep-alives while the user finds the sensor; this
  // bound keeps a key that never stops sending them from holding a caller for ever.
  std::chrono::milliseconds keepAliveLimit_ = std::chrono::seconds(60);
};

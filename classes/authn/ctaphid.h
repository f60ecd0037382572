// CTAPHID framing over one HID device: single 65-byte reports with a time limit each, and one
// CTAPHID_CBOR message split into an initialization packet and continuation packets (and back).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/hiddevice.h"

namespace ctaphid {

using ChannelId = std::array<std::uint8_t, 4>;  // bytes in the order the key sent them
inline constexpr ChannelId kNoChannel = {0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr ChannelId kBroadcastChannel = kNoChannel;

inline constexpr std::uint8_t kCommandInit = 0x86;
inline constexpr std::uint8_t kCommandCbor = 0x90;
inline constexpr std::uint8_t kCommandCancel = 0x91;
inline constexpr std::uint8_t kCommandKeepAlive = 0xBB;
inline constexpr std::uint8_t kCommandError = 0xBF;

inline constexpr std::size_t kMaxMessageSize = 7550;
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

  // Sends message as one CTAPHID_CBOR message on cid. Returns the bytes sent or -1.
  int request(const ctaphid::ChannelId& cid, const std::uint8_t* message, std::size_t length,
              std::uint32_t timeoutMs);
  // Receives one CTAPHID_CBOR message on cid into a new buffer with one spare zero byte.
  // Returns the payload length (0: no buffer) or -1 with no buffer and length 0.
  int response(const ctaphid::ChannelId& cid, std::unique_ptr<std::uint8_t[]>* responseBuffer,
               std::uint16_t* bcnt, std::uint32_t timeoutMs);

 private:
  int transfer(bool sending, std::uint8_t* buffer, std::uint32_t timeoutMs);
  int receiveContinuation(const ctaphid::ChannelId& cid, std::uint8_t* payload,
                          std::size_t length, std::uint32_t timeoutMs);

  std::optional<std::string> deviceName_;
  std::uint16_t vendorId_ = 0;
  std::uint16_t productId_ = 0;
  std::unique_ptr<platform::HidDevice> device_;
};

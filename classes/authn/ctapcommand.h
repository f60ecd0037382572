// The CTAPHID command layer: channel allocation (CTAPHID_INIT), one CTAP2 exchange over
// CTAPHID_CBOR with the stored response, and CTAPHID_CANCEL. The base of every command class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ctaphid.h"

class CTAPCommand : public CTAPHID {
 public:
  static constexpr std::uint8_t kCapabilityCbor = 0x04;
  static constexpr std::uint32_t kDefaultTimeoutMs = 5000;

  // With a path, allocates a channel at once. A failed INIT leaves the object without a channel,
  // except an answer with the wrong protocol version, whose channel is kept (without the CBOR
  // capability, so commands on it still fail).
  explicit CTAPCommand(const char* devicePath = nullptr);
  // Copies keep the channel, versions and capabilities and take a deep copy of the response.
  CTAPCommand(const CTAPCommand& other);
  CTAPCommand& operator=(const CTAPCommand& other);
  ~CTAPCommand() override;

  int CommandINIT();
  // CommandINIT, with its own line on failure.
  int CTAPInit();
  int CommandCBOR(std::uint8_t command, const std::uint8_t* payload, std::size_t length,
                  std::uint32_t timeoutMs);
  // Copies the whole stored response (status byte first) into destination.
  int GetResponseBuffer(std::uint8_t* destination, std::size_t capacity) const;
  int CommandCANCEL();

  bool hasChannel() const { return cid_ != ctaphid::kNoChannel; }
  const ctaphid::ChannelId& channel() const { return cid_; }
  std::uint8_t capabilities() const { return capabilities_; }
  std::uint8_t majorVersion() const { return majorVersion_; }
  std::uint8_t minorVersion() const { return minorVersion_; }
  std::uint8_t buildVersion() const { return buildVersion_; }

  // Length of the stored response, status byte included; 0 when there is none.
  std::uint16_t responseLength = 0;

 private:
  int exchange(const std::uint8_t* message, std::size_t length, std::uint32_t timeoutMs);
  void copyCommandState(const CTAPCommand& other);
  void releaseResponse();

  std::uint8_t majorVersion_ = 0;
  std::uint8_t minorVersion_ = 0;
  std::uint8_t buildVersion_ = 0;
  ctaphid::ChannelId cid_ = ctaphid::kNoChannel;
  std::uint8_t capabilities_ = 0;
  std::unique_ptr<std::uint8_t[]> responseBuffer_;
};

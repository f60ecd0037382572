// authenticatorGetInfo (0x04): what the key reports about itself, kept and listed on standard
// output, and the test that decides whether this program can manage the key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cn_cbor.h"
#include "ctapcommand.h"
#include "keyprofile.h"

class AuthNGetInfo : public CTAPCommand {
 public:
  // The options this program reads, in the order their values are kept.
  enum Option : int {
    kOptionPlat = 0,
    kOptionRk,
    kOptionClientPin,
    kOptionUp,
    kOptionUv,
    kOptionUserVerificationMgmtPreview,
    kOptionCount
  };
  // Option values.
  static constexpr int kOptionFalse = 0;
  static constexpr int kOptionTrue = 1;
  static constexpr int kOptionNotReported = 2;

  static constexpr std::size_t kMaxArrayLength = 256;
  static constexpr std::size_t kAaguidSize = 16;

  // A copy of the device-list entry: it uses the entry's channel.
  explicit AuthNGetInfo(const CTAPCommand& device);
  ~AuthNGetInfo() override;

  // Runs the command and fills the members. 0 or -1.
  int Getinfo();
  // The option's value after Getinfo: 0 false, 1 true, 2 not reported.
  int GetOptionStatus(Option option) const;
  // -1: the key is not usable here; 1: usable with "hmac-secret"; 0: usable without it. A usable
  // key's kind is matchedProfile() afterwards: the supported model when its USB IDs (set on the
  // entry; an entry without IDs is judged as the supported model), AAGUID and option all match;
  // a key with the supported model's IDs and anything else is refused as before. Any other key: "bioEnroll" reported makes it a standard fingerprint
  // key, else "userVerificationMgmtPreview" a preview one, else a key without fingerprint
  // management. Every key must report clientPin.
  // The passkey row is the first whose option the key reports true, else the one without.
  int CheckDevice();
  const KeyProfile* matchedProfile() const { return matchedCapabilities_ ? matchedCapabilities_->fingerprints : nullptr; }
  // Both rows of a usable key after CheckDevice; empty otherwise.
  const std::optional<KeyCapabilities>& matchedCapabilities() const { return matchedCapabilities_; }

  // Decodes the answer after the status byte and runs the six parse steps in order, then reads
  // the options and fields of the standard keys (parseCBORStandardFields).
  int parseCBORResponse(const std::uint8_t* cbor, std::size_t length);

  const std::vector<std::string>& versions() const { return versions_; }
  const std::vector<std::string>& extensions() const { return extensions_; }
  const std::array<std::uint8_t, kAaguidSize>& aaguid() const { return aaguid_; }
  std::uint16_t maxMsgSize() const { return maxMsgSize_; }
  const std::vector<std::int32_t>& pinProtocols() const { return pinProtocols_; }
  // Options read beside the six above, logged only when reported: 0 false, 1 true, 2 not
  // reported.
  int bioEnrollOption() const { return bioEnroll_; }
  int pinUvAuthTokenOption() const { return pinUvAuthToken_; }
  // firmwareVersion (0x0E), when the key gives it.
  bool hasFirmwareVersion() const { return hasFirmwareVersion_; }
  std::uint64_t firmwareVersion() const { return firmwareVersion_; }
  // The PIN/UV auth protocol to speak to this key: 2 when it lists 2, else 1.
  std::int64_t preferredPinProtocol() const;
  // What getInfo tells of the key for its device-list entry (the PIN, the protocol, the
  // AAGUID, the firmware version).
  KeyFacts factsFromInfo() const;

 private:
  int parseCBORVersions(const cn_cbor* answer);
  int parseCBORExtensions(const cn_cbor* answer);
  int parseCBORStringList(const cn_cbor* answer, int key, const char* name, const char* heading,
                          std::vector<std::string>& list);
  int parseCBORAAGUID(const cn_cbor* answer);
  int parseCBOROptions(const cn_cbor* answer);
  int parseCBORMaxMsgSize(const cn_cbor* answer);
  int parseCBORPinProtocols(const cn_cbor* answer);
  // bioEnroll, pinUvAuthToken and firmwareVersion; a value of the wrong type is not taken.
  void parseCBORStandardFields(const cn_cbor* answer);
  // Whether the key reported the supported model's AAGUID.
  bool reportsSupportedAaguid() const;
  // The fingerprint row of a key that is not the supported model, and the passkey row of any
  // key, by the options it reports.
  const KeyProfile& otherKeyProfile() const;
  const PasskeyProfile& passkeyProfile() const;
  // A boolean option as the key reported it: kOptionTrue, kOptionFalse or kOptionNotReported.
  int reportedOption(const char* name) const;
  // Whether the key reported the option as true or false.
  bool reportsOption(const char* name) const { return reportedOption(name) != kOptionNotReported; }

  std::vector<std::string> versions_;
  std::vector<std::string> extensions_;
  std::array<std::uint8_t, kAaguidSize> aaguid_{};
  std::array<int, kOptionCount> optionValues_{-1, 0, 0, 0, 0, 0};
  std::uint16_t maxMsgSize_ = 0;
  std::vector<std::int32_t> pinProtocols_;
  int bioEnroll_ = kOptionNotReported;
  int pinUvAuthToken_ = kOptionNotReported;
  bool hasFirmwareVersion_ = false;
  std::uint64_t firmwareVersion_ = 0;
  // Key 0x0C: the PIN must be changed before the key takes it for anything else.
  bool forcePinChange_ = false;
  // Every option the key reported with a boolean value, by name.
  std::map<std::string, bool> booleanOptions_;
  std::optional<KeyCapabilities> matchedCapabilities_;
};

// The CTAPHID command layer: channel allocation (CTAPHID_INIT), one CTAP2 exchange over
// CTAPHID_CBOR with the stored response, and CTAPHID_CANCEL. The base of every command class,
// which runs each of its operations through runCommand and decodes the answer with decodeAnswer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "authnlog.h"
#include "cn_cbor.h"
#include "ctaphid.h"
#include "keyprofile.h"

// What a key said of itself that stays true while it stays plugged in, kept with its
// device-list entry so that each is asked once per arrival: whether a PIN is set (getInfo's
// clientPin option, kept up to date by the PIN operations and the reset) and its fingerprint
// sensor (modality and sensor info). From getInfo at discovery too: the PIN/UV auth protocol
// to speak (2 when the key lists it, else 1), whether tokens come with permissions
// ("pinUvAuthToken"), the AAGUID and the firmware version; and the device's USB product string.
struct KeyFacts {
  bool pinKnown = false;
  bool hasPin = false;
  bool sensorKnown = false;
  std::uint8_t modality = 0;
  std::int32_t fingerprintKind = 0;
  std::int32_t maxCaptureSamples = 0;
  // Sensor info key 0x08; 0 when the key did not say.
  std::int32_t maxFriendlyNameBytes = 0;

  std::int64_t pinProtocol = 1;
  bool permissionTokens = false;
  std::array<std::uint8_t, 16> aaguid{};
  bool firmwareVersionKnown = false;
  std::uint64_t firmwareVersion = 0;
  std::string productName;  // empty when the device has none
  // getInfo: the PIN must be changed before a token is granted with it (key 0x0C), and user
  // verification is asked for everything (option alwaysUv).
  bool forcePinChange = false;
  bool alwaysUv = false;
};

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
  int CommandCBOR(std::uint8_t command, const std::uint8_t* payload, std::size_t length, std::uint32_t timeoutMs);
  // Copies the whole stored response (status byte first) into destination.
  int GetResponseBuffer(std::uint8_t* destination, std::size_t capacity) const;
  int CommandCANCEL();

  bool hasChannel() const { return cid_ != ctaphid::kNoChannel; }
  const ctaphid::ChannelId& channel() const { return cid_; }
  std::uint8_t capabilities() const { return capabilities_; }
  std::uint8_t majorVersion() const { return majorVersion_; }
  std::uint8_t minorVersion() const { return minorVersion_; }
  std::uint8_t buildVersion() const { return buildVersion_; }

  // What the key offers (its rows on both axes), chosen when it was discovered; the supported
  // model without passkey management until then. profile() is its fingerprint row.
  const KeyCapabilities& keyCapabilities() const { return keyCapabilities_; }
  void setKeyCapabilities(const KeyCapabilities& capabilities) { keyCapabilities_ = capabilities; }
  const KeyProfile& profile() const { return *keyCapabilities_.fingerprints; }
  void setProfile(const KeyProfile& profile) { keyCapabilities_.fingerprints = &profile; }
  const KeyFacts& facts() const { return facts_; }
  void setFacts(const KeyFacts& facts) { facts_ = facts; }

  // Length of the stored response, status byte included; 0 when there is none.
  std::uint16_t responseLength = 0;

 protected:
  // Whether a command first allocates a channel of its own (CTAPHID_INIT).
  enum class NewChannel { kNever, kWhenNone, kAlways };
  // How the answer's status byte is shown on standard output: not at all, as a bare
  // "status: 0x.." line, or as a line of the caller's.
  enum class StatusLine { kNone, kBare, kCallerLine };
  // The failure line of an answer without even a status byte: its length, or a missing buffer.
  enum class EmptyAnswerLine { kLength, kNoBuffer };

  // How an operation runs its command.
  struct CommandCourse {
    NewChannel newChannel = NewChannel::kWhenNone;
    std::uint32_t timeoutMs = kDefaultTimeoutMs;  // platform::kNoTimeLimit: none
    StatusLine statusLine = StatusLine::kCallerLine;
    EmptyAnswerLine emptyAnswerLine = EmptyAnswerLine::kLength;
  };

  // Encodes the request into a buffer of ctaphid::kMaxMessageSize bytes; its length, or -1 with
  // the reason logged.
  using RequestWriter = std::function<int(std::uint8_t* request)>;

  // One CTAP2 command: a channel first when the course asks for one, then the command byte and
  // the request writeRequest encodes (none without a writer; it runs after the channel step)
  // with CommandCBOR, then the answer copied into answer, status byte first. Returns the status
  // byte, or -1. Every failure is logged as the caller's line.
  int runCommand(authn::Caller caller, std::uint8_t command, const RequestWriter& writeRequest,
                 const CommandCourse& course, std::vector<std::uint8_t>& answer);

  // The body of an answer (the bytes after its status byte) decoded; null, logged as the
  // caller's line, unless it is one CBOR map.
  static CnCborPtr decodeAnswer(const std::uint8_t* body, std::size_t length, authn::Caller caller);

 private:
  int exchange(const std::uint8_t* message, std::size_t length, std::uint32_t timeoutMs);
  void copyCommandState(const CTAPCommand& other);
  void releaseResponse();

  std::uint8_t majorVersion_ = 0;
  std::uint8_t minorVersion_ = 0;
  std::uint8_t buildVersion_ = 0;
  ctaphid::ChannelId cid_ = ctaphid::kNoChannel;
  std::uint8_t capabilities_ = 0;
  KeyCapabilities keyCapabilities_;
  KeyFacts facts_;
  std::unique_ptr<std::uint8_t[]> responseBuffer_;
};

// What a virtual key is at start: the model it presents and how its firmware behaves.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace virtualkey {

// The kinds of key the virtual key can be. Prototype is the supported model: a pre-release
// fingerprint key (command 0x40, PIN protocol one, vendor subcommands). Standard is a CTAP 2.1
// fingerprint key (command 0x09, PIN protocols two and one, tokens with permissions, passkey
// management through 0x0A); StandardPreview is that key with its fingerprint and passkey
// management reached through the preview commands 0x40 and 0x41, as the keys that still announce
// the preview commands do.
enum class Profile { Prototype, Standard, StandardPreview };

struct KeyConfig;

// What the key's firmware does differently for each kind of key. The identity and the
// template limits that go with a profile are in KeyConfig::forProfile.
struct ProfileTraits {
  Profile profile;
  const char* name;
  // The CTAP2 command byte of fingerprint management.
  std::uint8_t bioCommand;
  // The getInfo option that announces it; bioOptionShowsEnrolment: its value is whether a
  // finger is enrolled (else always true).
  const char* bioOption;
  bool bioOptionShowsEnrolment;
  // PIN/UV protocols, in the order getInfo lists them.
  std::vector<std::uint8_t> pinProtocols;
  // "pinUvAuthToken": tokens carry permissions (getPinToken's none for fingerprint management),
  // are made anew each time one is granted and hold for the protocol they were granted under.
  bool permissionTokens;
  // getInfo tells transports, minimum PIN length, firmware version and UV modality.
  bool detailedInfo;
  // The vendor subcommands 0xF0 (enumeration without PIN) and 0xF2 (finger retries).
  bool vendorSubcommands;
  // Nameless templates are listed without a name entry (else with an empty name).
  bool namelessWithoutName;
  // A sample with the status "database full" (0x0C) ends the enrolment.
  bool fullDatabaseSampleEndsEnrollment;
  // getFingerprintSensorInfo tells maxTemplateFriendlyName (key 8).
  bool sensorInfoTellsNameLimit;
  std::size_t templateIdLength;
  std::size_t maxTemplateFriendlyName;
  std::uint8_t nameTooLongStatus;
  std::uint8_t unknownTemplateStatus;
  // The CTAP2 command byte of passkey (credential) management, 0 where the key has none, and the
  // getInfo option that announces it; only the standard command updates user information. A key
  // that manages passkeys also makes them (makeCredential).
  std::uint8_t credentialCommand;
  const char* credentialOption;
  bool updatesUserInformation;
  // The PIN and UV policies a CTAP 2.1 key can be put under: forcePINChange (getInfo key 0x0C,
  // PIN tokens refused until the PIN is changed) and alwaysUv (no credential without user
  // verification). A key without them refuses to be switched into either.
  bool pinUvPolicies;

  static const ProfileTraits& of(Profile profile);
  // The traits of the key a configuration makes: the profile's, with passkeys on the prototype
  // when passkeyPreview asks for them.
  static ProfileTraits of(const KeyConfig& config);
  // "prototype", "standard", "standard-preview".
  static std::optional<Profile> named(const std::string& name);
};

struct Identity {
  std::uint16_t vendorId;
  std::uint16_t productId;
  std::array<std::uint8_t, 16> aaguid;
  std::vector<std::string> versions{"FIDO_2_0", "FIDO_2_1_PRE"};
  std::vector<std::string> extensions{"hmac-secret"};
  // Options in the getInfo answer beyond the ones the key derives itself ("clientPin" from the
  // PIN state, "uv" from the enrolled fingerprints). An entry overrides a derived or default
  // option; the value "absent" removes it. Values: "true", "false", "absent".
  std::map<std::string, std::string> options;
  std::array<std::uint8_t, 3> deviceVersion{1, 0, 0};
  // The USB product string (HIDIOCGRAWNAME); empty: the file does not answer that request.
  std::string productName;

  // The build constants of the supported model.
  static Identity supportedModel();
  // The identity that goes with a profile (the supported model's for the prototype).
  static Identity forProfile(Profile profile);
};

struct KeyConfig {
  Profile profile = Profile::Prototype;
  Identity identity = Identity::supportedModel();
  int templateCapacity = 5;
  int samplesPerEnrollment = 5;
  // How many passkeys (discoverable credentials) the key has room for.
  int passkeyCapacity = 25;
  // The prototype with passkeys: passkey management through the preview command 0x41 (option
  // "credentialMgmtPreview", getPinToken's token), and makeCredential for passkeys. The
  // standard profiles have both anyway; off, the prototype answers as it always has.
  bool passkeyPreview = false;
  std::uint16_t maxMsgSize = 1200;
  // How long the key waits for a touch or a finger before giving up.
  std::uint32_t userActionTimeoutMs = 30000;
  // The standard rule that a reset is only allowed within 10 s of power-up; off by default so
  // that demos can reset at any time.
  bool resetOnlyAfterPowerUp = false;
  // The length of that window (tests shorten it).
  std::uint32_t resetWindowMs = 10000;
  // How long the key waits for the next packet of a message.
  std::uint32_t messageTimeoutMs = 1000;
  // A PIN token authorises nothing once it is older than this (0: it lasts until something else
  // ends it), as keys that end their tokens after a while do.
  std::uint32_t tokenLifetimeMs = 0;
  // A PIN token is used up after authorising this many requests (0: no limit).
  int tokenUses = 0;
  // forcePINChange: getInfo says so and the PIN must be changed before a PIN token is granted.
  // Standard profiles only (ProfileTraits::pinUvPolicies).
  bool forcePinChange = false;
  // alwaysUv: getInfo announces it and makeCredential needs user verification. Standard
  // profiles only.
  bool alwaysUv = false;

  // A key of that profile with its own identity and template limits; the rest as above.
  static KeyConfig forProfile(Profile profile);
};

}  // namespace virtualkey

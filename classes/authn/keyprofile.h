// What a key offers this program, as data on two independent axes, one table of rows each:
// its fingerprints (KeyProfile: the supported model's own form, the standard command 0x09,
// another maker's prototype 0x40, or none) and its passkeys (PasskeyProfile: the standard
// command 0x0A, the prototype 0x41, or none). Each row names the getInfo option it is chosen by;
// a key's rows are chosen once, when it is discovered (AuthNGetInfo::CheckDevice), and travel
// with its device-list entry as its KeyCapabilities. The code that decides anything about a key
// asks its rows, not a constant; whether a key is the supported model is decided in one place
// (isSupportedModelIds and the AAGUID check at discovery) and read from its fingerprint row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

enum class KeyKind {
  kSupportedModel,       // the model this program was made for
  kStandardFingerprint,  // fingerprints through command 0x09 ("bioEnroll")
  kPreviewFingerprint,   // another model's prototype: the standard sub-commands behind 0x40
  kNoFingerprint,        // a FIDO key with no fingerprint management: PIN and reset only
};

// Where a key's fingerprint retry counter is read.
enum class RetriesSource {
  kFingerprintCommand,  // a sub-command of the fingerprint command (retriesSubCommand)
  kClientPin,           // clientPIN getUVRetries
};

struct KeyProfile {
  const char* name;
  KeyKind kind;
  // Recognised by (the supported model only): USB IDs and the AAGUID getInfo reports. Every
  // row names the getInfo option that must be reported (true or false) for its fingerprint
  // management; null for the row without one.
  std::uint16_t vendorId;
  std::uint16_t productId;
  std::array<std::uint8_t, 16> aaguid;
  const char* managementOption;
  // Among several attached keys the one with the lowest rank is handled first.
  int rank;
  // Spoken to with: the fingerprint command (0: none) and its sub-commands for the list and the
  // retries; whether the list needs a PIN token.
  std::uint8_t fingerprintCommand;
  std::uint8_t enumerateSubCommand;
  bool enumerateNeedsToken;
  RetriesSource retriesSource;
  std::uint8_t retriesSubCommand;
  // The clientPIN protocol the key asks for (getInfo's pinUvAuthProtocols and pinUvAuthToken)
  // rather than protocol one with the fixed request this program has always sent.
  bool pinProtocolFromKey;
  // What the key holds and answers. 0 fingerprints: no fixed limit, the key says when it is
  // full; 0 samples: the key's sensor info says.
  int maxFingerprints;
  int samplesPerFingerprint;
  // Sample status 1 to this: the sample was refused and the enrolment goes on; above it the
  // enrolment has failed.
  int lastRefusedSampleStatus;
  // The sample status that says no more fingerprints fit, which ends the enrolment (0: none).
  int databaseFullSampleStatus;
  // Whether an enrolment step's error status byte (1 to lastRefusedSampleStatus) stands for a
  // refused sample; where it does not, any status but 0 is an error.
  bool statusByteIsSample;
  // The longest template identifier the key's list carries, in bytes.
  std::size_t listedTemplateIdMax;
  // Whether every listed template carries a name (key 2); otherwise a nameless one is fine.
  bool listedNameRequired;
  // Whether the key takes names (setFriendlyName) and the longest one when its sensor info
  // says nothing.
  bool friendlyNames;
  std::size_t defaultFriendlyNameMax;
  // Whether a refused token (status 0x33) is reported apart from other failures.
  bool reportsTokenRefusal;
};

// What a sample status means to an enrolment under a row.
enum class SampleVerdict {
  kTaken,    // the sample counts
  kRefused,  // not taken; the enrolment goes on
  kFull,     // the key holds no more fingerprints; the enrolment has ended
  kFailed,   // the enrolment has failed
};
SampleVerdict sampleVerdict(const KeyProfile& profile, int sampleStatus);

// Every kind this program manages, the supported model first; a key that is not the supported
// model gets the first of the others whose option it reports (the last row needs none).
const std::vector<KeyProfile>& keyProfiles();

// The one model this program was made for.
const KeyProfile& supportedModelProfile();
// The row of a kind.
const KeyProfile& profileOfKind(KeyKind kind);
// Whether USB IDs are the supported model's.
bool isSupportedModelIds(std::uint16_t vendorId, std::uint16_t productId);

// How a key's passkeys (discoverable credentials) are managed.
enum class PasskeyKind {
  kStandard,  // authenticatorCredentialManagement 0x0A ("credMgmt")
  kPreview,   // the prototype command 0x41 of FIDO_2_1_PRE keys ("credentialMgmtPreview")
  kNone,      // no passkey management
};

struct PasskeyProfile {
  const char* name;
  PasskeyKind kind;
  // The getInfo option that must be reported true; null for the row without one.
  const char* managementOption;
  // The credential management command (0: none).
  std::uint8_t command;
  // The permission its PIN token is asked with (getPinUvAuthTokenUsingPinWithPermissions), or
  // 0 for a token from getPinToken.
  std::uint8_t tokenPermission;
  // Whether an account's user name and display name can be changed (updateUserInformation).
  bool updatesUserInformation;
};

// Every passkey management this program knows, in the order they are tried; the last needs no
// option.
const std::vector<PasskeyProfile>& passkeyProfiles();
const PasskeyProfile& passkeyProfileOfKind(PasskeyKind kind);

// A key's rows on both axes, chosen when it was discovered.
struct KeyCapabilities {
  const KeyProfile* fingerprints = &supportedModelProfile();
  const PasskeyProfile* passkeys = &passkeyProfileOfKind(PasskeyKind::kNone);

  bool supportedModel() const { return fingerprints->kind == KeyKind::kSupportedModel; }
  bool hasFingerprints() const { return fingerprints->fingerprintCommand != 0; }
  bool hasPasskeys() const { return passkeys->command != 0; }
  // The order in which attached keys are handled: the fingerprint row's rank, then keys with
  // passkeys before keys without.
  int rank() const { return fingerprints->rank * 2 + (hasPasskeys() ? 0 : 1); }
};

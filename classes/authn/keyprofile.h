// The kinds of key this program manages, one row each: how a key of the kind is recognised and
// how it is spoken to. A key's row is chosen once, when it is discovered, and travels with its
// device-list entry; the code that decides anything about a key asks the row, not a constant.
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

// Every kind this program manages, the preferred first.
const std::vector<KeyProfile>& keyProfiles();

// The one model this program was made for.
const KeyProfile& supportedModelProfile();
// The row of a kind.
const KeyProfile& profileOfKind(KeyKind kind);

// The supported model when a key has its USB IDs, else null.
const KeyProfile* profileForDevice(std::uint16_t vendorId, std::uint16_t productId);

// Whether a device of this vendor may be a key of a kind this program manages: any vendor, as
// keys of every make are looked at (discovery then keeps the FIDO collections).
bool mayBeManagedVendor(std::uint16_t vendorId);

// The kinds of key this program manages, one row each: how a key of the kind is recognised and
// how it is spoken to. A key's row is chosen once, when it is discovered, and travels with its
// device-list entry; the code that decides anything about a key asks the row, not a constant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

struct KeyProfile {
  const char* name;
  // Recognised by: USB IDs, the AAGUID getInfo reports, and the getInfo option that must be
  // reported (true or false) for its fingerprint management.
  std::uint16_t vendorId;
  std::uint16_t productId;
  std::array<std::uint8_t, 16> aaguid;
  const char* managementOption;
  // Spoken to with: the fingerprint command and its sub-commands for the list and the retries.
  std::uint8_t fingerprintCommand;
  std::uint8_t enumerateSubCommand;
  std::uint8_t retriesSubCommand;
  // What the key holds and answers.
  int maxFingerprints;
  int samplesPerFingerprint;
  // Sample status 1 to this: the sample was refused and the enrolment goes on; above it the
  // enrolment has failed.
  int lastRefusedSampleStatus;
  // The longest template identifier the key's list carries, in bytes.
  std::size_t listedTemplateIdMax;
};

// Every kind this program manages, the preferred first.
const std::vector<KeyProfile>& keyProfiles();

// The one model this program was made for.
const KeyProfile& supportedModelProfile();

// The kind of key with these USB IDs, or null.
const KeyProfile* profileForDevice(std::uint16_t vendorId, std::uint16_t productId);

// Whether a device of this vendor may be a key of a kind this program manages.
bool mayBeManagedVendor(std::uint16_t vendorId);

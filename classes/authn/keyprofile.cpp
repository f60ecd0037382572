/*
 * Holds the tables that describe how kinds of keys are spoken to, one for fingerprints and one for
 * passkeys, with lookups by kind and the reading of sample statuses under a row. Each table is
 * built on the first call and not changed afterwards, so pointers and references to its rows, such
 * as those in KeyCapabilities, stay valid while the program runs. Row order matters: the supported
 * model must stay first among the fingerprint rows and the row without management last among the
 * passkey rows, because the lookups fall back on those positions.
 */
#include "keyprofile.h"

#include "quorvex/buildconstants.h"
#include "templateinfo.h"

namespace {

constexpr std::uint8_t kFingerprintManagement = 0x09;
constexpr std::uint8_t kFingerprintManagementPreview = 0x40;
constexpr std::uint8_t kEnumerateEnrollments = 0x04;
// The two vendor sub-commands appear only in the supported model's row; the preview row uses the
// same command 0x40 with the standard sub-commands.
constexpr std::uint8_t kVendorEnumerateTemplates = 0xF0;
constexpr std::uint8_t kVendorGetRetries = 0xF2;
constexpr std::uint8_t kClientPinGetUvRetries = 0x07;
constexpr std::uint8_t kCredentialManagement = 0x0A;
constexpr std::uint8_t kCredentialManagementPreview = 0x41;
constexpr std::uint8_t kPermissionCredentialManagement = 0x04;

// Sample feedback of the standard keys: 0x01 to 0x0E, of which 0x0C says the key is full.
constexpr int kLastStandardSampleStatus = 0x0E;
// Lies inside the range up to kLastStandardSampleStatus, so sampleVerdict has to test for it
// before testing for a refusal.
constexpr int kStandardDatabaseFull = 0x0C;
constexpr std::size_t kStandardFriendlyNameMax = 64;

// The rows after the supported model's differ only in command, option and kind.
KeyProfile standardRow(const char* name, KeyKind kind, const char* option, std::uint8_t command, int rank) {
  return {
      .name = name,
      .kind = kind,
      .vendorId = 0,
      .productId = 0,
      .aaguid = {},
      .managementOption = option,
      .rank = rank,
      .fingerprintCommand = command,
      .enumerateSubCommand = kEnumerateEnrollments,
      .enumerateNeedsToken = true,
      .retriesSource = RetriesSource::kClientPin,
      .retriesSubCommand = kClientPinGetUvRetries,
      .pinProtocolFromKey = true,
      .maxFingerprints = 0,
      .samplesPerFingerprint = 0,
      .lastRefusedSampleStatus = kLastStandardSampleStatus,
      .databaseFullSampleStatus = kStandardDatabaseFull,
      .statusByteIsSample = false,
      .listedTemplateIdMax = TemplateInfo::kTemplateIdCapacity,
      .listedNameRequired = false,
      .friendlyNames = command != 0,
      .defaultFriendlyNameMax = kStandardFriendlyNameMax,
      .reportsTokenRefusal = true,
  };
}

}  // namespace

// The same status can mean different things under different rows. Under a standard row 5 is
// refused, 12 is full and 15 has failed; under the supported model 9 is still refused but 12 has
// failed, since its limit is 9 and it has no status for a full key. Negative values count as
// failed.
SampleVerdict sampleVerdict(const KeyProfile& profile, int sampleStatus) {
  if (sampleStatus == 0) return SampleVerdict::kTaken;
  if (profile.databaseFullSampleStatus != 0 && sampleStatus == profile.databaseFullSampleStatus) {
    return SampleVerdict::kFull;
  }
  if (sampleStatus > 0 && sampleStatus <= profile.lastRefusedSampleStatus) return SampleVerdict::kRefused;
  return SampleVerdict::kFailed;
}

// The supported model and the preview row name the same option, so that option alone cannot tell
// them apart. Both the standard and the preview row have rank 1, which KeyCapabilities::rank turns
// into 2 with passkeys and 3 without.
const std::vector<KeyProfile>& keyProfiles() {
  static const std::vector<KeyProfile> profiles = {
      {
          .name = "supported model",
          .kind = KeyKind::kSupportedModel,
          .vendorId = buildconstants::kVendorId,
          .productId = buildconstants::kProductId,
          .aaguid = buildconstants::kAaguid,
          .managementOption = "userVerificationMgmtPreview",
          .rank = 0,
          .fingerprintCommand = kFingerprintManagementPreview,
          .enumerateSubCommand = kVendorEnumerateTemplates,
          .enumerateNeedsToken = false,
          .retriesSource = RetriesSource::kFingerprintCommand,
          .retriesSubCommand = kVendorGetRetries,
          .pinProtocolFromKey = false,
          .maxFingerprints = 3,
          .samplesPerFingerprint = 5,
          .lastRefusedSampleStatus = 9,
          .databaseFullSampleStatus = 0,
          .statusByteIsSample = true,
          .listedTemplateIdMax = 2,
          .listedNameRequired = true,
          .friendlyNames = false,
          .defaultFriendlyNameMax = 0,
          .reportsTokenRefusal = false,
      },
      standardRow("standard fingerprint key", KeyKind::kStandardFingerprint, "bioEnroll", kFingerprintManagement, 1),
      standardRow("fingerprint key of another model (preview command)", KeyKind::kPreviewFingerprint,
                  "userVerificationMgmtPreview", kFingerprintManagementPreview, 1),
      standardRow("FIDO key without fingerprint management", KeyKind::kNoFingerprint, nullptr, 0, 2),
  };
  return profiles;
}

const KeyProfile& supportedModelProfile() { return keyProfiles().front(); }

// Each kind in KeyKind has a row today. One added without a row would get the supported model's,
// vendor sub-commands included, so enum and table must grow together.
const KeyProfile& profileOfKind(KeyKind kind) {
  for (const KeyProfile& profile : keyProfiles()) {
    if (profile.kind == kind) return profile;
  }
  return supportedModelProfile();
}

// Both IDs must match; the AAGUID in the row is not compared here.
bool isSupportedModelIds(std::uint16_t vendorId, std::uint16_t productId) {
  const KeyProfile& supported = supportedModelProfile();
  return supported.vendorId == vendorId && supported.productId == productId;
}

// The standard row stands ahead of the prototype, so in table order a key that reports both
// options meets the standard command first.
const std::vector<PasskeyProfile>& passkeyProfiles() {
  static const std::vector<PasskeyProfile> profiles = {
      {
          .name = "standard passkey management",
          .kind = PasskeyKind::kStandard,
          .managementOption = "credMgmt",
          .command = kCredentialManagement,
          .tokenPermission = kPermissionCredentialManagement,
          .updatesUserInformation = true,
      },
      {
          .name = "prototype passkey management",
          .kind = PasskeyKind::kPreview,
          .managementOption = "credentialMgmtPreview",
          .command = kCredentialManagementPreview,
          .tokenPermission = 0,
          .updatesUserInformation = false,
      },
      {
          .name = "no passkey management",
          .kind = PasskeyKind::kNone,
          .managementOption = nullptr,
          .command = 0,
          .tokenPermission = 0,
          .updatesUserInformation = false,
      },
  };
  return profiles;
}

// Unlike profileOfKind, the fallback here is the row with command 0, so a kind without a row
// counts as having no passkey management.
const PasskeyProfile& passkeyProfileOfKind(PasskeyKind kind) {
  for (const PasskeyProfile& profile : passkeyProfiles()) {
    if (profile.kind == kind) return profile;
  }
  return passkeyProfiles().back();
}

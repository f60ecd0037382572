#include "keyprofile.h"

#include "quorvex/buildconstants.h"

namespace {

constexpr std::uint8_t kFingerprintManagementPreview = 0x40;
constexpr std::uint8_t kVendorEnumerateTemplates = 0xF0;
constexpr std::uint8_t kVendorGetRetries = 0xF2;

}  // namespace

const std::vector<KeyProfile>& keyProfiles() {
  static const std::vector<KeyProfile> profiles = {
      {
          .name = "supported model",
          .vendorId = buildconstants::kVendorId,
          .productId = buildconstants::kProductId,
          .aaguid = buildconstants::kAaguid,
          .managementOption = "userVerificationMgmtPreview",
          .fingerprintCommand = kFingerprintManagementPreview,
          .enumerateSubCommand = kVendorEnumerateTemplates,
          .retriesSubCommand = kVendorGetRetries,
          .maxFingerprints = 3,
          .samplesPerFingerprint = 5,
          .lastRefusedSampleStatus = 9,
          .listedTemplateIdMax = 2,
      },
  };
  return profiles;
}

const KeyProfile& supportedModelProfile() { return keyProfiles().front(); }

const KeyProfile* profileForDevice(std::uint16_t vendorId, std::uint16_t productId) {
  for (const KeyProfile& profile : keyProfiles()) {
    if (profile.vendorId == vendorId && profile.productId == productId) return &profile;
  }
  return nullptr;
}

bool mayBeManagedVendor(std::uint16_t vendorId) {
  for (const KeyProfile& profile : keyProfiles()) {
    if (profile.vendorId == vendorId) return true;
  }
  return false;
}

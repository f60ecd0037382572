// The kinds of key the virtual key can be, side by side.
#include "authenticator.h"

namespace virtualkey {

namespace {

// One row for each kind of key. The first row is also the fallback of ProfileTraits::of, so its
// place matters. A credentialCommand of 0 with a null credentialOption marks a kind without
// passkey management, and the overload that takes a KeyConfig tests for that 0.
const ProfileTraits kProfiles[] = {
    {.profile = Profile::Prototype,
     .name = "prototype",
     .bioCommand = 0x40,
     .bioOption = "userVerificationMgmtPreview",
     .bioOptionShowsEnrolment = false,
     .pinProtocols = {1},
     .permissionTokens = false,
     .detailedInfo = false,
     .vendorSubcommands = true,
     .namelessWithoutName = false,
     .fullDatabaseSampleEndsEnrollment = false,
     .sensorInfoTellsNameLimit = false,
     .templateIdLength = 2,
     .maxTemplateFriendlyName = 64,
     .nameTooLongStatus = status::kInvalidParameter,
     .unknownTemplateStatus = status::kInvalidParameter,
     .credentialCommand = 0,
     .credentialOption = nullptr,
     .updatesUserInformation = false,
     .pinUvPolicies = false},
    {.profile = Profile::Standard,
     .name = "standard",
     .bioCommand = 0x09,
     .bioOption = "bioEnroll",
     .bioOptionShowsEnrolment = true,
     .pinProtocols = {2, 1},
     .permissionTokens = true,
     .detailedInfo = true,
     .vendorSubcommands = false,
     .namelessWithoutName = true,
     .fullDatabaseSampleEndsEnrollment = true,
     .sensorInfoTellsNameLimit = true,
     .templateIdLength = 16,
     .maxTemplateFriendlyName = 32,
     .nameTooLongStatus = status::kInvalidLength,
     .unknownTemplateStatus = status::kInvalidOption,
     .credentialCommand = 0x0A,
     .credentialOption = "credMgmt",
     .updatesUserInformation = true,
     .pinUvPolicies = true},
    // The standard key behind the preview command bytes and options.
    {.profile = Profile::StandardPreview,
     .name = "standard-preview",
     .bioCommand = 0x40,
     .bioOption = "userVerificationMgmtPreview",
     .bioOptionShowsEnrolment = false,
     .pinProtocols = {2, 1},
     .permissionTokens = true,
     .detailedInfo = true,
     .vendorSubcommands = false,
     .namelessWithoutName = true,
     .fullDatabaseSampleEndsEnrollment = true,
     .sensorInfoTellsNameLimit = true,
     .templateIdLength = 16,
     .maxTemplateFriendlyName = 32,
     .nameTooLongStatus = status::kInvalidLength,
     .unknownTemplateStatus = status::kInvalidOption,
     .credentialCommand = 0x41,
     .credentialOption = "credentialMgmtPreview",
     .updatesUserInformation = false,
     .pinUvPolicies = true},
};

}  // namespace

// Returns a reference into the static table, so it stays valid for the whole run. It shows the
// kind as tabled, without what a KeyConfig may add to it.
const ProfileTraits& ProfileTraits::of(Profile profile) {
  for (const auto& traits : kProfiles)
    if (traits.profile == profile) return traits;
  // A value without a row is treated as the prototype rather than reported; named is the lookup
  // that can fail.
  return kProfiles[0];
}

// Returns a copy, since the configuration may change it and the table is shared. With
// passkeyPreview the prototype gets command 0x41 and "credentialMgmtPreview". The other kinds have
// a command of their own, so the flag changes nothing for them.
ProfileTraits ProfileTraits::of(const KeyConfig& config) {
  ProfileTraits traits = of(config.profile);
  if (config.passkeyPreview && traits.credentialCommand == 0) {
    // The prototype's passkeys come through the command of its time, as on the preview profile.
    const ProfileTraits& preview = of(Profile::StandardPreview);
    // The three fields are taken from one row together, so that the command byte, the announced
    // option and the update ability match each other.
    traits.credentialCommand = preview.credentialCommand;
    traits.credentialOption = preview.credentialOption;
    traits.updatesUserInformation = preview.updatesUserInformation;
  }
  return traits;
}

// The match is exact, including case: "standard-preview" gives StandardPreview, while "Standard"
// gives no value, so the caller can tell a mistyped name from a real one.
std::optional<Profile> ProfileTraits::named(const std::string& name) {
  for (const auto& traits : kProfiles)
    if (name == traits.name) return traits.profile;
  return std::nullopt;
}

// The two software kinds share vendor, version and product name. They differ in product ID, AAGUID
// and version list, so a client can tell them apart.
Identity Identity::forProfile(Profile profile) {
  if (profile == Profile::Prototype) return supportedModel();
  // A software key of no vendor: the open vendor ID 0x1209 with product IDs kept for tests,
  // and AAGUIDs of its own.
  Identity identity;
  identity.vendorId = 0x1209;
  identity.deviceVersion = {2, 1, 0};
  identity.productName = "Virtual FIDO2 Fingerprint Key";
  // Whatever is neither Prototype nor Standard takes the preview identity, so a new kind of key
  // needs a branch of its own here.
  if (profile == Profile::Standard) {
    identity.productId = 0x0001;
    identity.aaguid = {0x3f, 0xdc, 0x66, 0xe1, 0x0c, 0xec, 0x40, 0x02, 0x8e, 0x4c, 0x62, 0x5b, 0x85, 0xa2, 0x64, 0x1b};
    identity.versions = {"FIDO_2_0", "FIDO_2_1"};
  } else {
    // A key that still offers the preview command announces the preview version too.
    identity.productId = 0x0002;
    identity.aaguid = {0xf7, 0x3e, 0xef, 0xbe, 0xe7, 0x33, 0x4d, 0x88, 0x9e, 0x45, 0xc8, 0x91, 0x56, 0xa5, 0xb5, 0x5c};
    identity.versions = {"FIDO_2_0", "FIDO_2_1_PRE", "FIDO_2_1"};
  }
  return identity;
}

// The profile and the identity are set together, so that the ID bytes a client sees belong to the
// behaviour looked up later by config.profile.
KeyConfig KeyConfig::forProfile(Profile profile) {
  KeyConfig config;
  config.profile = profile;
  config.identity = Identity::forProfile(profile);
  // The prototype keeps the default capacity and sample count of KeyConfig; the other kinds hold
  // 10 templates and take 4 samples for each enrolment.
  if (profile != Profile::Prototype) {
    config.templateCapacity = 10;
    config.samplesPerEnrollment = 4;
  }
  return config;
}

}  // namespace virtualkey

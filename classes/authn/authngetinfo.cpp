/*
 * Asks the key to describe itself with one command, decodes the CBOR answer into members, and
 * picks the profile rows that fit what the key reports. CheckDevice drives the whole path: Getinfo
 * sends the command, parseCBORResponse hands the decoded map to one parser per field, and the
 * selection functions then read the members those parsers filled. GetOptionStatus, reportedOption,
 * preferredPinProtocol and factsFromInfo read the same members, so they describe the key only
 * after a successful Getinfo. Six fields are required and fail the reading when absent or of the
 * wrong type; the later ones are optional and fall back to "not reported".
 */
#include "authngetinfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "authnlog.h"

static constexpr char kLogModule[] = "classes/authn/authngetinfo";

namespace {

constexpr std::uint8_t kCommandGetInfo = 0x04;

// Integer keys of the answer's top-level map. Those from 1 to 6 must be present or parsing fails;
// 0x0C and 0x0E may be missing.
constexpr int kKeyVersions = 1;
constexpr int kKeyExtensions = 2;
constexpr int kKeyAaguid = 3;
constexpr int kKeyOptions = 4;
constexpr int kKeyMaxMsgSize = 5;
constexpr int kKeyPinProtocols = 6;
constexpr int kKeyForcePinChange = 0x0C;
constexpr int kKeyFirmwareVersion = 0x0E;

// An option's name in the answer and the value it takes when the key's map leaves it out.
struct OptionDefinition {
  const char* name;
  int defaultValue;
};

// Rows are indexed by AuthNGetInfo::Option: parseCBOROptions stores row i in optionValues_[i] and
// reportedOption casts a row number back to Option, so the order here must match that enum. The
// defaults matter: a key silent about "up" reads as true, while one silent about "clientPin" reads
// as not reported and is refused by CheckDevice.
constexpr OptionDefinition kOptionTable[AuthNGetInfo::kOptionCount] = {
    {"plat", AuthNGetInfo::kOptionFalse},
    {"rk", AuthNGetInfo::kOptionFalse},
    {"clientPin", AuthNGetInfo::kOptionNotReported},
    {"up", AuthNGetInfo::kOptionTrue},
    {"uv", AuthNGetInfo::kOptionNotReported},
    {"userVerificationMgmtPreview", AuthNGetInfo::kOptionNotReported},
};

// Text and byte strings are accepted alike wherever a string is expected: list entries, option
// names and the AAGUID.
bool isString(const cn_cbor* item) { return item->type == CN_CBOR_TEXT || item->type == CN_CBOR_BYTES; }

// Only definite strings carry their bytes in one piece; a negative length is no string at all.
bool stringLength(const cn_cbor* item, std::size_t* length) {
  if (!isString(item) || item->length < 0) return false;
  *length = static_cast<std::size_t>(item->length);
  return true;
}

// The length must come from a successful stringLength on the same item. Passing it explicitly
// avoids relying on a terminator and keeps any zero bytes inside the string.
std::string stringOf(const cn_cbor* item, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(item->v.bytes), length);
}

// Lengths are compared before the bytes, so memcmp stays within both strings and a prefix doesn't
// match: "rk" differs from "rkx".
bool stringEquals(const cn_cbor* item, const char* text) {
  std::size_t length = 0;
  return stringLength(item, &length) && length == std::strlen(text) && std::memcmp(item->v.bytes, text, length) == 0;
}

// The option map's value for name: the first pair whose key is a string equal to it.
const cn_cbor* optionValue(const cn_cbor* options, const char* name) {
  // A map's keys and values are alternating siblings in the decoded tree, hence the step of two. A
  // last key without a value ends the walk instead of being dereferenced.
  for (const cn_cbor* key = options->first_child; key != nullptr && key->next != nullptr; key = key->next->next) {
    if (stringEquals(key, name)) return key->next;
  }
  return nullptr;
}

}  // namespace

AuthNGetInfo::AuthNGetInfo(const CTAPCommand& device) : CTAPCommand(device) {}

AuthNGetInfo::~AuthNGetInfo() = default;

int AuthNGetInfo::Getinfo() {
  AUTHN_INFO("%s", "AuthNGetInfo::Getinfo");
  std::vector<std::uint8_t> answer;
  if (runCommand(AUTHN_CALLER, kCommandGetInfo, nullptr, {.statusLine = StatusLine::kBare}, answer) < 0) {
    return -1;
  }
  // The first byte is the status, so the CBOR starts at offset 1. An answer holding the status
  // alone gives a length of 0, which parseCBORResponse turns down.
  const int result = parseCBORResponse(answer.data() + 1, answer.size() - 1);
  if (result < 0) {
    AUTHN_FAIL("parseCBORResponse() returns %d", result);
    return -1;
  }
  return 0;
}

int AuthNGetInfo::GetOptionStatus(Option option) const {
  AUTHN_INFO("%s", "AuthNGetInfo::GetOptionStatus");
  // Guards the array index against values cast to Option from outside the enum's range.
  if (option < 0 || option >= kOptionCount) return kOptionNotReported;
  return optionValues_[option];
}

// Returns -1 when the key is refused, 1 when it is accepted and lists the "hmac-secret" extension,
// and 0 when it is accepted without it. Callers must therefore test for a negative result, not for
// non-zero.
int AuthNGetInfo::CheckDevice() {
  // Cleared before anything can fail, so a refused key never keeps the capabilities matched by an
  // earlier check.
  matchedCapabilities_.reset();
  const int result = Getinfo();
  if (result < 0) {
    AUTHN_INFO("getinfo returns %d", result);
    return -1;
  }
  // A key with the supported model's USB IDs (or an entry without IDs) passes the supported
  // model's checks, with their lines, as it always has; any other key gets the row of what it
  // reports.
  const bool idsUnknown = vendorId() == 0 && productId() == 0;
  const KeyProfile* profile = nullptr;
  if (isSupportedModelIds(vendorId(), productId()) || idsUnknown) {
    if (!reportsSupportedAaguid()) {
      AUTHN_FAIL("Invalid AAGUID");
      return -1;
    }
    profile = &supportedModelProfile();
  } else {
    profile = &otherKeyProfile();
  }
  const int clientPin = GetOptionStatus(kOptionClientPin);
  // False is accepted as well as true: the key then supports a PIN but has none set, which
  // factsFromInfo reports as hasPin false. Only an option that was not reported is refused.
  if (clientPin != kOptionFalse && clientPin != kOptionTrue) {
    authn::logRaw(stderr, "%s#%d :Client Pin Not Support\n", kLogModule, __LINE__);
    return -1;
  }
  // Reporting the management option is a condition for the supported model alone. Other keys may
  // land on a row without one and still be accepted.
  if (profile->kind == KeyKind::kSupportedModel && !reportsOption(profile->managementOption)) {
    authn::logRaw(stderr, "%s#%d :User Verification Mgmt Preview Not Support\n", kLogModule, __LINE__);
    return -1;
  }
  if (profile->kind != KeyKind::kSupportedModel) AUTHN_INFO("key kind: %s", profile->name);
  // Set only once every check has passed. It holds pointers to the table rows, not copies, so
  // those rows must outlive it.
  matchedCapabilities_ = KeyCapabilities{profile, &passkeyProfile()};
  const bool hmacSecret = std::find(extensions_.begin(), extensions_.end(), "hmac-secret") != extensions_.end();
  return hmacSecret ? 1 : 0;
}

// The first row after the supported model's whose option the key reports (true or false).
const KeyProfile& AuthNGetInfo::otherKeyProfile() const {
  const std::vector<KeyProfile>& rows = keyProfiles();
  // The search starts at the second row because the first is the supported model's. Row order is
  // priority: a key reporting the options of two rows gets the earlier one, and a row with no
  // option matches any key that reaches it.
  for (auto row = rows.begin() + 1; row != rows.end(); ++row) {
    if (row->managementOption == nullptr || reportsOption(row->managementOption)) return *row;
  }
  return rows.back();
}

// Stricter than otherKeyProfile: the option must be true, since a false one says the key knows the
// feature but doesn't offer it. A row without an option matches unconditionally, so it has to come
// after the specific ones.
const PasskeyProfile& AuthNGetInfo::passkeyProfile() const {
  for (const PasskeyProfile& row : passkeyProfiles()) {
    if (row.managementOption == nullptr || reportedOption(row.managementOption) == kOptionTrue) return row;
  }
  return passkeyProfiles().back();
}

bool AuthNGetInfo::reportsSupportedAaguid() const {
  const KeyProfile& supported = supportedModelProfile();
  return std::equal(aaguid_.begin(), aaguid_.end(), supported.aaguid.begin());
}

// Protocol 2 wins wherever it stands in the list: 1, 2 gives 2, while 1 alone, or an empty list,
// gives 1.
std::int64_t AuthNGetInfo::preferredPinProtocol() const {
  return std::find(pinProtocols_.begin(), pinProtocols_.end(), 2) != pinProtocols_.end() ? 2 : 1;
}

KeyFacts AuthNGetInfo::factsFromInfo() const {
  KeyFacts facts;
  facts.pinKnown = true;
  facts.hasPin = GetOptionStatus(kOptionClientPin) == kOptionTrue;
  facts.pinProtocol = preferredPinProtocol();
  // False and not reported both become false here, and likewise for alwaysUv below.
  facts.permissionTokens = pinUvAuthToken_ == kOptionTrue;
  facts.aaguid = aaguid_;
  facts.firmwareVersionKnown = hasFirmwareVersion_;
  facts.firmwareVersion = firmwareVersion_;
  facts.forcePinChange = forcePinChange_;
  facts.alwaysUv = reportedOption("alwaysUv") == kOptionTrue;
  return facts;
}

// The six options read at parse time keep their values (and defaults) there.
int AuthNGetInfo::reportedOption(const char* name) const {
  // The table comes first because only it carries defaults. For a key that omits "up" this returns
  // true, whereas booleanOptions_ has no entry and would give not reported. Names outside the
  // table, such as "alwaysUv", are found in booleanOptions_.
  for (int option = 0; option < kOptionCount; ++option) {
    if (std::strcmp(kOptionTable[option].name, name) == 0) return GetOptionStatus(static_cast<Option>(option));
  }
  const auto found = booleanOptions_.find(name);
  if (found == booleanOptions_.end()) return kOptionNotReported;
  return found->second ? kOptionTrue : kOptionFalse;
}

int AuthNGetInfo::parseCBORResponse(const std::uint8_t* cbor, std::size_t length) {
  if (cbor == nullptr || length == 0) {
    AUTHN_FAIL("cbor is NULL");
    return -1;
  }
  // This pointer owns the decoded tree, and the parsers borrow from it. Anything kept beyond this
  // function must be copied into members, as the parsers do with strings and numbers.
  const CnCborPtr answer = decodeAnswer(cbor, length, AUTHN_CALLER);
  if (answer == nullptr) return -1;
  int result = parseCBORVersions(answer.get());
  if (result < 0) {
    AUTHN_FAIL("parseCBORVersions() returns %d", result);
    return -1;
  }
  result = parseCBORExtensions(answer.get());
  if (result < 0) {
    AUTHN_FAIL("parseCBORExtensions() returns %d", result);
    return -1;
  }
  result = parseCBORAAGUID(answer.get());
  if (result < 0) {
    AUTHN_FAIL("parseCBORAAGUID() returns %d", result);
    return -1;
  }
  result = parseCBOROptions(answer.get());
  if (result < 0) {
    AUTHN_FAIL("parseCBOROptions() returns %d", result);
    return -1;
  }
  result = parseCBORMaxMsgSize(answer.get());
  if (result < 0) {
    AUTHN_FAIL("parseCBORMaxMsgSize() returns %d", result);
    return -1;
  }
  result = parseCBORPinProtocols(answer.get());
  if (result < 0) {
    AUTHN_FAIL("parseCBORPinProtocols() returns %d", result);
    return -1;
  }
  // Runs last and returns nothing, because its fields are optional: a missing or oddly typed one
  // leaves its default and doesn't fail the reading.
  parseCBORStandardFields(answer.get());
  return 0;
}

void AuthNGetInfo::parseCBORStandardFields(const cn_cbor* answer) {
  // Everything this function fills is reset first, so a value from a previous reading can't
  // survive an answer that omits it.
  bioEnroll_ = kOptionNotReported;
  pinUvAuthToken_ = kOptionNotReported;
  hasFirmwareVersion_ = false;
  firmwareVersion_ = 0;
  forcePinChange_ = false;
  booleanOptions_.clear();
  const cn_cbor* options = cn_cbor_mapget_int(answer, kKeyOptions);
  if (options != nullptr && options->type == CN_CBOR_MAP) {
    for (const cn_cbor* key = options->first_child; key != nullptr && key->next != nullptr; key = key->next->next) {
      std::size_t length = 0;
      const cn_cbor* value = key->next;
      // A pair with a non-string name or a non-boolean value is skipped, and the walk goes on to
      // the next pair.
      if (!stringLength(key, &length) || (value->type != CN_CBOR_TRUE && value->type != CN_CBOR_FALSE)) continue;
      // The first pair of a name counts, as optionValue reads it.
      booleanOptions_.emplace(stringOf(key, length), value->type == CN_CBOR_TRUE);
    }
    // Pairs each option name with the member that receives it, so one loop handles both.
    const struct {
      const char* name;
      int* value;
    } extra[] = {{"bioEnroll", &bioEnroll_}, {"pinUvAuthToken", &pinUvAuthToken_}};
    for (const auto& option : extra) {
      const cn_cbor* value = optionValue(options, option.name);
      if (value == nullptr) continue;
      if (value->type == CN_CBOR_TRUE || value->type == CN_CBOR_FALSE) {
        *option.value = value->type == CN_CBOR_TRUE ? kOptionTrue : kOptionFalse;
        authn::logRaw(stdout, "\t%s: %s\n", option.name, value->type == CN_CBOR_TRUE ? "true" : "false");
      } else {
        authn::logRaw(stderr, "\t%s: invalid type\n", option.name);
      }
    }
  }
  const cn_cbor* firmware = cn_cbor_mapget_int(answer, kKeyFirmwareVersion);
  if (firmware != nullptr && firmware->type == CN_CBOR_UINT) {
    // Kept apart from the number so that a reported version of 0 can be told from no version at
    // all.
    hasFirmwareVersion_ = true;
    firmwareVersion_ = firmware->v.uint;
    authn::logRaw(stdout, "firmwareVersion: 0x%llX\n", static_cast<unsigned long long>(firmwareVersion_));
  }
  const cn_cbor* forcePinChange = cn_cbor_mapget_int(answer, kKeyForcePinChange);
  // Only an explicit true counts; false, another type or absence all leave the flag false.
  if (forcePinChange != nullptr && forcePinChange->type == CN_CBOR_TRUE) {
    forcePinChange_ = true;
    authn::logRaw(stdout, "forcePINChange: true\n");
  }
}

int AuthNGetInfo::parseCBORVersions(const cn_cbor* answer) {
  return parseCBORStringList(answer, kKeyVersions, "versions", "versions:\n", versions_);
}

int AuthNGetInfo::parseCBORExtensions(const cn_cbor* answer) {
  return parseCBORStringList(answer, kKeyExtensions, "extensions", "extensions\n", extensions_);
}

// Shared by versions and extensions. The array must be present, but it may be empty, which adds
// nothing and succeeds. Entries are appended as they are read, so a bad entry returns -1 with the
// ones before it already in the list.
int AuthNGetInfo::parseCBORStringList(const cn_cbor* answer, int key, const char* name, const char* heading,
                                      std::vector<std::string>& list) {
  const cn_cbor* array = cn_cbor_mapget_int(answer, key);
  if (array == nullptr) {
    AUTHN_FAIL("cn_cbor_mapget_int() returns NULL");
    return -1;
  }
  if (array->type != CN_CBOR_ARRAY) {
    AUTHN_FAIL("%s isn't an array, type %d", name, array->type);
    return -1;
  }
  // Bounds how many entries the key can make this loop store and log.
  if (array->length > static_cast<std::int32_t>(kMaxArrayLength)) {
    AUTHN_FAIL("cborArrayLength is bigger than %d", static_cast<int>(kMaxArrayLength));
    return -1;
  }
  authn::logRaw(stdout, "%s", heading);
  for (std::int32_t index = 0; index < array->length; ++index) {
    const cn_cbor* element = cn_cbor_index(cn_cbor_mapget_int(answer, key), static_cast<std::uint32_t>(index));
    if (element == nullptr) {
      AUTHN_FAIL("cn_cbor_index() returns NULL");
      return -1;
    }
    std::size_t length = 0;
    if (!stringLength(element, &length)) {
      AUTHN_FAIL("%s[%d] isn't a string, type %d", name, index, element->type);
      return -1;
    }
    list.push_back(stringOf(element, length));
    authn::logRaw(stdout, "\t%s[%d]: %s\n", name, index, list.back().c_str());
  }
  return 0;
}

int AuthNGetInfo::parseCBORAAGUID(const cn_cbor* answer) {
  const cn_cbor* value = cn_cbor_mapget_int(answer, kKeyAaguid);
  if (value == nullptr) {
    AUTHN_FAIL("cn_cbor_mapget_int() returns NULL");
    return -1;
  }
  std::size_t length = 0;
  if (!stringLength(value, &length)) {
    AUTHN_FAIL("aaguid isn't a string, type %d", value->type);
    return -1;
  }
  // An identifier longer than the field is replaced by zeros rather than cut to fit, and the
  // reading goes on. The log line below still shows every byte received.
  if (length > kAaguidSize) {
    aaguid_.fill(0);
  } else if (length > 0) {
    std::memcpy(aaguid_.data(), value->v.bytes, length);
  }
  std::string listing = "aaguid: ";
  for (std::size_t index = 0; index < length; ++index) {
    // Room for two hex digits, a space and the terminator: 0x0A becomes "0A ".
    char byteText[4];
    std::snprintf(byteText, sizeof byteText, "%02X ", value->v.bytes[index]);
    listing += byteText;
  }
  authn::logRaw(stdout, "%s\n", listing.c_str());
  return 0;
}

int AuthNGetInfo::parseCBOROptions(const cn_cbor* answer) {
  // Defaults are set before the map is looked at, so only options the key states differ from the
  // table. For a map holding just rk: true, rk becomes true, up stays true and clientPin stays not
  // reported.
  for (int index = 0; index < kOptionCount; ++index) {
    optionValues_[index] = kOptionTable[index].defaultValue;
  }
  authn::logRaw(stdout, "options:\n");
  for (int index = 0; index < kOptionCount; ++index) {
    const char* name = kOptionTable[index].name;
    const cn_cbor* options = cn_cbor_mapget_int(answer, kKeyOptions);
    // The map itself is required, even though each option in it has a default.
    if (options == nullptr) {
      AUTHN_FAIL("cn_cbor_mapget_int() returns NULL");
      return -1;
    }
    if (options->type != CN_CBOR_MAP) {
      AUTHN_FAIL("options isn't a map, type %d", options->type);
      return -1;
    }
    const cn_cbor* value = optionValue(options, name);
    if (value == nullptr) {
      authn::logRaw(stdout, "\t%s is NULL\n", name);
    } else if (value->type == CN_CBOR_TRUE) {
      optionValues_[index] = kOptionTrue;
      authn::logRaw(stdout, "\t%s: true\n", name);
    } else if (value->type == CN_CBOR_FALSE) {
      optionValues_[index] = kOptionFalse;
      authn::logRaw(stdout, "\t%s: false\n", name);
    } else {
      // A listed option that isn't a boolean fails the whole reading, unlike the same case in
      // parseCBORStandardFields, which passes over it.
      authn::logRaw(stderr, "\t%s: invalid type\n", name);
      return -1;
    }
  }
  return 0;
}

int AuthNGetInfo::parseCBORMaxMsgSize(const cn_cbor* answer) {
  const cn_cbor* value = cn_cbor_mapget_int(answer, kKeyMaxMsgSize);
  if (value == nullptr) {
    AUTHN_FAIL("cn_cbor_mapget_int() returns NULL");
    return -1;
  }
  if (value->type != CN_CBOR_UINT) {
    AUTHN_FAIL("maxMsgSize isn't an unsigned integer, type %d", value->type);
    return -1;
  }
  maxMsgSize_ = static_cast<std::uint16_t>(value->v.uint);
  authn::logRaw(stdout, "maxMsgSize: %d\n", static_cast<int>(value->v.uint));
  return 0;
}

int AuthNGetInfo::parseCBORPinProtocols(const cn_cbor* answer) {
  const cn_cbor* array = cn_cbor_mapget_int(answer, kKeyPinProtocols);
  if (array == nullptr) {
    AUTHN_FAIL("cn_cbor_mapget_int() returns NULL");
    return -1;
  }
  authn::logRaw(stdout, "pinProtocols:\n");
  if (array->type != CN_CBOR_ARRAY) {
    AUTHN_FAIL("pinProtocols isn't an array, type %d", array->type);
    return -1;
  }
  if (array->length > static_cast<std::int32_t>(kMaxArrayLength)) {
    AUTHN_FAIL("cborArrayLength is bigger than %d", static_cast<int>(kMaxArrayLength));
    return -1;
  }
  for (std::int32_t index = 0; index < array->length; ++index) {
    const cn_cbor* element = cn_cbor_index(array, static_cast<std::uint32_t>(index));
    if (element == nullptr) {
      AUTHN_FAIL("cn_cbor_mapget_int() returns NULL");
      return -1;
    }
    std::int32_t protocol = 0;
    // The decoder gives non-negative and negative integers different types and union members, so
    // each is read through its own. Negative or unfamiliar numbers are kept in the list;
    // preferredPinProtocol looks only for 2.
    if (element->type == CN_CBOR_UINT) {
      protocol = static_cast<std::int32_t>(element->v.uint);
    } else if (element->type == CN_CBOR_INT) {
      protocol = element->v.sint;
    } else {
      AUTHN_FAIL("pinProtocols[%d] isn't an integer, type %d", index, element->type);
      return -1;
    }
    pinProtocols_.push_back(protocol);
    authn::logRaw(stdout, "\tpinProtocols[%d]: %d\n", index, protocol);
  }
  return 0;
}

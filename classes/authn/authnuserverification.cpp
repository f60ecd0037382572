/*
 * Manages the fingerprints stored on a key: sensor query, enrolment, naming, removal, listing and
 * retry count. Requests without a token go through runRequest and a member builder, those with one
 * through runSigned, which takes the token from the client-PIN base. An answer is a status byte
 * with an optional CBOR map behind it; parseBody hands the map to the matching parser, which
 * stores the values in members. BeginEnroll has to come before CaptureSamples, because the
 * identifier it stores goes into each later capture. Differences between keys are read from
 * profile(), and sensor data once learnt is kept in facts().
 */
#include "authnuserverification.h"

#include <algorithm>
#include <cstring>

#include "authnlog.h"
#include "requestmap.h"

using requestmap::putBytes;
using requestmap::putInt;
using requestmap::putItem;

static constexpr char kLogModule[] = "classes/authn/authnuserverification";

namespace {

// The simple value CBOR assigns to true.
constexpr std::int32_t kSimpleTrue = 21;

constexpr std::uint8_t kSubCommandBeginEnroll = 0x01;
constexpr std::uint8_t kSubCommandCaptureSamples = 0x02;
constexpr std::uint8_t kSubCommandCancelEnrollment = 0x03;
constexpr std::uint8_t kSubCommandSetFriendlyName = 0x05;
constexpr std::uint8_t kSubCommandRemoveTemplate = 0x06;
constexpr std::uint8_t kSubCommandGetSensorInfo = 0x07;

// Request map keys.
constexpr std::int64_t kKeyModality = 0x01;
constexpr std::int64_t kKeySubCommand = 0x02;
constexpr std::int64_t kKeySubCommandParams = 0x03;
constexpr std::int64_t kKeyPinProtocol = 0x04;
constexpr std::int64_t kKeyPinAuth = 0x05;
constexpr std::int64_t kKeyGetModality = 0x06;
// Where a signed request puts its sub-command, params, protocol and pinAuth; the modality comes
// first.
constexpr AuthNClientPin::SignedLayout kFingerprintLayout = {kKeySubCommand, kKeySubCommandParams, kKeyPinProtocol,
                                                             kKeyPinAuth};
// subCommandParams keys.
constexpr std::int64_t kParamTemplateId = 0x01;
constexpr std::int64_t kParamFriendlyName = 0x02;
constexpr std::int64_t kParamTimeout = 0x03;

// Answer map keys.
constexpr std::int32_t kAnswerModality = 0x01;
constexpr std::int32_t kAnswerFingerprintKind = 0x02;
constexpr std::int32_t kAnswerMaxCaptureSamples = 0x03;
constexpr std::int32_t kAnswerTemplateId = 0x04;
constexpr std::int32_t kAnswerLastSampleStatus = 0x05;
constexpr std::int32_t kAnswerRemainingSamples = 0x06;
constexpr std::int32_t kAnswerTemplateInfos = 0x07;
constexpr std::int32_t kAnswerMaxFriendlyName = 0x08;
constexpr std::int32_t kAnswerRetries = 0xF2;
// Keys inside one listed template.
constexpr std::int32_t kTemplateInfoId = 0x01;
constexpr std::int32_t kTemplateInfoName = 0x02;

constexpr int kStatusSuccess = 0x00;
// Counts as an answer, not as a refusal: takeEnrollmentQueryAnswer empties the list on it and
// reports no error.
constexpr int kStatusNoEnrollments = 0x2C;
constexpr int kStatusPinAuthInvalid = 0x33;
constexpr int kStatusDatabaseFull = 0x17;

// 1 with the value when key holds an unsigned integer, 0 when key is absent, -1 otherwise.
int findUnsigned(const cn_cbor* map, std::int32_t key, const char* name, std::uint32_t* value) {
  const cn_cbor* item = cn_cbor_mapget_int(map, key);
  if (item == nullptr) return 0;
  if (item->type != CN_CBOR_UINT) {
    AUTHN_FAIL("%s isn't an unsigned integer, type %d", name, item->type);
    return -1;
  }
  *value = item->v.uint;
  return 1;
}

// Makes absence a failure too. Both 0 (absent, logged here) and -1 (wrong type, logged by
// findUnsigned) come out as -1, and value is then left unwritten.
int requireUnsigned(const cn_cbor* map, std::int32_t key, const char* name, std::uint32_t* value) {
  const int found = findUnsigned(map, key, name, value);
  if (found == 0) AUTHN_FAIL("cn_cbor_mapget_int() returns NULL");
  return found == 1 ? 0 : -1;
}

}  // namespace

// The base is copy-constructed from the PIN session, as the signed requests take their token from
// sessionToken().
AuthNUserVerification::AuthNUserVerification(const AuthNClientPin& pinSession) : AuthNClientPin(pinSession) {}

AuthNUserVerification::~AuthNUserVerification() = default;

// ---- GetModality: {0x06: true} -> {0x01: modality}

int AuthNUserVerification::GetModality() {
  std::vector<std::uint8_t> answer;
  if (runRequest("AuthNUserVerification::GetModality", NewChannel::kWhenNone,
                 &AuthNUserVerification::createCBORGetModality, "createCBORGetModality", answer) < 0) {
    return -1;
  }
  // An answer of the status byte alone gives 0 here without touching modality_, so it is the test
  // of modality_ in CheckFingerprintSupport that decides.
  return parseBody(&AuthNUserVerification::parseCBORGetModality, "parseCBORGetModality", answer);
}

int AuthNUserVerification::createCBORGetModality(std::uint8_t* request) {
  const CnCborPtr map = requestmap::createMap(AUTHN_CALLER);
  if (map == nullptr) return -1;
  CnCborPtr getModality(cn_cbor_simple_create(kSimpleTrue));
  if (getModality == nullptr) {
    AUTHN_FAIL("cn_cbor_simple_create() returns NULL");
    return -1;
  }
  // The node is handed over with the move and must not be used here afterwards.
  if (!putItem(map.get(), kKeyGetModality, std::move(getModality), AUTHN_CALLER)) return -1;
  return requestmap::encode(map.get(), request, AUTHN_CALLER);
}

int AuthNUserVerification::parseCBORGetModality(const std::uint8_t* cbor, std::size_t length) {
  // Items looked up in the decoded answer are valid only while it lives, so the parsers copy out
  // what they keep.
  const CnCborPtr answer = decodeAnswer(cbor, length, AUTHN_CALLER);
  if (answer == nullptr) return -1;
  std::uint32_t value = 0;
  if (requireUnsigned(answer.get(), kAnswerModality, "modality", &value) < 0) return -1;
  modality_ = static_cast<std::uint8_t>(value);
  AUTHN_INFO("modality: %d", modality_);
  return 0;
}

// ---- GetFingerprintSensorInfo: {0x01: 1, 0x02: 0x07} -> {0x02: kind, 0x03: samples}

int AuthNUserVerification::GetFingerprintSensorInfo() {
  std::vector<std::uint8_t> answer;
  if (runRequest("AuthNUserVerification::GetFingerprintSensorInfo", NewChannel::kWhenNone,
                 &AuthNUserVerification::createCBORGetFingerprintSensorInfo, "createCBORGetFingerprintSensorInfo",
                 answer) < 0) {
    return -1;
  }
  return parseBody(&AuthNUserVerification::parseCBORGetFingerprintSensorInfo, "parseCBORGetFingerprintSensorInfo",
                   answer);
}

int AuthNUserVerification::createCBORGetFingerprintSensorInfo(std::uint8_t* request) {
  return createCBORUnauthenticated(kSubCommandGetSensorInfo, request);
}

// The kind and the sample count are both required. Each is stored as soon as it is read, so an
// answer that lacks the second returns -1 with fingerPrintKind_ already replaced.
int AuthNUserVerification::parseCBORGetFingerprintSensorInfo(const std::uint8_t* cbor, std::size_t length) {
  const CnCborPtr answer = decodeAnswer(cbor, length, AUTHN_CALLER);
  if (answer == nullptr) return -1;
  std::uint32_t value = 0;
  if (requireUnsigned(answer.get(), kAnswerFingerprintKind, "fingerPrintKind", &value) < 0) {
    return -1;
  }
  fingerPrintKind_ = static_cast<std::int32_t>(value);
  AUTHN_INFO("fingerPrintKind: %d", fingerPrintKind_);
  if (requireUnsigned(answer.get(), kAnswerMaxCaptureSamples, "maxCaptureSamplesRequiredForEnroll", &value) < 0) {
    return -1;
  }
  maxCaptureSamplesRequiredForEnroll_ = static_cast<std::int32_t>(value);
  AUTHN_INFO("maxCaptureSamplesRequiredForEnroll: %d", maxCaptureSamplesRequiredForEnroll_);
  // Only keys that take names say how long one may be; a value of the wrong type is not taken.
  const cn_cbor* nameLimit = cn_cbor_mapget_int(answer.get(), kAnswerMaxFriendlyName);
  // The upper bound keeps the cast from turning a huge limit into a negative number. When the
  // value is skipped, maxFriendlyName_ stays as it was, and friendlyNameLimit uses the profile's
  // default if that is 0.
  if (nameLimit != nullptr && nameLimit->type == CN_CBOR_UINT && nameLimit->v.uint <= INT32_MAX) {
    maxFriendlyName_ = static_cast<std::int32_t>(nameLimit->v.uint);
    AUTHN_INFO("maxTemplateFriendlyName: %d", maxFriendlyName_);
  }
  return 0;
}

// Judges the sensor from facts() when it is known and asks the key only otherwise. The result is
// the size of the listing held in templates_, so it is 0 until EnumerateTemplate has filled it,
// whatever the key stores.
int AuthNUserVerification::CheckFingerprintSupport() {
  // Copied on every call, because ResetEnrollState zeroes the modality, the kind and the sample
  // count while the facts stay.
  if (facts().sensorKnown) {
    modality_ = facts().modality;
    fingerPrintKind_ = facts().fingerprintKind;
    maxCaptureSamplesRequiredForEnroll_ = facts().maxCaptureSamples;
    maxFriendlyName_ = facts().maxFriendlyNameBytes;
  } else if (querySensor() < 0) {
    return -1;
  }
  if (modality_ != kModalityFingerprint) {
    AUTHN_FAIL("modality isn't fingerprint, %d", modality_);
    return -1;
  }
  if (fingerPrintKind_ != kFingerprintKindTouch) {
    AUTHN_FAIL("fingerPrintKind isn't touch, %d", fingerPrintKind_);
    return -1;
  }
  return static_cast<int>(templates_.size());
}

// Sends the two sensor queries in turn and records the result only when both succeeded, so
// sensorKnown is not set on half the data.
int AuthNUserVerification::querySensor() {
  int result = GetModality();
  if (result < 0) {
    AUTHN_FAIL("GetModality() returns %d", result);
    return -1;
  }
  result = GetFingerprintSensorInfo();
  if (result < 0) {
    AUTHN_FAIL("GetFingerprintSensorInfo() returns %d", result);
    return -1;
  }
  // Starts from the present facts, so that those learnt elsewhere, such as the product name,
  // survive setFacts.
  KeyFacts learnt = facts();
  learnt.sensorKnown = true;
  learnt.modality = modality_;
  learnt.fingerprintKind = fingerPrintKind_;
  learnt.maxCaptureSamples = maxCaptureSamplesRequiredForEnroll_;
  learnt.maxFriendlyNameBytes = maxFriendlyName_;
  setFacts(learnt);
  return 0;
}

// ---- BeginEnroll and CaptureSamples: one signed step each.
//   BeginEnroll:    subCommand 0x01, params {0x03: timeout} -> templateId and sample progress
//   CaptureSamples: subCommand 0x02, params {0x01: templateId, 0x03: timeout} -> sample progress

int AuthNUserVerification::BeginEnroll() {
  // The true marks a beginning: the params carry no template identifier, and the answer has to
  // name one.
  return runEnrolmentStep({"AuthNUserVerification::BeginEnroll", kSubCommandBeginEnroll, true, "createCBORBeginEnroll",
                           &AuthNUserVerification::parseCBORBeginEnroll, "parseCBORBeginEnroll"});
}

// Sends the identifier BeginEnroll stored. With none stored, putTemplateId fails while the params
// are built and nothing goes to the key.
int AuthNUserVerification::CaptureSamples() {
  return runEnrolmentStep({"AuthNUserVerification::CaptureSamples", kSubCommandCaptureSamples, false,
                           "createCBORCaptureSamples", &AuthNUserVerification::parseCBORCaptureSamples,
                           "parseCBORCaptureSamples"});
}

// Fails when the beginning's answer names no template: without one the key has begun nothing
// that later samples could add to.
int AuthNUserVerification::runEnrolmentStep(const EnrolmentStep& step) {
  std::vector<std::uint8_t> answer;
  const int status = runSigned(
      step.operation, NewChannel::kWhenNone, step.subCommand,
      [this, &step] { return createCBOREnrolmentParams(!step.begins); }, step.builderName, answer);
  // authenticatedResult also turns a negative status into -1, so this one return serves the failed
  // exchange, the refusal and the refused token.
  if (status < 0 || enrolmentStepFailed(status)) return authenticatedResult(status);
  // Matters for keys whose status byte is the sample result: values up to the profile's limit are
  // sample outcomes, those above it are errors. For the other keys status is 0 here, as
  // enrolmentStepFailed has turned the rest away.
  if (status > profile().lastRefusedSampleStatus) return -1;
  if (step.begins) {
    // The identifier of an earlier enrolment on this object must not pass for the new one's.
    templateId_.fill(0);
    templateIdLength_ = 0;
  }
  // Has to follow the clearing above, because the parser stores the new identifier; the other
  // order would wipe it.
  if (takeSampleAnswer(status, step.parse, step.parserName, answer) < 0) return -1;
  if (step.begins && templateIdLength_ <= 0) {
    AUTHN_FAIL("the answer names no templateId");
    // The same answer may have carried a sample count. It is withdrawn, as there is no enrolment
    // for it to describe.
    remainingSamplesAnswered_ = false;
    return -1;
  }
  return 0;
}

// The sample status of a status-only answer is the status byte; a body says it itself.
int AuthNUserVerification::takeSampleAnswer(int status, Parser parse, const char* parserName,
                                            const std::vector<std::uint8_t>& answer) {
  // Serves as the default until the body says otherwise. With status 0x00 and the body {0x05: 1,
  // 0x06: 3}, the parser replaces it by 1 and sets remainingSamples_ to 3; with no key 0x05 it
  // stays 0.
  lastEnrollSampleStatus_ = status;
  // Cleared before parsing, so a count left in remainingSamples_ by an earlier step is not taken
  // for this one's.
  remainingSamplesAnswered_ = false;
  if (answer.size() <= 1) return 0;
  if (parseBody(parse, parserName, answer) < 0) return -1;
  AUTHN_INFO("lastEnrollSampleStatus: 0x%02X", lastEnrollSampleStatus_);
  // Asked after the parse, which may have replaced the sample status.
  if (lastSampleVerdict() == SampleVerdict::kFull) keyFull_ = true;
  return 0;
}

// Records the status and decides whether it ends the step. Where the status byte is itself the
// sample result, nothing is refused here and runEnrolmentStep applies the profile's limit instead.
// On other keys a status above 0 is a refusal: 0x17 sets keyFull_, is logged and returns true, and
// authenticatedResult then makes it -1.
bool AuthNUserVerification::enrolmentStepFailed(int status) {
  // A negative value is a failed exchange and not a status, so the last one the key really sent is
  // kept.
  lastStatus_ = status < 0 ? lastStatus_ : status;
  if (profile().statusByteIsSample || status <= 0) return false;
  if (status == kStatusDatabaseFull) keyFull_ = true;
  AUTHN_FAIL("the key refused the enrolment step, status 0x%02X", status);
  return true;
}

// Maps a status to the caller's result: 0x00 gives 0, 0x33 gives kTokenRefused when the profile
// reports token refusals, and everything else gives -1, 0x33 on the remaining keys included. The
// separate value lets a caller tell a refused token from other failures.
int AuthNUserVerification::authenticatedResult(int status) const {
  if (status == kStatusSuccess) return 0;
  if (status == kStatusPinAuthInvalid && profile().reportsTokenRefusal) {
    AUTHN_FAIL("the key refused the token (0x33)");
    return kTokenRefused;
  }
  return -1;
}

// Builds the params of both enrolment steps. With a timeout of 5000, a beginning gets {0x03: 5000}
// and a capture {0x01: templateId, 0x03: 5000}; a timeout of 0 leaves key 0x03 out. An empty map
// is still a valid result, while null means failure and makes runSigned stop.
CnCborPtr AuthNUserVerification::createCBOREnrolmentParams(bool withTemplateId) {
  CnCborPtr params = requestmap::createMap(AUTHN_CALLER);
  if (params == nullptr || (withTemplateId && !putTemplateId(params.get(), kTemplateIdCapacity))) return nullptr;
  if (timeoutMilliseconds_ != 0 && !putInt(params.get(), kParamTimeout, timeoutMilliseconds_, AUTHN_CALLER)) {
    return nullptr;
  }
  return params;
}

int AuthNUserVerification::parseCBORBeginEnroll(const std::uint8_t* cbor, std::size_t length) {
  const CnCborPtr answer = decodeAnswer(cbor, length, AUTHN_CALLER);
  if (answer == nullptr) return -1;
  const cn_cbor* identifier = cn_cbor_mapget_int(answer.get(), kAnswerTemplateId);
  // A missing identifier is no error at this point; runEnrolmentStep insists on one after the
  // parse.
  if (identifier != nullptr) {
    if (identifier->type != CN_CBOR_BYTES) {
      AUTHN_FAIL("templateId isn't a byte string, type %d", identifier->type);
      return -1;
    }
    // Copies the bytes into templateId_ and enforces its capacity, so nothing refers to the answer
    // later.
    const int result = SetTemplateId(identifier->v.bytes, identifier->length);
    if (result < 0) {
      AUTHN_FAIL("SetTemplateId() returns %d", result);
      return -1;
    }
    authn::logRaw(stdout, "%s#%d : templateId: ", kLogModule, __LINE__);
    // dumpHexPlain writes nothing for length 0, not even a line break, so the line opened above is
    // then ended by hand.
    if (templateIdLength_ > 0) {
      authn::dumpHexPlain(templateId_.data(), static_cast<std::size_t>(templateIdLength_));
    } else {
      authn::logRaw(stdout, "\n");
    }
  }
  return parseSampleProgress(answer.get());
}

// 0x05 and 0x06, each only when present.
int AuthNUserVerification::parseSampleProgress(const cn_cbor* answer) {
  std::uint32_t value = 0;
  // Absent (0) keeps the status takeSampleAnswer has put in the member; a wrong type (-1) fails
  // the whole step.
  int found = findUnsigned(answer, kAnswerLastSampleStatus, "lastEnrollSampleStatus", &value);
  if (found < 0) return -1;
  if (found == 1) {
    lastEnrollSampleStatus_ = static_cast<std::int32_t>(value);
    AUTHN_INFO("lastEnrollSampleStatus: %d", lastEnrollSampleStatus_);
  }
  found = findUnsigned(answer, kAnswerRemainingSamples, "remainingSamples", &value);
  if (found < 0) return -1;
  if (found == 1) {
    remainingSamples_ = static_cast<std::int32_t>(value);
    // Lets the caller tell an answered count of 0 from an answer without a count.
    remainingSamplesAnswered_ = true;
    AUTHN_INFO("remainingSamples: %d", remainingSamples_);
  }
  return 0;
}

// Reads progress only. An identifier in the answer is ignored, so templateId_ stays the one the
// beginning stored.
int AuthNUserVerification::parseCBORCaptureSamples(const std::uint8_t* cbor, std::size_t length) {
  const CnCborPtr answer = decodeAnswer(cbor, length, AUTHN_CALLER);
  if (answer == nullptr) return -1;
  return parseSampleProgress(answer.get());
}

// ---- RemoveTemplate: subCommand 0x06, params {0x01: templateId}; only the status counts

int AuthNUserVerification::RemoveTemplate() {
  std::vector<std::uint8_t> answer;
  const int status = runSigned(
      "AuthNUserVerification::RemoveTemplate", NewChannel::kAlways, kSubCommandRemoveTemplate,
      [this] { return createCBORRemoveTemplate(); }, "createCBORRemoveTemplate", answer);
  if (status < 0) return -1;
  // A body is not expected here. It is logged and dumped but does not change the outcome, which
  // rests on the status.
  if (answer.size() > 1) {
    AUTHN_FAIL("invalid bufferLength");
    authn::dumpHexTable(answer.data(), answer.size());
  }
  if (status != kStatusSuccess) return authenticatedResult(status);
  // Clears more than the identifier: the listing and the sensor values go too. Until the next
  // EnumerateTemplate, CheckFingerprintSupport therefore counts 0 templates.
  return ResetEnrollState();
}

// ---- SetFriendlyName: subCommand 0x05, params {0x01: templateId, 0x02: name}

std::size_t AuthNUserVerification::friendlyNameLimit() const {
  // The limit is in bytes, and 0 stands for a key that takes no names. An answered limit goes
  // before the profile's: 32 from the sensor gives 32, while 0 in maxFriendlyName_ gives
  // defaultFriendlyNameMax.
  if (!profile().friendlyNames) return 0;
  return maxFriendlyName_ > 0 ? static_cast<std::size_t>(maxFriendlyName_) : profile().defaultFriendlyNameMax;
}

// Makes the checks that need no exchange first, so an unsupported or overlong name costs no
// request. The length counts bytes, not letters: ten letters of two bytes each in UTF-8 count as
// 20.
int AuthNUserVerification::SetFriendlyName(const std::uint8_t* identifier, std::int32_t identifierLength,
                                           const std::string& name) {
  AUTHN_INFO("%s", "AuthNUserVerification::SetFriendlyName");
  if (!profile().friendlyNames) {
    AUTHN_FAIL("this key (%s) takes no names", profile().name);
    return -1;
  }
  if (name.size() > friendlyNameLimit()) {
    AUTHN_FAIL("the name has %d bytes, the key takes at most %d; nothing sent", static_cast<int>(name.size()),
               static_cast<int>(friendlyNameLimit()));
    return -1;
  }
  // Replaces the identifier this object holds, so a later CaptureSamples or RemoveTemplate would
  // act on this template and no longer on the one enrolled before.
  if (SetTemplateId(identifier, identifierLength) < 0) return -1;
  std::vector<std::uint8_t> answer;
  const int status = runSigned(
      "AuthNUserVerification::SetFriendlyName", NewChannel::kWhenNone, kSubCommandSetFriendlyName,
      [this, &name] { return createCBORSetFriendlyName(name); }, "createCBORSetFriendlyName", answer);
  if (status < 0) return -1;
  // Kept because the return value reduces most refusals to -1; the key's reason can be read only
  // from here.
  lastStatus_ = status;
  if (status != kStatusSuccess) AUTHN_FAIL("the key refused the name, status 0x%02X", status);
  return authenticatedResult(status);
}

// The text node points into name, which outlives the request.
CnCborPtr AuthNUserVerification::createCBORSetFriendlyName(const std::string& name) {
  CnCborPtr params = requestmap::createMap(AUTHN_CALLER);
  if (params == nullptr || !putTemplateId(params.get(), kTemplateIdCapacity)) return nullptr;
  CnCborPtr text(
      cn_cbor_data_create(reinterpret_cast<const std::uint8_t*>(name.data()), static_cast<std::int32_t>(name.size())));
  if (text == nullptr) {
    AUTHN_FAIL("cn_cbor_data_create() returns NULL");
    return nullptr;
  }
  // cn_cbor_data_create makes a byte string node. Changing the type makes the encoder write the
  // same bytes as a text string.
  text->type = CN_CBOR_TEXT;
  if (!putItem(params.get(), kParamFriendlyName, std::move(text), AUTHN_CALLER)) return nullptr;
  return params;
}

// ---- CancelCurrentEnrollment: subCommand 0x03, no token

int AuthNUserVerification::CancelCurrentEnrollment() {
  std::vector<std::uint8_t> answer;
  // The request names no template. The members of the abandoned enrolment stay as they are, and
  // the next successful beginning replaces the identifier.
  const int status = runRequest("AuthNUserVerification::CancelCurrentEnrollment", NewChannel::kWhenNone,
                                &AuthNUserVerification::createCBORCancelEnrollment, "createCBORCancelEnrollment",
                                answer);
  if (status < 0) return -1;
  lastStatus_ = status;
  // A refusal is not logged here; lastStatus_ holds the reason.
  return status == kStatusSuccess ? 0 : -1;
}

int AuthNUserVerification::createCBORCancelEnrollment(std::uint8_t* request) {
  return createCBORUnauthenticated(kSubCommandCancelEnrollment, request);
}

// {0x01: templateId}. The identifier lives in a buffer of kTemplateIdCapacity bytes, so that
// is the limit for removal too: nothing past the buffer is ever sent.
CnCborPtr AuthNUserVerification::createCBORRemoveTemplate() {
  CnCborPtr params = requestmap::createMap(AUTHN_CALLER);
  if (params == nullptr || !putTemplateId(params.get(), kTemplateIdCapacity)) return nullptr;
  return params;
}

// ---- EnumerateTemplate: subCommand 0xF0 -> {0x07: [{0x01: id, 0x02: name}, ...]}

int AuthNUserVerification::EnumerateTemplate() {
  static constexpr char kOperation[] = "AuthNUserVerification::EnumerateTemplate";
  std::vector<std::uint8_t> answer;
  // Signed, the listing has no params: its MAC covers the modality and the sub-command alone.
  const int status =
      profile().enumerateNeedsToken
          ? runSigned(kOperation, NewChannel::kAlways, profile().enumerateSubCommand, nullptr,
                      "createCBOREnumerateTemplate", answer)
          : runRequest(kOperation, NewChannel::kAlways, &AuthNUserVerification::createCBOREnumerateTemplate,
                       "createCBOREnumerateTemplate", answer);
  // A refused listing is not an empty one: the caller keeps the list it had.
  const int result =
      takeEnrollmentQueryAnswer(status, &AuthNUserVerification::parseCBOREnumerateTemplate, "the listing", answer);
  // Passed on by itself, so the caller can tell a refused token from other failures. The 1 for a
  // key without enrolments becomes 0 below, since an empty list is a successful listing.
  if (result == kTokenRefused) return kTokenRefused;
  return result < 0 ? -1 : 0;
}

// Builds the listing for keys that need no token. The signed branch bypasses it but takes its
// sub-command from the same profile field.
int AuthNUserVerification::createCBOREnumerateTemplate(std::uint8_t* request) {
  return createCBORUnauthenticated(profile().enumerateSubCommand, request);
}

int AuthNUserVerification::parseCBOREnumerateTemplate(const std::uint8_t* cbor, std::size_t length) {
  const CnCborPtr answer = decodeAnswer(cbor, length, AUTHN_CALLER);
  if (answer == nullptr) return -1;
  const cn_cbor* list = cn_cbor_mapget_int(answer.get(), kAnswerTemplateInfos);
  if (list == nullptr) {
    AUTHN_FAIL("cn_cbor_mapget_int() returns NULL");
    return -1;
  }
  if (list->type != CN_CBOR_ARRAY) {
    AUTHN_FAIL("templateInfos isn't an array, type %d", list->type);
    return -1;
  }
  // Emptied only once the answer has proved to hold an array, so an answer without one keeps the
  // old listing. A bad element further on returns -1 with the records before it already stored: if
  // the third of five is bad, two remain.
  templates_.clear();
  for (std::int32_t index = 0; index < list->length; ++index) {
    const cn_cbor* element = cn_cbor_index(list, static_cast<std::uint32_t>(index));
    if (element == nullptr) {
      AUTHN_FAIL("cn_cbor_index() returns NULL");
      return -1;
    }
    // A new record for each element, so a template without a name does not inherit the previous
    // one's.
    TemplateInfo record;
    if (parseTemplate(element, record) < 0) return -1;
    templates_.push_back(std::move(record));
  }
  return 0;
}

// Fills record from one listed map. The identifier is required; whether the name is, depends on
// the profile. On failure the record may be partly filled, and the caller drops it.
int AuthNUserVerification::parseTemplate(const cn_cbor* element, TemplateInfo& record) {
  if (element->type != CN_CBOR_MAP) {
    AUTHN_FAIL("templateInfo isn't a map, type %d", element->type);
    return -1;
  }
  const cn_cbor* identifier = cn_cbor_mapget_int(element, kTemplateInfoId);
  if (identifier == nullptr) {
    AUTHN_FAIL("cn_cbor_mapget_int() returns NULL");
    return -1;
  }
  if (identifier->type != CN_CBOR_BYTES || identifier->length < 0) {
    AUTHN_FAIL("templateId isn't a byte string, type %d", identifier->type);
    return -1;
  }
  const std::size_t listedMax = profile().listedTemplateIdMax;
  // This bound protects the copy below, so listedTemplateIdMax must not exceed the size of the
  // record's templateId array.
  if (static_cast<std::size_t>(identifier->length) > listedMax) {
    AUTHN_FAIL("value->length is bigger than %d", static_cast<int>(listedMax));
    return -1;
  }
  std::memcpy(record.templateId.data(), identifier->v.bytes, static_cast<std::size_t>(identifier->length));
  record.templateIdLength = identifier->length;
  const cn_cbor* name = cn_cbor_mapget_int(element, kTemplateInfoName);
  // The friendlyName then stays empty, as in the caller's new record.
  if (name == nullptr && !profile().listedNameRequired) return 0;
  if (name == nullptr) {
    AUTHN_FAIL("cn_cbor_mapget_int() returns NULL");
    return -1;
  }
  // A name is taken as text or as bytes. The sign is tested before the cast below, where a length
  // of -1 would become a huge size.
  if ((name->type != CN_CBOR_TEXT && name->type != CN_CBOR_BYTES) || name->length < 0) {
    AUTHN_FAIL("friendlyName isn't a string, type %d", name->type);
    return -1;
  }
  // Copied by length, since a CBOR string carries no terminator.
  record.friendlyName.assign(name->v.str, static_cast<std::size_t>(name->length));
  return 0;
}

// ---- GettingRetries: subCommand 0xF2 -> {0xF2: retries}

int AuthNUserVerification::GettingRetries() {
  // Such keys keep the counter with the client-PIN command, so the base class asks for it and no
  // fingerprint request is sent.
  if (profile().retriesSource == RetriesSource::kClientPin) {
    AUTHN_INFO("%s", "AuthNUserVerification::GettingRetries");
    return GetUVRetries();
  }
  // A refused query is no counter; read as 0 it would claim fingerprint matching is blocked.
  // The retry query shares the listing's failure lines.
  std::vector<std::uint8_t> answer;
  const int status =
      runRequest("AuthNUserVerification::GettingRetries", NewChannel::kAlways,
                 &AuthNUserVerification::createCBORGettingRetries, "createCBOREnumerateTemplate", answer);
  const int result =
      takeEnrollmentQueryAnswer(status, &AuthNUserVerification::parseCBORGettingRetries, "the retry query", answer);
  if (result < 0) return -1;
  // The key answered that it has no enrolments (0x2C), which is returned as a count of 0.
  if (result == 1) return 0;
  // The member only carries the count from the parser to this point. Zeroing it means that a later
  // answer of the status byte alone gives 0 and not an old count.
  const int retries = uvRetries_;
  uvRetries_ = 0;
  return retries;
}

int AuthNUserVerification::createCBORGettingRetries(std::uint8_t* request) {
  return createCBORUnauthenticated(profile().retriesSubCommand, request);
}

int AuthNUserVerification::parseCBORGettingRetries(const std::uint8_t* cbor, std::size_t length) {
  const CnCborPtr answer = decodeAnswer(cbor, length, AUTHN_CALLER);
  if (answer == nullptr) return -1;
  std::uint32_t value = 0;
  if (requireUnsigned(answer.get(), kAnswerRetries, "retries", &value) < 0) return -1;
  uvRetries_ = static_cast<std::uint8_t>(value);
  return 0;
}

// ---- State

int AuthNUserVerification::SetTemplateId(const std::uint8_t* identifier, std::int32_t length) {
  // Emptied before the checks, so a rejected identifier leaves none behind and putTemplateId then
  // refuses to build a request. For the same reason identifier must not point into templateId_:
  // its bytes would be zeroed before the copy.
  templateId_.fill(0);
  templateIdLength_ = 0;
  if (length > static_cast<std::int32_t>(kTemplateIdCapacity)) {
    AUTHN_FAIL("templateId size is bigger than %d", static_cast<int>(kTemplateIdCapacity));
    return -1;
  }
  // A length of 0 with a valid pointer passes and stores an empty identifier; putTemplateId and
  // runEnrolmentStep are the ones that reject it.
  if (identifier == nullptr || length < 0) {
    AUTHN_FAIL("templateId is NULL");
    return -1;
  }
  std::memcpy(templateId_.data(), identifier, static_cast<std::size_t>(length));
  templateIdLength_ = length;
  return 0;
}

// Returns the enrolment, sensor and listing members to their start and restores the default
// timeout. lastStatus_, maxFriendlyName_ and the facts are left alone, so the next
// CheckFingerprintSupport can refill the sensor values without asking the key. The result is 0 in
// every case, which RemoveTemplate returns as its own.
int AuthNUserVerification::ResetEnrollState() {
  keyFull_ = false;
  modality_ = 0;
  maxCaptureSamplesRequiredForEnroll_ = 0;
  fingerPrintKind_ = 0;
  templateId_.fill(0);
  templateIdLength_ = 0;
  lastEnrollSampleStatus_ = 0;
  remainingSamples_ = 0;
  remainingSamplesAnswered_ = false;
  templates_.clear();
  timeoutMilliseconds_ = kEnrollTimeoutMs;
  return 0;
}

// ---- Shared steps of the requests

// {0x01: 1, 0x02: subCommand}
int AuthNUserVerification::createCBORUnauthenticated(std::uint8_t subCommand, std::uint8_t* request) {
  const CnCborPtr map = requestmap::createMap(AUTHN_CALLER);
  if (map == nullptr || !putInt(map.get(), kKeyModality, kModalityFingerprint, AUTHN_CALLER) ||
      !putInt(map.get(), kKeySubCommand, subCommand, AUTHN_CALLER)) {
    return -1;
  }
  // The result is the length of the request, or negative on failure; runRequest logs the failure
  // under the builder's name.
  return requestmap::encode(map.get(), request, AUTHN_CALLER);
}

// {0x01: 1, 0x02: subCommand, 0x03: params, 0x04: protocol, 0x05: pinAuth}, pinAuth over the
// modality, the sub-command and the params as the request encodes them. The key's protocol
// covers the modality the request names; the supported model has always been sent the one its
// modality query answered.
int AuthNUserVerification::runSigned(const char* operation, NewChannel newChannel, std::uint8_t subCommand,
                                     const ParamsBuilder& buildParams, const char* builderName,
                                     std::vector<std::uint8_t>& answer) {
  AUTHN_INFO("%s", operation);
  CnCborPtr params;
  // The signed listing passes no builder, and params then stays null.
  if (buildParams) {
    // Built before the command is run, so a missing template identifier ends the call with nothing
    // sent.
    params = buildParams();
    if (params == nullptr) {
      AUTHN_FAIL("%s() returns %d", builderName, -1);
      return -1;
    }
  }
  // Keys without pinProtocolFromKey need modality_ to have been filled by CheckFingerprintSupport
  // or GetModality since the last ResetEnrollState. Otherwise the MAC would cover modality 0 while
  // the request names 1.
  const std::uint8_t signedModality = profile().pinProtocolFromKey ? kModalityFingerprint : modality_;
  // The modality is given twice: leadingEntries places it in the request map, signedPrefix in the
  // bytes the MAC covers. The params are moved in, so they are gone from this function after the
  // call.
  return runSignedCommand(AUTHN_CALLER,
                          {.command = profile().fingerprintCommand,
                           .subCommand = subCommand,
                           .params = std::move(params),
                           .layout = kFingerprintLayout,
                           .leadingEntries = {{kKeyModality, kModalityFingerprint}},
                           .signedPrefix = {signedModality}},
                          sessionToken(), {.newChannel = newChannel}, answer);
}

// Adds the held identifier under key 0x01. Failing on an empty one is what keeps a capture, a
// rename or a removal from being sent without its target.
bool AuthNUserVerification::putTemplateId(cn_cbor* subCommandParams, std::size_t limit) {
  if (templateIdLength_ <= 0) {
    AUTHN_FAIL("empty templateId");
    return false;
  }
  if (static_cast<std::size_t>(templateIdLength_) > limit) {
    AUTHN_FAIL("templateId size is bigger than %d", static_cast<int>(limit));
    return false;
  }
  return putBytes(subCommandParams, kParamTemplateId, templateId_.data(), static_cast<std::size_t>(templateIdLength_),
                  AUTHN_CALLER);
}

// The key itself has said that nothing is enrolled, so the old listing is dropped. The retry query
// gets here as well and empties the list in the same way.
void AuthNUserVerification::reportNoEnrollments() {
  templates_.clear();
  AUTHN_FAIL("There are no enrollments existing on authenticator for passed templateId");
}

// Runs a request without a token. The member builder is wrapped in a callback that writes into the
// buffer it is given and returns the length written, negative on failure. The result is the key's
// status byte, or negative when the exchange failed.
int AuthNUserVerification::runRequest(const char* operation, NewChannel newChannel, Builder build,
                                      const char* builderName, std::vector<std::uint8_t>& answer) {
  AUTHN_INFO("%s", operation);
  const auto writeRequest = [this, build, builderName](std::uint8_t* request) {
    const int requestLength = (this->*build)(request);
    if (requestLength < 0) AUTHN_FAIL("%s() returns %d", builderName, requestLength);
    return requestLength;
  };
  return runCommand(AUTHN_CALLER, profile().fingerprintCommand, writeRequest, {.newChannel = newChannel}, answer);
}

// Sorts the outcome of the listing and of the retry query: 0 when the answer was taken, 1 when the
// key has no enrolments, kTokenRefused or -1 otherwise. Status 0x2C, for example, empties
// templates_ and gives 1, while any other status above 0 is logged with the text in refused and
// goes through authenticatedResult.
int AuthNUserVerification::takeEnrollmentQueryAnswer(int status, Parser parse, const char* refused,
                                                     const std::vector<std::uint8_t>& answer) {
  if (status < 0) return -1;
  if (status == kStatusNoEnrollments) {
    reportNoEnrollments();
    return 1;
  }
  if (status != 0) {
    AUTHN_FAIL("the key refused %s, status 0x%02X", refused, status);
    return authenticatedResult(status);
  }
  return parseBody(parse, "parseCBORResponse", answer);
}

// An answer that is the status byte alone leaves the members as they are.
int AuthNUserVerification::parseBody(Parser parse, const char* parserName, const std::vector<std::uint8_t>& answer) {
  if (answer.size() <= 1) return 0;
  // The parser gets the map without the status byte in front. The size test above also covers an
  // empty answer, for which size() - 1 would wrap around to a huge length.
  const int result = (this->*parse)(answer.data() + 1, answer.size() - 1);
  if (result < 0) {
    AUTHN_FAIL("%s() returns %d", parserName, result);
    return -1;
  }
  return 0;
}

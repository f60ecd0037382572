// The key's fingerprint management command (the row's: 0x40 on the supported model and the
// preview keys, 0x09 on standard ones): modality and sensor queries, enrolment sample by sample,
// the list of enrolled fingerprints, names, removal, and the fingerprint retry counter. Requests
// that change enrolments (and, on the standard rows, the listing) are signed with the PIN token
// inherited from AuthNClientPin, through its runSignedCommand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "authnclientpin.h"
#include "cn_cbor.h"
#include "templateinfo.h"

class AuthNUserVerification : public AuthNClientPin {
 public:
  static constexpr std::uint8_t kModalityFingerprint = 1;
  static constexpr std::int32_t kFingerprintKindTouch = 1;
  static constexpr std::int32_t kEnrollTimeoutMs = 20000;
  static constexpr std::size_t kTemplateIdCapacity = TemplateInfo::kTemplateIdCapacity;

  // Takes the PIN object's transport state, shared secret and PIN token; the rest starts empty.
  explicit AuthNUserVerification(const AuthNClientPin& pinSession);
  ~AuthNUserVerification() override;

  int GetModality();
  int GetFingerprintSensorInfo();
  // -1 unless the key has a touch fingerprint sensor; otherwise the number of listed templates.
  // The sensor is asked about only when the key's facts do not hold it yet; what is learnt
  // joins them (facts()).
  int CheckFingerprintSupport();
  // Begins an enrolment and takes its first sample. Fails when the answer names no template:
  // without one the key has begun nothing that later samples could add to.
  int BeginEnroll();
  int CaptureSamples();
  // 0, -1, or kTokenRefused (0x33) on rows that report it; the listing needs a token on the
  // rows whose KeyProfile::enumerateNeedsToken says so.
  int EnumerateTemplate();
  // Removes the template SetTemplateId named. 0, -1 or kTokenRefused.
  int RemoveTemplate();
  // Names a template (setFriendlyName, 0x05) on rows that take names. A name longer than the
  // key's limit (friendlyNameLimit()) is refused before anything is sent. 0, -1 or
  // kTokenRefused.
  int SetFriendlyName(const std::uint8_t* identifier, std::int32_t identifierLength, const std::string& name);
  // Ends the enrolment in progress (cancelCurrentEnrollment, 0x03). 0 or -1.
  int CancelCurrentEnrollment();
  // The longest name the key takes, in bytes: its sensor info's, else the row's; 0 when the
  // key takes none.
  std::size_t friendlyNameLimit() const;
  // The fingerprint retry counter (0 or more), or -1: the vendor sub-command on the supported
  // model (0 to 255), clientPIN getUVRetries on the rows whose retries come from there.
  int GettingRetries();
  // Keeps an identifier of at most 256 bytes; a null or longer one leaves it empty and fails.
  int SetTemplateId(const std::uint8_t* identifier, std::int32_t length);
  int ResetEnrollState();

  std::uint8_t modality() const { return modality_; }
  std::int32_t fingerPrintKind() const { return fingerPrintKind_; }
  const std::uint8_t* templateId() const { return templateId_.data(); }
  std::int32_t templateIdLength() const { return templateIdLength_; }
  std::int32_t lastEnrollSampleStatus() const { return lastEnrollSampleStatus_; }
  std::int32_t remainingSamples() const { return remainingSamples_; }
  // The fingerprint is complete only when the key's last answer said no sample remains; a
  // status without a body says nothing about the samples.
  bool enrollmentComplete() const { return remainingSamplesAnswered_ && remainingSamples_ == 0; }
  // The sample status of the last enrolment step judged by the key's row.
  SampleVerdict lastSampleVerdict() const { return sampleVerdict(profile(), lastEnrollSampleStatus_); }
  // The status byte of the last answer (0 when it was a success); on the standard rows a
  // failed enrolment step leaves the key's reason here (0x17: no more fingerprints fit).
  int lastStatus() const { return lastStatus_; }
  // Whether the key said it holds no more fingerprints (sample status 0x0C or status 0x17).
  bool keyFull() const { return keyFull_; }
  std::int32_t samplesPerFingerprint() const { return maxCaptureSamplesRequiredForEnroll_; }
  std::int32_t timeoutMilliseconds() const { return timeoutMilliseconds_; }
  const std::vector<TemplateInfo>& templates() const { return templates_; }

 private:
  // Request builders of the unsigned requests: the encoded length in request, or -1.
  int createCBORGetModality(std::uint8_t* request);
  int createCBORGetFingerprintSensorInfo(std::uint8_t* request);
  int createCBOREnumerateTemplate(std::uint8_t* request);
  int createCBORGettingRetries(std::uint8_t* request);
  int createCBORCancelEnrollment(std::uint8_t* request);
  int createCBORUnauthenticated(std::uint8_t subCommand, std::uint8_t* request);
  // The params of the signed requests; null (logged) when they cannot be made.
  // {0x01: templateId (withTemplateId), 0x03: timeout (when set)}
  CnCborPtr createCBOREnrolmentParams(bool withTemplateId);
  CnCborPtr createCBORRemoveTemplate();
  CnCborPtr createCBORSetFriendlyName(const std::string& name);
  // An enrolment step's status on a row where no status byte is a sample: true (with
  // lastStatus and keyFull set) when it is an error.
  bool enrolmentStepFailed(int status);
  // The result of a request that changes enrolments: 0, -1, or kTokenRefused for 0x33.
  int authenticatedResult(int status) const;
  bool putTemplateId(cn_cbor* subCommandParams, std::size_t limit);
  // The modality and sensor queries; what they say joins the key's facts. 0 or -1.
  int querySensor();

  // Answer parsers over the bytes after the status byte.
  int parseCBORGetModality(const std::uint8_t* cbor, std::size_t length);
  int parseCBORGetFingerprintSensorInfo(const std::uint8_t* cbor, std::size_t length);
  int parseCBORBeginEnroll(const std::uint8_t* cbor, std::size_t length);
  int parseCBORCaptureSamples(const std::uint8_t* cbor, std::size_t length);
  int parseCBOREnumerateTemplate(const std::uint8_t* cbor, std::size_t length);
  int parseCBORGettingRetries(const std::uint8_t* cbor, std::size_t length);
  int parseSampleProgress(const cn_cbor* answer);
  int parseTemplate(const cn_cbor* element, TemplateInfo& record);

  using Builder = int (AuthNUserVerification::*)(std::uint8_t* request);
  using Parser = int (AuthNUserVerification::*)(const std::uint8_t* cbor, std::size_t length);
  using ParamsBuilder = std::function<CnCborPtr()>;
  // Every operation's trace line, then one command whose request build encodes (the channel,
  // when newChannel asks for one, comes first). Returns the status byte, or -1; the answer,
  // status byte first, is left in answer.
  int runRequest(const char* operation, NewChannel newChannel, Builder build, const char* builderName,
                 std::vector<std::uint8_t>& answer);
  // The same for a sub-command signed with the session's token, with the params buildParams
  // makes (none without a builder). Nothing is sent when they cannot be made.
  int runSigned(const char* operation, NewChannel newChannel, std::uint8_t subCommand, const ParamsBuilder& buildParams,
                const char* builderName, std::vector<std::uint8_t>& answer);
  // BeginEnroll and CaptureSamples: one signed sample step each.
  struct EnrolmentStep {
    const char* operation;
    std::uint8_t subCommand;
    bool begins;  // the step that begins an enrolment: its answer names the template
    const char* builderName;
    Parser parse;
    const char* parserName;
  };
  int runEnrolmentStep(const EnrolmentStep& step);
  // Parses the answer's body when it has one. 0 or -1.
  int parseBody(Parser parse, const char* parserName, const std::vector<std::uint8_t>& answer);
  // An enrolment step's answer: its sample status and what its body says. 0 or -1.
  int takeSampleAnswer(int status, Parser parse, const char* parserName, const std::vector<std::uint8_t>& answer);
  // Status 0x2C to a listing or retry query: the key holds no fingerprints.
  void reportNoEnrollments();
  // The answer to the listing or the retry query (each sent on a new channel): 0x2C for a key
  // without fingerprints, any other error status a refusal ("the key refused <refused>"), then
  // the body. 1: no fingerprints; 0: the body was read; -1 or kTokenRefused: failure.
  int takeEnrollmentQueryAnswer(int status, Parser parse, const char* refused, const std::vector<std::uint8_t>& answer);

  std::int32_t maxFriendlyName_ = 0;
  int lastStatus_ = 0;
  bool keyFull_ = false;
  std::uint8_t modality_ = 0;
  std::int32_t maxCaptureSamplesRequiredForEnroll_ = 0;
  std::int32_t fingerPrintKind_ = 0;
  std::array<std::uint8_t, kTemplateIdCapacity> templateId_{};
  std::int32_t templateIdLength_ = 0;
  std::int32_t lastEnrollSampleStatus_ = 0;
  std::int32_t remainingSamples_ = 0;
  bool remainingSamplesAnswered_ = false;  // the last enrolment answer carried remainingSamples
  std::int32_t timeoutMilliseconds_ = 0;
  std::vector<TemplateInfo> templates_;
  std::uint8_t uvRetries_ = 0;
};

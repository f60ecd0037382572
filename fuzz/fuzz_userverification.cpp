// The key's answers to its fingerprint management command (see fuzzkey.h for the input layout),
// in a session that holds a PIN token as the workers' sessions do. The first byte chooses the
// kind of key: the supported model (0x40, vendor listing and retries), a standard key (0x09,
// signed listing with names and long identifiers, sample feedback in key 0x05, getUVRetries,
// PIN protocol two) or another maker's prototype (0x40 with the standard sub-commands).
//   operation 0  GetModality
//   operation 1  GetFingerprintSensorInfo
//   operation 2  CheckFingerprintSupport (two answers)
//   operation 3  an enrolment: BeginEnroll, then CaptureSamples while samples remain
//   operation 4  CaptureSamples for a known template
//   operation 5  EnumerateTemplate
//   operation 6  GettingRetries
//   operation 7  RemoveTemplate of a known template
//   operation 8  SetFriendlyName of a known template
//   operation 9  CancelCurrentEnrollment
#include <cstddef>
#include <cstdint>

#include "authnuserverification.h"
#include "fuzzkey.h"

namespace {

using fuzzkey::check;

constexpr int kOperationCount = 10;
constexpr int kMaxCaptures = 16;
const std::uint8_t kTemplateId[] = {0x01, 0x02};

// 0, -1, or a refused token on the rows that report one.
void checkSigned(const AuthNUserVerification& uv, int result) {
  check(result == 0 || result == -1 || (result == AuthNClientPin::kTokenRefused && uv.profile().reportsTokenRefusal),
        "a fingerprint operation returns an unknown value");
}

void checkState(const AuthNUserVerification& uv) {
  check(uv.templateIdLength() >= 0 &&
            static_cast<std::size_t>(uv.templateIdLength()) <= AuthNUserVerification::kTemplateIdCapacity,
        "a template identifier longer than its buffer");
  for (const TemplateInfo& record : uv.templates()) {
    check(record.templateIdLength >= 0 &&
              static_cast<std::size_t>(record.templateIdLength) <= uv.profile().listedTemplateIdMax,
          "a listed template identifier longer than the key's limit");
  }
  check(!uv.keyFull() || !uv.profile().statusByteIsSample, "the supported model reported full");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzkey::Input input(data, size);
  const fuzzkey::Kind kind = fuzzkey::kindOf(input.byte());
  const AuthNClientPin& prototype = fuzzkey::sessionWithToken(kind);
  const int operation = input.byte() % kOperationCount;
  fuzzkey::Key key;
  key.queueAnswers(input);
  AuthNUserVerification uv(prototype);
  check(uv.hasPinToken(), "the session lost its PIN token");
  switch (operation) {
    case 0: uv.GetModality(); break;
    case 1: uv.GetFingerprintSensorInfo(); break;
    case 2: {
      const int supported = uv.CheckFingerprintSupport();
      check(supported == -1 || (supported >= 0 && uv.modality() == 1 && uv.fingerPrintKind() == 1),
            "fingerprint support reported for another modality or sensor");
      break;
    }
    case 3: {
      int result = uv.BeginEnroll();
      checkSigned(uv, result);
      for (int capture = 0; result == 0 && capture < kMaxCaptures && uv.remainingSamples() > 0; ++capture) {
        result = uv.CaptureSamples();
        checkSigned(uv, result);
      }
      break;
    }
    case 4:
      uv.SetTemplateId(kTemplateId, sizeof kTemplateId);
      checkSigned(uv, uv.CaptureSamples());
      break;
    case 5: checkSigned(uv, uv.EnumerateTemplate()); break;
    case 6: {
      const int retries = uv.GettingRetries();
      // The supported model's counter is one byte; getUVRetries carries any unsigned count.
      check(retries >= -1 && (retries <= 255 || uv.profile().retriesSource == RetriesSource::kClientPin),
            "a fingerprint retry count outside its range");
      break;
    }
    case 7:
      uv.SetTemplateId(kTemplateId, sizeof kTemplateId);
      checkSigned(uv, uv.RemoveTemplate());
      break;
    case 8: {
      const bool takesNames = uv.profile().friendlyNames;
      const int result = uv.SetFriendlyName(kTemplateId, sizeof kTemplateId, "thumb");
      check(takesNames || (result == -1 && key.backend().requests().empty()), "a name sent to a key that takes none");
      checkSigned(uv, result);
      break;
    }
    case 9: {
      const int result = uv.CancelCurrentEnrollment();
      check(result == 0 || result == -1, "CancelCurrentEnrollment returns neither 0 nor -1");
      break;
    }
  }
  checkState(uv);
  return 0;
}

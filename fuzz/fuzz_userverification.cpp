// The key's answers to the fingerprint management command 0x40 (see fuzzkey.h for the input
// layout), in a session that holds a PIN token as the workers' sessions do.
//   operation 0  GetModality
//   operation 1  GetFingerprintSensorInfo
//   operation 2  CheckFingerprintSupport (two answers)
//   operation 3  an enrolment: BeginEnroll, then CaptureSamples while samples remain
//   operation 4  CaptureSamples for a known template
//   operation 5  EnumerateTemplate
//   operation 6  GettingRetries
//   operation 7  RemoveTemplate of a known template
#include <cstddef>
#include <cstdint>
#include <memory>

#include "authnuserverification.h"
#include "fuzzkey.h"

namespace {

using fuzzkey::check;

constexpr int kOperationCount = 8;
constexpr int kMaxCaptures = 16;
const std::uint8_t kTemplateId[] = {0x01, 0x02};

using fuzzkey::sessionWithToken;

void checkState(const AuthNUserVerification& uv) {
  check(uv.templateIdLength() >= 0 &&
            static_cast<std::size_t>(uv.templateIdLength()) <= AuthNUserVerification::kTemplateIdCapacity,
        "a template identifier longer than its buffer");
  for (const TemplateInfo& record : uv.templates()) {
    check(record.templateIdLength >= 0 &&
              static_cast<std::size_t>(record.templateIdLength) <= supportedModelProfile().listedTemplateIdMax,
          "a listed template identifier longer than the key's limit");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const AuthNClientPin& prototype = sessionWithToken();
  fuzzkey::Input input(data, size);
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
    case 3:
      if (uv.BeginEnroll() < 0) break;
      for (int capture = 0; capture < kMaxCaptures && uv.remainingSamples() > 0; ++capture) {
        if (uv.CaptureSamples() < 0) break;
      }
      break;
    case 4:
      uv.SetTemplateId(kTemplateId, sizeof kTemplateId);
      uv.CaptureSamples();
      break;
    case 5: uv.EnumerateTemplate(); break;
    case 6: {
      const int retries = uv.GettingRetries();
      check(retries >= -1 && retries <= 255, "a fingerprint retry count outside 0 to 255");
      break;
    }
    case 7:
      uv.SetTemplateId(kTemplateId, sizeof kTemplateId);
      uv.RemoveTemplate();
      break;
  }
  checkState(uv);
  return 0;
}

// Writes the seed corpora from a virtual key's real answers: the program's own command classes
// run every operation against the key through the hidraw layer, the reports the key sends are
// recorded on the way in, and each target gets the answers in its input layout. The key is run
// as each of its profiles in turn (the supported model, a standard key, another maker's
// prototype), and each profile's seeds carry the kind byte of fuzzkey.h that plays it.
//
//   fuzz_seedgen OUTPUT_DIRECTORY      (scripts/fuzz.sh seeds)
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "authnclientpin.h"
#include "authngetinfo.h"
#include "authnmanager.h"
#include "authnreset.h"
#include "authnuserverification.h"
#include "fakehid.h"
#include "virtualkey/virtualkey.h"

namespace {

using fakehid::Bytes;
using fakehid::Report;

// ---- Recording what the key sends

class RecordingDevice final : public platform::HidDevice {
 public:
  RecordingDevice(std::unique_ptr<platform::HidDevice> device, std::vector<Report>& received)
      : device_(std::move(device)), received_(received) {}
  platform::TransferResult writeReport(const std::uint8_t* buffer, std::uint32_t timeoutMs) override {
    return device_->writeReport(buffer, timeoutMs);
  }
  platform::TransferResult readReport(std::uint8_t* buffer, std::uint32_t timeoutMs) override {
    const platform::TransferResult result = device_->readReport(buffer, timeoutMs);
    if (result.outcome == platform::TransferOutcome::Done) {
      Report report{};
      std::copy_n(buffer + 1, report.size(), report.begin());
      received_.push_back(report);
    }
    return result;
  }

 private:
  std::unique_ptr<platform::HidDevice> device_;
  std::vector<Report>& received_;
};

class RecordingBackend final : public platform::HidBackend {
 public:
  RecordingBackend() { platform::setHidBackend(this); }
  ~RecordingBackend() override { platform::setHidBackend(nullptr); }
  std::unique_ptr<platform::HidDevice> open(const std::string& path, int& errorCode) override {
    auto device = platform::hidrawBackend().open(path, errorCode);
    if (device == nullptr) return nullptr;
    return std::make_unique<RecordingDevice>(std::move(device), received);
  }
  std::vector<platform::HidDeviceInfo> enumerate(const std::vector<std::string>& extraPaths) override {
    // Only the virtual key: the machine's own devices stay out of the seeds.
    std::vector<platform::HidDeviceInfo> found;
    for (const platform::HidDeviceInfo& device : platform::hidrawBackend().enumerate(extraPaths)) {
      for (const std::string& path : extraPaths) {
        if (device.path == path) found.push_back(device);
      }
    }
    return found;
  }
  // Reports the key sent since the last take.
  std::vector<Report> take() {
    std::vector<Report> taken;
    taken.swap(received);
    return taken;
  }
  std::vector<Report> received;
};

// ---- Writing seeds

class Seeds {
 public:
  explicit Seeds(std::filesystem::path directory) : directory_(std::move(directory)) {}

  void write(const std::string& target, const std::string& name, const Bytes& content) {
    const std::filesystem::path folder = directory_ / target;
    std::filesystem::create_directories(folder);
    std::ofstream file(folder / name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    ++written_;
  }
  // The kind byte (fuzzkey::Kind) and the name suffix of the key being recorded.
  void setKind(std::uint8_t kind, std::string suffix) {
    kind_ = kind;
    suffix_ = std::move(suffix);
  }
  // A command target's input: the kind and operation bytes, then each answer with its length.
  void answers(const std::string& target, const std::string& baseName, std::uint8_t operation,
               const std::vector<Bytes>& answers) {
    const std::string name = baseName + suffix_;
    Bytes content{kind_, operation};
    for (const Bytes& answer : answers) {
      content.push_back(static_cast<std::uint8_t>(answer.size() >> 8));
      content.push_back(static_cast<std::uint8_t>(answer.size()));
      content.insert(content.end(), answer.begin(), answer.end());
      if (answer.size() > 1) bodies_.emplace(Bytes(answer.begin() + 1, answer.end()), name);
    }
    write(target, name, content);
  }
  // fuzz_ctaphid_response inputs: the reports of one exchange as the key sent them.
  void reports(const std::string& baseName, const std::vector<Report>& received) {
    if (received.empty()) return;
    const std::string name = baseName + suffix_;
    const bool withInit = received.front()[4] == ctaphid::kCommandInit;
    const Report& last = received.back();
    Bytes raw{0x00, last[0], last[1], last[2], last[3]};
    Bytes allocated{0x03};  // allocation first, the nonce echoed into the recorded INIT answer
    for (std::size_t index = 0; index < received.size(); ++index) {
      const Report& report = received[index];
      if (index == 0 && withInit) {
        allocated.insert(allocated.end(), report.begin(), report.end());
        continue;
      }
      for (Bytes* input : {&raw, &allocated}) {
        input->push_back(0x00);
        input->insert(input->end(), report.begin(), report.end());
      }
    }
    write("fuzz_ctaphid_response", name, raw);
    if (withInit) write("fuzz_ctaphid_response", name + "-allocated", allocated);
  }
  // Every CBOR body seen becomes a decoder seed.
  void bodies() {
    for (const auto& [body, name] : bodies_) write("fuzz_cbor_decode", name, body);
  }
  int written() const { return written_; }

 private:
  std::filesystem::path directory_;
  std::map<Bytes, std::string> bodies_;  // each distinct body once, named after its first use
  int written_ = 0;
  std::uint8_t kind_ = 0;
  std::string suffix_;
};

Bytes answerOf(const CTAPCommand& command) {
  Bytes answer(command.responseLength);
  if (command.responseLength == 0 || command.GetResponseBuffer(answer.data(), answer.size()) < 0) {
    return {};
  }
  return answer;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fuzz_seedgen: %s\n", what.c_str());
  std::exit(1);
}

void expect(bool condition, const char* what) {
  if (!condition) die(what);
}

Bytes reportDescriptor(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path);
  int size = 0;
  hidraw_report_descriptor descriptor{};
  const bool read = ::ioctl(fd, HIDIOCGRDESCSIZE, &size) == 0 && size > 0 && size <= HID_MAX_DESCRIPTOR_SIZE &&
                    (descriptor.size = static_cast<__u32>(size), ::ioctl(fd, HIDIOCGRDESC, &descriptor) == 0);
  ::close(fd);
  if (!read) die("cannot read the report descriptor");
  return Bytes(descriptor.value, descriptor.value + descriptor.size);
}

std::vector<std::uint8_t> pinBytes(const std::string& pin) { return {pin.begin(), pin.end()}; }

// The kinds of key recorded: the virtual key's profiles, with the kind byte of fuzzkey.h that
// plays each (the supported model, a standard key, another maker's prototype) and the suffix of
// their seed names.
struct Recorded {
  virtualkey::Profile profile;
  std::uint8_t kind;
  const char* suffix;
};
const Recorded kRecorded[] = {
    {virtualkey::Profile::Prototype, 0, ""},
    {virtualkey::Profile::Standard, 1, "-standard"},
    {virtualkey::Profile::StandardPreview, 2, "-preview"},
};

void record(Seeds& seeds, const Recorded& recorded) {
  seeds.setKind(recorded.kind, recorded.suffix);
  std::string error;
  virtualkey::Options options;
  options.config = virtualkey::KeyConfig::forProfile(recorded.profile);
  auto key = virtualkey::VirtualKey::start(options, &error);
  if (key == nullptr) die("virtual key: " + error);
  RecordingBackend recorder;
  const bool supportedModel = recorded.profile == virtualkey::Profile::Prototype;

  if (supportedModel) seeds.write("fuzz_report_descriptor", "virtual-key", reportDescriptor(key->hidrawPath()));

  // Discovery and getInfo.
  std::vector<CTAPCommand> deviceList;
  expect(EnumerateDevices(deviceList, {key->devicePath()}) == 1, "the virtual key is not found");
  const CTAPCommand entry = deviceList.front();
  expect(entry.profile().kind == (supportedModel                                      ? KeyKind::kSupportedModel
                                  : recorded.profile == virtualkey::Profile::Standard ? KeyKind::kStandardFingerprint
                                                                                      : KeyKind::kPreviewFingerprint),
         "discovery chose another row");
  recorder.take();
  AuthNGetInfo info(entry);
  expect(info.Getinfo() == 0, "getInfo failed");
  const Bytes getInfo = answerOf(info);
  seeds.reports("getinfo", recorder.take());
  seeds.answers("fuzz_getinfo", "getinfo", 0, {getInfo});
  seeds.answers("fuzz_getinfo", "checkdevice", 1, {getInfo});
  seeds.answers("fuzz_getinfo", "enumerate", 2, {getInfo, getInfo, getInfo});

  // Client PIN on a key without a PIN, then with one.
  const auto pin = pinBytes("123456");
  const auto newPin = pinBytes("6543210");
  AuthNClientPin firstSession(entry);
  expect(firstSession.GetRetries() == 8, "getRetries failed");
  const Bytes retries = answerOf(firstSession);
  expect(firstSession.GetKeyAgreement() == 0, "getKeyAgreement failed");
  const Bytes keyAgreement = answerOf(firstSession);
  expect(firstSession.SetPIN(pin.data(), static_cast<int>(pin.size())) == 0, "setPIN failed");
  const Bytes setPin = answerOf(firstSession);
  seeds.answers("fuzz_clientpin", "getretries", 0, {retries});
  seeds.answers("fuzz_clientpin", "getkeyagreement", 1, {keyAgreement});
  seeds.answers("fuzz_clientpin", "setpin", 3, {setPin});

  AuthNClientPin wrongSession(entry);
  const auto wrongPin = pinBytes("000000");
  expect(wrongSession.GetKeyAgreement() == 0, "getKeyAgreement failed");
  expect(wrongSession.GetPINToken(wrongPin.data(), static_cast<int>(wrongPin.size())) == -4,
         "a wrong PIN was not refused");
  seeds.answers("fuzz_clientpin", "getpintoken-wrong-pin", 2, {answerOf(wrongSession)});

  AuthNClientPin changeSession(entry);
  expect(changeSession.GetKeyAgreement() == 0, "getKeyAgreement failed");
  expect(changeSession.ChangePIN(pin.data(), static_cast<int>(pin.size()), newPin.data(),
                                 static_cast<int>(newPin.size())) == 0,
         "changePIN failed");
  seeds.answers("fuzz_clientpin", "changepin", 4, {answerOf(changeSession)});

  AuthNClientPin session(entry);
  expect(session.GetRetries() >= 0, "getRetries failed");
  const Bytes retriesWithPin = answerOf(session);
  expect(session.GetKeyAgreement() == 0, "getKeyAgreement failed");
  const Bytes secondAgreement = answerOf(session);
  expect(session.GetPINToken(newPin.data(), static_cast<int>(newPin.size())) == 0, "getPINToken failed");
  const Bytes pinToken = answerOf(session);
  seeds.answers("fuzz_clientpin", "getpintoken", 2, {pinToken});
  seeds.answers("fuzz_clientpin", "pin-course", 5, {retriesWithPin, secondAgreement, pinToken});
  if (entry.keyCapabilities().hasPasskeys()) {
    AuthNClientPin passkeySession(entry);
    expect(passkeySession.GetKeyAgreement() == 0, "getKeyAgreement failed");
    expect(passkeySession.GetPasskeyToken(newPin.data(), static_cast<int>(newPin.size())) == 0,
           "the passkey token failed");
    seeds.answers("fuzz_clientpin", "passkey-token", 7, {answerOf(passkeySession)});
  }
  // The token fingerprint management needs: with the bio enrolment permission on keys that
  // grant tokens with permissions, getPinToken's on the others.
  expect(session.GetFingerprintToken(newPin.data(), static_cast<int>(newPin.size())) == 0,
         "the fingerprint token failed");
  seeds.answers("fuzz_clientpin", "fingerprint-token", 6, {answerOf(session)});

  // Fingerprint management: queries, an enrolment with one refused sample, listing, naming,
  // removal.
  AuthNUserVerification uv(session);
  expect(uv.GetModality() == 0, "getModality failed");
  const Bytes modality = answerOf(uv);
  expect(uv.GetFingerprintSensorInfo() == 0, "getFingerprintSensorInfo failed");
  const Bytes sensorInfo = answerOf(uv);
  seeds.answers("fuzz_userverification", "getmodality", 0, {modality});
  seeds.answers("fuzz_userverification", "sensorinfo", 1, {sensorInfo});
  seeds.answers("fuzz_userverification", "checksupport", 2, {modality, sensorInfo});

  expect(uv.EnumerateTemplate() == 0, "enumerate failed");
  seeds.answers("fuzz_userverification", "enumerate-none", 5, {answerOf(uv)});
  expect(uv.GettingRetries() >= 0, "fingerprint getRetries failed");
  seeds.answers("fuzz_userverification", "retries-none", 6, {answerOf(uv)});

  expect(uv.GetModality() == 0 && uv.GetFingerprintSensorInfo() == 0, "sensor queries failed");
  uv.ResetEnrollState();
  expect(uv.GetModality() == 0, "getModality failed");
  // Long enough for the key to send keep-alives while it waits for the finger.
  expect(key->autoFinger(250, {0, 3, 0}), "auto-finger refused");
  recorder.take();
  expect(uv.BeginEnroll() == 0, "beginEnroll failed");
  std::vector<Bytes> enrolment{answerOf(uv)};
  seeds.reports("begin-enroll", recorder.take());
  int captures = 0;
  while (uv.remainingSamples() > 0 && captures < 10) {
    expect(uv.CaptureSamples() == 0, "captureSamples failed");
    enrolment.push_back(answerOf(uv));
    if (captures == 0) seeds.answers("fuzz_userverification", "capture-refused", 4, {enrolment.back()});
    ++captures;
  }
  seeds.answers("fuzz_userverification", "enrolment", 3, enrolment);
  seeds.answers("fuzz_userverification", "capture-last", 4, {enrolment.back()});
  key->autoOff();

  recorder.take();
  expect(uv.EnumerateTemplate() == 0 && uv.templates().size() == 1, "enumerate failed");
  seeds.reports("enumerate", recorder.take());
  seeds.answers("fuzz_userverification", "enumerate", 5, {answerOf(uv)});
  expect(uv.GettingRetries() >= 0, "fingerprint getRetries failed");
  seeds.answers("fuzz_userverification", "retries", 6, {answerOf(uv)});
  if (uv.profile().retriesSource == RetriesSource::kClientPin) {
    seeds.answers("fuzz_clientpin", "uvretries", 8, {answerOf(uv)});
  }
  const TemplateInfo enrolled = uv.templates().front();
  if (uv.profile().friendlyNames) {
    expect(uv.SetFriendlyName(enrolled.templateId.data(), enrolled.templateIdLength, "thumb") == 0,
           "setFriendlyName failed");
    seeds.answers("fuzz_userverification", "name", 8, {answerOf(uv)});
    expect(uv.EnumerateTemplate() == 0 && uv.templates().size() == 1, "enumerate failed");
    seeds.answers("fuzz_userverification", "enumerate-named", 5, {answerOf(uv)});
  }
  uv.SetTemplateId(enrolled.templateId.data(), enrolled.templateIdLength);
  expect(uv.RemoveTemplate() == 0, "removeTemplate failed");
  seeds.answers("fuzz_userverification", "remove", 7, {answerOf(uv)});
  // Nothing to cancel: the key's answer to that.
  uv.CancelCurrentEnrollment();
  if (uv.responseLength > 0) seeds.answers("fuzz_userverification", "cancel", 9, {answerOf(uv)});

  // Reset after a touch.
  expect(key->autoTouch(250), "auto-touch refused");
  AuthNReset reset(entry);
  recorder.take();
  expect(reset.ResetAuthenticator() == 0, "reset failed");
  seeds.reports("reset", recorder.take());
  seeds.answers("fuzz_reset", "reset", 0, {answerOf(reset)});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seedgen OUTPUT_DIRECTORY\n");
    return 2;
  }
  Seeds seeds(argv[1]);
  for (const Recorded& recorded : kRecorded) record(seeds, recorded);
  seeds.bodies();
  std::fprintf(stderr, "fuzz_seedgen: %d seed files in %s\n", seeds.written(), argv[1]);
  return 0;
}

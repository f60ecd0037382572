// The key's getInfo answer (status byte and CBOR body, see fuzzkey.h for the input layout)
// through AuthNGetInfo and key discovery.
//   operation 0  Getinfo
//   operation 1  CheckDevice
//   operation 2  EnumerateDevices over three FIDO devices and one other, an answer each
#include <cstddef>
#include <cstdint>
#include <vector>

#include "authngetinfo.h"
#include "authnmanager.h"
#include "fuzzkey.h"

namespace {

using fuzzkey::check;

void checkParsed(const AuthNGetInfo& info) {
  check(info.versions().size() <= AuthNGetInfo::kMaxArrayLength &&
            info.extensions().size() <= AuthNGetInfo::kMaxArrayLength &&
            info.pinProtocols().size() <= AuthNGetInfo::kMaxArrayLength,
        "getInfo keeps a list longer than its limit");
  for (int option = 0; option < AuthNGetInfo::kOptionCount; ++option) {
    const int value = info.GetOptionStatus(static_cast<AuthNGetInfo::Option>(option));
    check(value == AuthNGetInfo::kOptionFalse || value == AuthNGetInfo::kOptionTrue ||
              value == AuthNGetInfo::kOptionNotReported,
          "an option value outside false, true and not reported");
  }
}

void enumerate(fuzzkey::Key& key, fuzzkey::Input& input) {
  key.queueAnswers(input);
  platform::HidDeviceInfo fido;
  fido.path = fuzzkey::kDevicePath;
  fido.usagePage = platform::kFidoUsagePage;
  platform::HidDeviceInfo keyboard = fido;
  keyboard.usagePage = 0x0001;
  key.backend().devices = {fido, keyboard, fido, fido};
  std::vector<CTAPCommand> deviceList;
  const int found = EnumerateDevices(deviceList);
  check(found >= 0 && static_cast<std::size_t>(found) == deviceList.size() && found <= 3,
        "discovery's count differs from its list or exceeds the FIDO devices");
  for (const CTAPCommand& entry : deviceList) {
    check(entry.hasChannel(), "a listed key without a channel");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzkey::Input input(data, size);
  const int operation = input.byte() % 3;
  fuzzkey::Key key;
  if (operation == 2) {
    enumerate(key, input);
    return 0;
  }
  const CTAPCommand entry = fuzzkey::makeEntry();
  key.queueAnswers(input);
  AuthNGetInfo info(entry);
  if (operation == 0) {
    if (info.Getinfo() == 0) checkParsed(info);
  } else {
    const int usable = info.CheckDevice();
    check(usable >= -1 && usable <= 1, "CheckDevice returns a value outside -1, 0 and 1");
    if (usable >= 0) checkParsed(info);
  }
  return 0;
}

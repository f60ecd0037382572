// The key's getInfo answer (status byte and CBOR body, see fuzzkey.h for the input layout)
// through AuthNGetInfo and key discovery. The first byte chooses the USB IDs discovery sees: the
// supported model's, whose AAGUID and option are checked, or another maker's, whose rows are
// chosen by the options its answer reports.
//   operation 0  Getinfo
//   operation 1  CheckDevice
//   operation 2  EnumerateDevices over three FIDO devices and one other, an answer each; the
//                second FIDO device has the supported model's IDs whatever the kind, so keys
//                of both sorts are ranked against each other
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

void checkMatched(const AuthNGetInfo& info, fuzzkey::Kind kind) {
  const KeyProfile* matched = info.matchedProfile();
  check(matched != nullptr, "a usable key without rows");
  check((matched->kind == KeyKind::kSupportedModel) == (kind == fuzzkey::Kind::kSupportedModel),
        "the supported model's row given by anything but its USB IDs");
}

void enumerate(fuzzkey::Key& key, fuzzkey::Input& input, fuzzkey::Kind kind) {
  key.queueAnswers(input);
  platform::HidDeviceInfo fido;
  fido.path = fuzzkey::kDevicePath;
  fido.usagePage = platform::kFidoUsagePage;
  fido.vendorId = fuzzkey::vendorIdOf(kind);
  fido.productId = fuzzkey::productIdOf(kind);
  platform::HidDeviceInfo supported = fido;
  supported.vendorId = fuzzkey::vendorIdOf(fuzzkey::Kind::kSupportedModel);
  supported.productId = fuzzkey::productIdOf(fuzzkey::Kind::kSupportedModel);
  platform::HidDeviceInfo keyboard = fido;
  keyboard.usagePage = 0x0001;
  key.backend().devices = {fido, keyboard, supported, fido};
  std::vector<CTAPCommand> deviceList;
  const int found = EnumerateDevices(deviceList);
  check(found >= 0 && static_cast<std::size_t>(found) == deviceList.size() && found <= 3,
        "discovery's count differs from its list or exceeds the FIDO devices");
  // The list keeps the order the devices were found in (the order they count as plugged in);
  // the program ranks it when it stores it.
  for (const CTAPCommand& listed : deviceList) check(listed.hasChannel(), "a listed key without a channel");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzkey::Input input(data, size);
  const fuzzkey::Kind kind = fuzzkey::kindOf(input.byte());
  const int operation = input.byte() % 3;
  fuzzkey::Key key;
  if (operation == 2) {
    enumerate(key, input, kind);
    return 0;
  }
  // The entry discovery starts from: the device's USB IDs, nothing learnt yet.
  CTAPCommand entry = fuzzkey::makeEntry();
  entry.setDeviceIds(fuzzkey::vendorIdOf(kind), fuzzkey::productIdOf(kind));
  key.queueAnswers(input);
  AuthNGetInfo info(entry);
  if (operation == 0) {
    if (info.Getinfo() == 0) checkParsed(info);
  } else {
    const int usable = info.CheckDevice();
    check(usable >= -1 && usable <= 1, "CheckDevice returns a value outside -1, 0 and 1");
    if (usable >= 0) {
      checkParsed(info);
      checkMatched(info, kind);
    }
  }
  return 0;
}

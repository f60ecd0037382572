// Quorvex2 entry point. For now: the version, and the FIDO keys this machine has.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/hiddevice.h"
#include "quorvex/buildconstants.h"

int main(int argc, char** argv) {
  std::vector<std::string> extraPaths;
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "--version") == 0) {
      std::printf("Quorvex2 Ver. %s\n", buildconstants::kVersionText);
      return 0;
    }
    if (std::strcmp(argv[index], "--device") == 0 && index + 1 < argc) {
      extraPaths.emplace_back(argv[++index]);
    }
  }
  std::printf("Quorvex2 Ver. %s\n", buildconstants::kVersionText);
  int keys = 0;
  for (const platform::HidDeviceInfo& device : platform::hidBackend().enumerate(extraPaths)) {
    if (device.usagePage != platform::kFidoUsagePage) continue;
    std::printf("%s: Vendor ID: 0x%04X, Product ID: 0x%04X\n", device.path.c_str(),
                device.vendorId, device.productId);
    ++keys;
  }
  if (keys == 0) std::printf("No FIDO key found.\n");
  return 0;
}

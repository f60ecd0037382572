/*
 * Builds the list of usable keys from the HID devices the platform backend enumerates. A device
 * has to pass the known-path filter and the FIDO collection test before a command entry is made
 * for it and AuthNGetInfo questions the key. What the key reported is then written to the entry,
 * and the entry is copied into the list.
 */
#include "authnmanager.h"

#include <algorithm>

#include "authngetinfo.h"
#include "authnlog.h"
#include "hiddevice.h"

static constexpr char kLogModule[] = "classes/authn/authnmanager";

namespace {

constexpr int kDeviceTypeHid = 2;

bool isFidoCollection(const platform::HidDeviceInfo& device) {
  if (!device.isHid || device.deviceType != kDeviceTypeHid) {
    AUTHN_FAIL("Device type isn't HID(%d), %d, continue", kDeviceTypeHid, device.deviceType);
    return false;
  }
  if (device.usagePage != platform::kFidoUsagePage) {
    AUTHN_FAIL("HID Usage Page isn't 0xF1D0, 0x%04X, continue", device.usagePage);
    return false;
  }
  return true;
}

}  // namespace

int EnumerateDevices(std::vector<CTAPCommand>& deviceList, const std::vector<std::string>& extraPaths,
                     const std::vector<std::string>& knownPaths) {
  deviceList.clear();
  int acceptedKeys = 0;
  for (const platform::HidDeviceInfo& device : platform::hidBackend().enumerate(extraPaths)) {
    if (std::find(knownPaths.begin(), knownPaths.end(), device.path) != knownPaths.end()) continue;
    if (!isFidoCollection(device)) continue;

    CTAPCommand entry(device.path.c_str());
    // Set before AuthNGetInfo copies the entry, since CheckDevice judges an entry without IDs as
    // the supported model.
    entry.setDeviceIds(device.vendorId, device.productId);
    AuthNGetInfo info(entry);
    const int check = info.CheckDevice();
    if (check < 0) {
      AUTHN_FAIL("CheckDevice() returns %d", check);
      continue;
    }
    // Filled only for a usable key, so this dereference depends on the check above.
    entry.setKeyCapabilities(*info.matchedCapabilities());
    KeyFacts facts = info.factsFromInfo();
    facts.productName = device.productName;
    entry.setFacts(facts);
    deviceList.push_back(entry);
    AUTHN_INFO("Device#%d", acceptedKeys);
    AUTHN_INFO("Vendor ID: 0x%04X, Product ID: 0x%04X", device.vendorId, device.productId);
    ++acceptedKeys;
  }
  return acceptedKeys;
}

// Tries to open each FIDO node the way the key transport will, and explains a refusal.
#include "access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "hiddevice.h"
#include "quorvex/buildconstants.h"

namespace platform {
namespace {

bool deniedToThisUser(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EACCES || errno == EPERM;
}

// The rule this program installs covers its own model; Debian's libfido2 package brings rules
// for most keys of other makers.
std::string deniedMessage(const std::string& device, bool otherModel = false) {
  const char* whereTheRuleIs = otherModel ? "Debian's libfido2-1 package installs one for most FIDO keys"
                                          : "70-quorvex2-fido.rules, see README.md";
  return "quorvex2: cannot open the FIDO device " + device +
         ": permission denied; give your login access with a udev rule that adds "
         "TAG+=\"uaccess\" (" +
         whereTheRuleIs + "), then replug the key";
}

}  // namespace

std::vector<std::string> fidoAccessProblems(const std::vector<std::string>& extraPaths,
                                            const HidrawLocations& locations) {
  std::vector<std::string> problems;
  for (const HidDeviceInfo& info : describeHidrawNodes(locations.classDirectory, locations.deviceDirectory)) {
    if (info.usagePage != kFidoUsagePage || !deniedToThisUser(info.path)) continue;
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04X:%04X", info.vendorId, info.productId);
    const bool otherModel = info.vendorId != buildconstants::kVendorId || info.productId != buildconstants::kProductId;
    problems.push_back(deniedMessage(info.path + " (" + ids + ")", otherModel));
  }
  for (const std::string& path : extraPaths) {
    if (deniedToThisUser(path)) problems.push_back(deniedMessage(path));
  }
  return problems;
}

}  // namespace platform

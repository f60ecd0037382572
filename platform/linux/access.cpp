// Tries to open each FIDO node the way the key transport will, and explains a refusal.
#include "access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "hiddevice.h"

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

std::string deniedMessage(const std::string& device) {
  return "quorvex2: cannot open the FIDO device " + device +
         ": permission denied; give your login access with a udev rule that adds "
         "TAG+=\"uaccess\" (70-quorvex2-fido.rules, see README.md), then replug the key";
}

}  // namespace

std::vector<std::string> fidoAccessProblems(const std::vector<std::string>& extraPaths,
                                            const HidrawLocations& locations) {
  std::vector<std::string> problems;
  for (const HidDeviceInfo& info : describeHidrawNodes(locations.classDirectory, locations.deviceDirectory)) {
    if (info.usagePage != kFidoUsagePage || !deniedToThisUser(info.path)) continue;
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04X:%04X", info.vendorId, info.productId);
    problems.push_back(deniedMessage(info.path + " (" + ids + ")"));
  }
  for (const std::string& path : extraPaths) {
    if (deniedToThisUser(path)) problems.push_back(deniedMessage(path));
  }
  return problems;
}

}  // namespace platform

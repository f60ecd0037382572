// HID devices on Linux through hidraw nodes: one write(2) per output report (report ID first),
// poll(2) with the time limit and one read(2) per 64-byte input report.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "hiddevice.h"
#include "hidexchange.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline for poll(2): -1 without a limit, never negative otherwise.
class Deadline {
 public:
  explicit Deadline(std::uint32_t timeoutMs)
      : unlimited_(timeoutMs == kNoTimeLimit),
        end_(Clock::now() + std::chrono::milliseconds(unlimited_ ? 0 : timeoutMs)) {}

  int remainingMs() const {
    if (unlimited_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  }

 private:
  bool unlimited_;
  Clock::time_point end_;
};

// Waits until fd is ready for events. Done when ready; TimedOut; WaitFailed with errno; Failed
// with ENODEV when the device is gone (hang-up or error without readiness).
TransferResult waitReady(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, deadline.remainingMs());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {TransferOutcome::WaitFailed, errno};
    }
    if (ready == 0) return {TransferOutcome::TimedOut, 0};
    if (entry.revents & events) return {TransferOutcome::Done, 0};
    if (entry.revents & POLLNVAL) return {TransferOutcome::Failed, EBADF};
    return {TransferOutcome::Failed, ENODEV};
  }
}

// Each transfer is told to the exchange observer (hidexchange.h), with the calling thread; so are
// the opens and ioctls below, for an observer that asks for them.
class HidrawDevice final : public HidDevice {
 public:
  HidrawDevice(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~HidrawDevice() override { ::close(fd_); }
  HidrawDevice(const HidrawDevice&) = delete;
  HidrawDevice& operator=(const HidrawDevice&) = delete;

  TransferResult writeReport(const std::uint8_t* buffer, std::uint32_t timeoutMs) override {
    const TransferResult result = send(buffer, timeoutMs);
    tellExchange(ExchangeDirection::Write, path_, buffer, result);
    return result;
  }

  TransferResult readReport(std::uint8_t* buffer, std::uint32_t timeoutMs) override {
    const TransferResult result = receive(buffer, timeoutMs);
    tellExchange(ExchangeDirection::Read, path_, buffer, result);
    return result;
  }

 private:
  TransferResult send(const std::uint8_t* buffer, std::uint32_t timeoutMs) {
    const Deadline deadline(timeoutMs);
    for (;;) {
      const TransferResult ready = waitReady(fd_, POLLOUT, deadline);
      if (ready.outcome != TransferOutcome::Done) return ready;
      const ssize_t written = ::write(fd_, buffer, kReportBufferSize);
      if (written == static_cast<ssize_t>(kReportBufferSize)) return {TransferOutcome::Done, 0};
      if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return {TransferOutcome::Failed, written < 0 ? errno : EIO};
    }
  }

  TransferResult receive(std::uint8_t* buffer, std::uint32_t timeoutMs) {
    const Deadline deadline(timeoutMs);
    for (;;) {
      const TransferResult ready = waitReady(fd_, POLLIN, deadline);
      if (ready.outcome != TransferOutcome::Done) return ready;
      std::uint8_t report[kReportSize] = {};
      const ssize_t received = ::read(fd_, report, sizeof report);
      if (received > 0) {
        buffer[0] = 0;
        std::memcpy(buffer + 1, report, sizeof report);
        return {TransferOutcome::Done, 0};
      }
      if (received < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return {TransferOutcome::Failed, received < 0 ? errno : ENODEV};
    }
  }

  int fd_;
  std::string path_;
};

std::string readWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// What a system call that returned value (negative on failure, errno then saying why) tells the
// exchange observer.
TransferResult callResult(long value, int error) {
  return value < 0 ? TransferResult{TransferOutcome::Failed, error} : TransferResult{TransferOutcome::Done, 0};
}

// open(2) of a node for reading and writing, shared with other handles, told to the exchange
// observer (hidexchange.h) with the calling thread. errno is the open's on return.
int openNode(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  const int error = errno;
  tellDeviceCall(ExchangeDirection::Open, path, "open", callResult(fd, error));
  errno = error;
  return fd;
}

// ioctl(2) on an open node, told to the exchange observer by its name: the hidraw ioctls wait on
// the device (a FUSE node's server answers them) as a transfer does.
template <class Argument>
int controlNode(int fd, const std::string& path, unsigned long request, const char* name, Argument* argument) {
  const int result = ::ioctl(fd, request, argument);
  const int error = errno;
  tellDeviceCall(ExchangeDirection::Control, path, name, callResult(result, error));
  errno = error;
  return result;
}

// Describes an open node through the hidraw ioctls.
bool describeOpenNode(int fd, const std::string& path, HidDeviceInfo& info) {
  hidraw_devinfo devinfo{};
  int descriptorSize = 0;
  if (controlNode(fd, path, HIDIOCGRAWINFO, "HIDIOCGRAWINFO", &devinfo) < 0) return false;
  if (controlNode(fd, path, HIDIOCGRDESCSIZE, "HIDIOCGRDESCSIZE", &descriptorSize) < 0) return false;
  hidraw_report_descriptor descriptor{};
  descriptor.size = static_cast<__u32>(std::clamp(descriptorSize, 0, HID_MAX_DESCRIPTOR_SIZE));
  if (controlNode(fd, path, HIDIOCGRDESC, "HIDIOCGRDESC", &descriptor) < 0) return false;
  info.vendorId = static_cast<std::uint16_t>(devinfo.vendor);
  info.productId = static_cast<std::uint16_t>(devinfo.product);
  info.usagePage = usagePageOfDescriptor(descriptor.value, descriptor.size);
  // The product string is optional: a device that does not answer still is described.
  char name[256] = {};
  const int nameLength = controlNode(fd, path, HIDIOCGRAWNAME(sizeof name - 1), "HIDIOCGRAWNAME", name);
  if (nameLength > 0) info.productName.assign(name, ::strnlen(name, sizeof name - 1));
  return true;
}

// What tells two names of one device node apart from two nodes.
struct NodeIdentity {
  std::string resolvedPath;  // empty when the path cannot be resolved
  dev_t deviceNumber = 0;    // of a character device; 0 otherwise

  bool sameNode(const NodeIdentity& other) const {
    if (deviceNumber != 0 && deviceNumber == other.deviceNumber) return true;
    return !resolvedPath.empty() && resolvedPath == other.resolvedPath;
  }
};

NodeIdentity identityOf(const std::string& path) {
  NodeIdentity identity;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    identity.resolvedPath = resolved;
    std::free(resolved);
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode)) identity.deviceNumber = status.st_rdev;
  return identity;
}

bool describePath(const std::string& path, HidDeviceInfo& info) {
  const int fd = openNode(path);
  if (fd < 0) return false;
  const bool described = describeOpenNode(fd, path, info);
  ::close(fd);
  info.path = path;
  return described;
}

// Describes <classDirectory>/<name> from sysfs alone, which needs no access to the node.
bool describeSysfsNode(const std::string& classDirectory, const std::string& deviceDirectory, const std::string& name,
                       HidDeviceInfo& info) {
  const std::string device = classDirectory + "/" + name + "/device/";
  std::istringstream uevent(readWholeFile(device + "uevent"));
  unsigned bus = 0, vendor = 0, product = 0;
  bool found = false;
  for (std::string line; std::getline(uevent, line);) {
    if (line.rfind("HID_ID=", 0) == 0 && std::sscanf(line.c_str() + 7, "%x:%x:%x", &bus, &vendor, &product) == 3) {
      found = true;
    }
    if (line.rfind("HID_NAME=", 0) == 0) info.productName = line.substr(9);
  }
  if (!found) return false;
  const std::string descriptor = readWholeFile(device + "report_descriptor");
  info.path = deviceDirectory + "/" + name;
  info.vendorId = static_cast<std::uint16_t>(vendor);
  info.productId = static_cast<std::uint16_t>(product);
  info.usagePage = usagePageOfDescriptor(reinterpret_cast<const std::uint8_t*>(descriptor.data()), descriptor.size());
  return true;
}

std::vector<std::string> hidrawNodeNames(const std::string& classDirectory) {
  std::vector<std::string> names;
  if (DIR* directory = ::opendir(classDirectory.c_str())) {
    while (const dirent* entry = ::readdir(directory)) {
      if (std::strncmp(entry->d_name, "hidraw", 6) == 0) names.emplace_back(entry->d_name);
    }
    ::closedir(directory);
  }
  // hidraw2 before hidraw10: the order the kernel numbered them.
  std::sort(names.begin(), names.end(), [](const std::string& left, const std::string& right) {
    return left.size() != right.size() ? left.size() < right.size() : left < right;
  });
  return names;
}

class HidrawBackend final : public HidBackend {
 public:
  std::unique_ptr<HidDevice> open(const std::string& path, int& errorCode) override {
    const int fd = openNode(path);
    if (fd < 0) {
      errorCode = errno;
      return nullptr;
    }
    errorCode = 0;
    return std::make_unique<HidrawDevice>(fd, path);
  }

  // A path given on top of the scan that names a node already listed (the same device number,
  // or the same file once links are resolved) is listed once, under its first name.
  std::vector<HidDeviceInfo> enumerate(const std::vector<std::string>& extraPaths) override {
    std::vector<HidDeviceInfo> devices = describeHidrawNodes("/sys/class/hidraw", "/dev");
    std::vector<NodeIdentity> listed;
    for (const HidDeviceInfo& device : devices) listed.push_back(identityOf(device.path));
    for (const std::string& path : extraPaths) {
      const NodeIdentity identity = identityOf(path);
      if (std::any_of(listed.begin(), listed.end(),
                      [&](const NodeIdentity& known) { return known.sameNode(identity); })) {
        continue;
      }
      HidDeviceInfo info;
      if (describePath(path, info)) {
        devices.push_back(info);
        listed.push_back(identity);
      }
    }
    return devices;
  }
};

}  // namespace

std::vector<HidDeviceInfo> describeHidrawNodes(const std::string& classDirectory, const std::string& deviceDirectory) {
  std::vector<HidDeviceInfo> devices;
  for (const std::string& name : hidrawNodeNames(classDirectory)) {
    HidDeviceInfo info;
    if (describeSysfsNode(classDirectory, deviceDirectory, name, info)) devices.push_back(info);
  }
  return devices;
}

HidBackend& hidrawBackend() {
  static HidrawBackend backend;
  return backend;
}

}  // namespace platform

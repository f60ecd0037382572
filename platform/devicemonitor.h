// Notices HID devices appearing and disappearing: the machine's hidraw nodes (udev) and the
// extra device paths given on the command line (a watch on their folders). The owner polls the
// file descriptors and calls readEvents when one is readable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct DeviceEvent {
  enum class Kind { Arrival, Removal };
  Kind kind;
  std::string path;
  // Known for arrivals udev describes (0 otherwise: a watched path is not opened to read them).
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
};

class DeviceMonitor {
 public:
  // extraPaths: the command line's device paths, watched as well.
  explicit DeviceMonitor(std::vector<std::string> extraPaths);
  ~DeviceMonitor();
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  // The descriptors to wait on for readability.
  std::vector<int> fileDescriptors() const;
  // The events waiting on fd, without blocking.
  std::vector<DeviceEvent> readEvents(int fd);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

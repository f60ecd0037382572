// Device arrival and removal on Linux: udev events of the hidraw subsystem for the machine's
// devices, and inotify on the folders of the extra paths (a symlink that appears or goes).
#include "devicemonitor.h"

#include <libudev.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "hiddevice.h"

namespace platform {

// Turns two independent kernel event sources into one list of device events. The constructor opens
// them, and a source that cannot be set up stays null or -1 and is left out from then on, without
// an error. The caller polls what fileDescriptors gives and passes a ready descriptor to
// readEvents, which picks the matching reader. Each reader drains its source, so one wake-up can
// yield several events or none. This struct owns the handles until the monitor's destructor
// releases them.
struct DeviceMonitor::Impl {
  udev* context = nullptr;
  udev_monitor* monitor = nullptr;
  int inotifyFd = -1;
  struct Watch {
    int descriptor;
    std::string folder;
    std::string name;
    std::string path;
  };
  std::vector<Watch> watches;

  std::vector<DeviceEvent> readUdev();
  std::vector<DeviceEvent> readInotify();
};

namespace {

// Climbs from the hidraw node to its HID parent, whose HID_ID reads bus:vendor:product in hex:
// "0003:00001234:0000ABCD" gives 0x1234 and 0xABCD. On false both outputs keep their values. The
// parent belongs to the child device and must not be released here.
bool idsOfHidDevice(udev_device* device, std::uint16_t& vendorId, std::uint16_t& productId) {
  udev_device* hid = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr);
  const char* hidId = hid != nullptr ? udev_device_get_property_value(hid, "HID_ID") : nullptr;
  unsigned bus = 0, vendor = 0, product = 0;
  if (hidId == nullptr || std::sscanf(hidId, "%x:%x:%x", &bus, &vendor, &product) != 3) return false;
  vendorId = static_cast<std::uint16_t>(vendor);
  productId = static_cast<std::uint16_t>(product);
  return true;
}

}  // namespace

DeviceMonitor::DeviceMonitor(std::vector<std::string> extraPaths) : impl_(std::make_unique<Impl>()) {
  impl_->context = udev_new();
  if (impl_->context != nullptr) {
    // The "udev" source delivers events after the udev rules have run, so permissions they grant
    // are in place; "kernel" would report earlier.
    impl_->monitor = udev_monitor_new_from_netlink(impl_->context, "udev");
    if (impl_->monitor != nullptr) {
      udev_monitor_filter_add_match_subsystem_devtype(impl_->monitor, "hidraw", nullptr);
      if (udev_monitor_enable_receiving(impl_->monitor) < 0) {
        udev_monitor_unref(impl_->monitor);
        impl_->monitor = nullptr;
      }
    }
  }
  if (extraPaths.empty()) return;
  impl_->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl_->inotifyFd < 0) return;
  for (const std::string& path : extraPaths) {
    const std::filesystem::path device(path);
    std::string folder = device.parent_path().string();
    // A bare name such as "key0" has no parent part, so the current folder is watched.
    if (folder.empty()) folder = ".";
    // Watching the folder lets a path be reported that does not exist yet. Two paths in one folder
    // get the same descriptor, so the name must tell them apart.
    const int descriptor =
        ::inotify_add_watch(impl_->inotifyFd, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM);
    if (descriptor >= 0) {
      impl_->watches.push_back({descriptor, folder, device.filename().string(), path});
    }
  }
}

DeviceMonitor::~DeviceMonitor() {
  if (impl_->monitor != nullptr) udev_monitor_unref(impl_->monitor);
  if (impl_->context != nullptr) udev_unref(impl_->context);
  if (impl_->inotifyFd >= 0) ::close(impl_->inotifyFd);
}

std::vector<int> DeviceMonitor::fileDescriptors() const {
  std::vector<int> descriptors;
  if (impl_->monitor != nullptr) descriptors.push_back(udev_monitor_get_fd(impl_->monitor));
  if (impl_->inotifyFd >= 0) descriptors.push_back(impl_->inotifyFd);
  return descriptors;
}

std::vector<DeviceEvent> DeviceMonitor::readEvents(int fd) {
  if (impl_->monitor != nullptr && fd == udev_monitor_get_fd(impl_->monitor)) return impl_->readUdev();
  if (fd == impl_->inotifyFd) return impl_->readInotify();
  return {};
}

std::vector<DeviceEvent> DeviceMonitor::Impl::readUdev() {
  std::vector<DeviceEvent> events;
  while (udev_device* device = udev_monitor_receive_device(monitor)) {
    const char* action = udev_device_get_action(device);
    const char* node = udev_device_get_devnode(device);
    if (action != nullptr && node != nullptr) {
      DeviceEvent event{DeviceEvent::Kind::Arrival, node};
      if (std::strcmp(action, "add") == 0) {
        // The result may be ignored: without ids the arrival is still reported, with the event's
        // default ids.
        idsOfHidDevice(device, event.vendorId, event.productId);
        events.push_back(event);
      } else if (std::strcmp(action, "remove") == 0) {
        event.kind = DeviceEvent::Kind::Removal;
        events.push_back(event);
      }
    }
    udev_device_unref(device);
  }
  return events;
}

std::vector<DeviceEvent> DeviceMonitor::Impl::readInotify() {
  std::vector<DeviceEvent> events;
  // Records are read in place through a cast, hence the alignment.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t length = ::read(inotifyFd, buffer, sizeof buffer);
    // An emptied queue ends the loop with EAGAIN, because the descriptor is non-blocking.
    if (length <= 0) break;
    for (ssize_t offset = 0; offset < length;) {
      const auto* change = reinterpret_cast<const inotify_event*>(buffer + offset);
      // Records vary in length: a 16-byte header plus len bytes of NUL-padded name, so len 16
      // advances by 32.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + change->len);
      const std::string name = change->len > 0 ? change->name : "";
      // No early exit: a path given twice has two entries, and each yields its event.
      for (const Watch& watch : watches) {
        if (watch.descriptor != change->wd || watch.name != name) continue;
        // The events are read on the window's thread: the node is not opened here (what it is
        // is asked by the discovery that follows, off that thread).
        if (change->mask & (IN_CREATE | IN_MOVED_TO)) {
          events.push_back({DeviceEvent::Kind::Arrival, watch.path});
        } else if (change->mask & (IN_DELETE | IN_MOVED_FROM)) {
          events.push_back({DeviceEvent::Kind::Removal, watch.path});
        }
      }
    }
  }
  return events;
}

}  // namespace platform

// The HID device layer under the key transport: open a HID node by path, move single reports
// with a time limit, close; and list the HID collections of the machine.
//
// The Linux implementation talks to hidraw nodes (platform/linux/); each transfer of a hidraw
// device is told, with its thread, to the exchange observer (hidexchange.h). Tests put an
// in-memory backend in its place with setHidBackend().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Every transfer moves 65 bytes: byte 0 is the report ID (always 0), bytes 1 to 64 the report.
inline constexpr std::size_t kReportBufferSize = 65;
inline constexpr std::size_t kReportSize = 64;
// A time limit of this value means no limit at all.
inline constexpr std::uint32_t kNoTimeLimit = 0xFFFFFFFF;
// The FIDO usage page of CTAPHID interfaces.
inline constexpr std::uint16_t kFidoUsagePage = 0xF1D0;

enum class TransferOutcome {
  Done,        // the report went out or came in
  Failed,      // the device refused the transfer; error holds errno
  TimedOut,    // the time limit ran out; nothing was transferred
  WaitFailed,  // waiting for the device failed; error holds errno
};

struct TransferResult {
  TransferOutcome outcome = TransferOutcome::Failed;
  int error = 0;
};

// One open HID device. Not shared between threads.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Writes buffer[0..64]: the report ID 0 and the 64-byte report.
  virtual TransferResult writeReport(const std::uint8_t* buffer, std::uint32_t timeoutMs) = 0;
  // Reads one 64-byte report into buffer[1..64] and sets buffer[0] to 0.
  virtual TransferResult readReport(std::uint8_t* buffer, std::uint32_t timeoutMs) = 0;
};

// One HID collection as enumeration reports it.
struct HidDeviceInfo {
  std::string path;
  bool isHid = true;   // false for an input device that is no HID collection
  int deviceType = 2;  // the device type reported with isHid (2: HID)
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t usagePage = 0;
  std::string productName;  // the USB product string (HIDIOCGRAWNAME, or sysfs HID_NAME); may be empty
};

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // Opens an existing device for reading and writing, shared with other handles. On failure
  // returns null and sets errorCode to errno.
  virtual std::unique_ptr<HidDevice> open(const std::string& path, int& errorCode) = 0;
  // The HID collections of the machine followed by the extra paths, described as far as they
  // can be read; a path that cannot be read is left out.
  virtual std::vector<HidDeviceInfo> enumerate(const std::vector<std::string>& extraPaths) = 0;
};

// The backend in use: the hidraw one unless a test has set another.
HidBackend& hidBackend();
// Makes backend the one in use; null restores hidraw. Call before any device is opened.
void setHidBackend(HidBackend* backend);

// The hidraw backend itself, for code that wants it whatever is set.
HidBackend& hidrawBackend();

// The hidraw nodes described under a sysfs class directory ("/sys/class/hidraw"), from sysfs
// alone (no node is opened); each path is <deviceDirectory>/<node name>.
std::vector<HidDeviceInfo> describeHidrawNodes(const std::string& classDirectory, const std::string& deviceDirectory);

// Reads the first Usage Page item of a HID report descriptor; 0 if there is none.
std::uint16_t usagePageOfDescriptor(const std::uint8_t* descriptor, std::size_t length);

}  // namespace platform

/*
 * Wraps each device opened through hidraw so that successful writes are also copied, with the
 * writing thread's number, into one list shared by all handles. Reads and enumeration pass
 * straight through. Build the backend on the window thread, since its constructor notes the
 * calling thread as number 0, and keep it alive longer than the devices it opened.
 */
#include "recordinghid.h"

#include <algorithm>

namespace traces {
namespace {

// The number of the calling thread, given at its first report: a thread's own, even where the
// system hands a finished thread's ID to a new one.
thread_local int threadNumber = -1;

class RecordingDevice : public platform::HidDevice {
 public:
  RecordingDevice(std::unique_ptr<platform::HidDevice> device, RecordingHidBackend& backend)
      : device_(std::move(device)), backend_(backend) {}

  platform::TransferResult writeReport(const std::uint8_t* buffer, std::uint32_t timeoutMs) override {
    const platform::TransferResult result = device_->writeReport(buffer, timeoutMs);
    // Failed and timed-out writes are left out, so a retried report is listed once.
    if (result.outcome == platform::TransferOutcome::Done) backend_.keep(buffer);
    return result;
  }

  platform::TransferResult readReport(std::uint8_t* buffer, std::uint32_t timeoutMs) override {
    return device_->readReport(buffer, timeoutMs);
  }

 private:
  std::unique_ptr<platform::HidDevice> device_;
  RecordingHidBackend& backend_;
};

}  // namespace

RecordingHidBackend::RecordingHidBackend() : windowThread_(std::this_thread::get_id()) {
  platform::setHidBackend(this);
}

RecordingHidBackend::~RecordingHidBackend() { platform::setHidBackend(nullptr); }

std::unique_ptr<platform::HidDevice> RecordingHidBackend::open(const std::string& path, int& errorCode) {
  // Names the hidraw backend directly: the one in use is this object, and going through it would
  // recurse.
  std::unique_ptr<platform::HidDevice> device = platform::hidrawBackend().open(path, errorCode);
  if (device == nullptr) return nullptr;
  return std::make_unique<RecordingDevice>(std::move(device), *this);
}

std::vector<platform::HidDeviceInfo> RecordingHidBackend::enumerate(const std::vector<std::string>& extraPaths) {
  return platform::hidrawBackend().enumerate(extraPaths);
}

std::vector<Written> RecordingHidBackend::written() const {
  std::lock_guard guard(lock_);
  return written_;
}

void RecordingHidBackend::clear() {
  std::lock_guard guard(lock_);
  written_.clear();
}

void RecordingHidBackend::keep(const std::uint8_t* buffer) {
  Written written;
  std::copy(buffer, buffer + written.report.size(), written.report.begin());
  // Guards the thread counter as well as the list, so two new threads cannot draw the same number.
  std::lock_guard guard(lock_);
  if (std::this_thread::get_id() == windowThread_) {
    threadNumber = 0;
  } else if (threadNumber <= 0) {
    // The first worker to write gets 1, the next 2; clear() does not restart the count.
    threadNumber = ++threads_;
  }
  written.thread = threadNumber;
  written_.push_back(written);
}

}  // namespace traces

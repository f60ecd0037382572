// A HID backend that passes everything through to the real hidraw one and keeps a copy of every
// output report the program writes, across all its handles, in the order they went out. The
// reference-trace tests read the program's requests from it byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hiddevice.h"

namespace traces {

// One output report as written: the report ID (byte 0) and the 64-byte report.
using Report = std::array<std::uint8_t, platform::kReportBufferSize>;

// A report and the thread that wrote it.
struct Written {
  Report report;
  // 0: the thread that made the backend (the program's window thread); every other thread its
  // own number, from 1.
  int thread = 0;
};

class RecordingHidBackend : public platform::HidBackend {
 public:
  // Installs itself as the backend in use; the destructor puts hidraw back. Create it before
  // the program opens any device.
  RecordingHidBackend();
  ~RecordingHidBackend() override;
  RecordingHidBackend(const RecordingHidBackend&) = delete;
  RecordingHidBackend& operator=(const RecordingHidBackend&) = delete;

  std::unique_ptr<platform::HidDevice> open(const std::string& path, int& errorCode) override;
  std::vector<platform::HidDeviceInfo> enumerate(const std::vector<std::string>& extraPaths) override;

  // The reports written so far (those the device took), oldest first.
  std::vector<Written> written() const;
  // Forgets the reports written so far.
  void clear();

  // Called by the devices it opened.
  void keep(const std::uint8_t* buffer);

 private:
  const std::thread::id windowThread_;
  mutable std::mutex lock_;
  std::vector<Written> written_;
  int threads_ = 0;
};

}  // namespace traces

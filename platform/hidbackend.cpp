/*
 * Keeps the process-wide choice of HID backend in one atomic pointer, with hidraw as the fallback,
 * and walks report descriptors item by item to find their usage page.
 */
#include "hiddevice.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<HidBackend*> installedBackend{nullptr};

}  // namespace

HidBackend& hidBackend() {
  HidBackend* backend = installedBackend.load(std::memory_order_acquire);
  return backend != nullptr ? *backend : hidrawBackend();
}

// Only the pointer is stored, so the caller keeps ownership and the backend must outlive its use.
void setHidBackend(HidBackend* backend) { installedBackend.store(backend, std::memory_order_release); }

std::uint16_t usagePageOfDescriptor(const std::uint8_t* descriptor, std::size_t length) {
  constexpr std::uint8_t kLongItem = 0xFE;
  constexpr std::uint8_t kUsagePageTag = 0x04;  // global item, tag 0
  std::size_t offset = 0;
  while (descriptor != nullptr && offset < length) {
    const std::uint8_t prefix = descriptor[offset];
    std::size_t dataSize = 0;
    std::size_t headerSize = 1;
    if (prefix == kLongItem) {
      if (offset + 1 >= length) break;
      dataSize = descriptor[offset + 1];
      headerSize = 3;
    } else {
      // The two low bits code the data size, and code 3 means four bytes.
      dataSize = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
    }
    // An item cut short ends the walk with 0; offset < length keeps the subtraction from wrapping.
    if (headerSize + dataSize > length - offset) break;
    if (prefix != kLongItem && (prefix & 0xFC) == kUsagePageTag) {
      std::uint16_t page = 0;
      for (std::size_t index = 0; index < dataSize && index < 2; ++index) {
        // Data is little-endian: the item 06 D0 F1 gives 0xD0, then 0xF1 << 8, so 0xF1D0.
        page |= static_cast<std::uint16_t>(descriptor[offset + 1 + index] << (8 * index));
      }
      return page;
    }
    offset += headerSize + dataSize;
  }
  return 0;
}

}  // namespace platform

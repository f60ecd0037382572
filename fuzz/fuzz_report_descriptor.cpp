// The usage-page lookup over a report descriptor, which enumeration reads from each device:
// any bytes, no read past them, and a page only from a Usage Page item that lies whole inside.
#include <cstddef>
#include <cstdint>

#include "fuzzkey.h"
#include "hiddevice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint16_t page = platform::usagePageOfDescriptor(data, size);
  // A Usage Page item is a short global item with tag 0; its data may be 0, 1, 2 or 4 bytes.
  // Without one among the first bytes' prefixes, the page must be 0.
  bool anyUsagePagePrefix = false;
  for (std::size_t index = 0; index < size; ++index) {
    if ((data[index] & 0xFC) == 0x04) anyUsagePagePrefix = true;
  }
  fuzzkey::check(page == 0 || anyUsagePagePrefix, "a page reported without a Usage Page item");
  // Removing the last byte can only lose the item it completes, never find another page.
  if (size > 0) {
    const std::uint16_t shorter = platform::usagePageOfDescriptor(data, size - 1);
    fuzzkey::check(shorter == 0 || shorter == page, "a shorter descriptor reports another page");
  }
  return 0;
}

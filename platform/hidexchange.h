// Which thread talks to a key: every report a hidraw device moves is told, with the thread that
// moved it, to one process-wide observer. None is set in the program; tests set one to check
// that the window's thread never waits on a key. Without an observer a transfer costs one relaxed
// atomic load more.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

#include "hiddevice.h"

namespace platform {

enum class ExchangeDirection { Write, Read };

// One transfer, as the observer is told of it. The views are valid during the call only.
struct ExchangeEvent {
  ExchangeDirection direction = ExchangeDirection::Write;
  std::thread::id thread;  // the thread that made the transfer
  std::string_view path;   // the device's path as it was opened
  // The 65-byte buffer (report ID 0, then the report) when the transfer is Done; null otherwise.
  const std::uint8_t* report = nullptr;
  TransferResult result;
};

using ExchangeObserver = std::function<void(const ExchangeEvent&)>;

// Makes observer the one told of every transfer from now on; an empty one ends the telling. The
// observer is called on the transferring thread, after the transfer, one call at a time (under a
// lock, so it needs none of its own); once this returns, the observer it replaced is not called
// again. The observer must not call this function.
void setExchangeObserver(ExchangeObserver observer);

// Tells the observer, if one is set, of a transfer. buffer: the report moved (Done), or null.
void tellExchange(ExchangeDirection direction, std::string_view path, const std::uint8_t* buffer,
                  TransferResult result);

}  // namespace platform

// Which thread talks to a key: every report a hidraw device moves is told, with the thread that
// moved it, to one process-wide observer; an observer that asks for them is told as well of each
// open of a node and each ioctl on one (its description and product string), which wait on the
// device as a transfer does. None is set in the program; tests set one to check that the window's
// thread never waits on a key. Without an observer a transfer, an open or an ioctl costs one
// relaxed atomic load more.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

#include "hiddevice.h"

namespace platform {

// What the device was asked: a report written or read, the node opened, or an ioctl on it.
enum class ExchangeDirection { Write, Read, Open, Control };

// What an observer is told of: the reports alone, or every call that waits on the device.
enum class ExchangeScope { Transfers, TransfersOpensAndControls };

// One call on a device, as the observer is told of it. The views are valid during the call only.
struct ExchangeEvent {
  ExchangeDirection direction = ExchangeDirection::Write;
  std::thread::id thread;  // the thread that made the call
  std::string_view path;   // the device's path as it was opened
  // The 65-byte buffer (report ID 0, then the report) when a transfer is Done; null otherwise.
  const std::uint8_t* report = nullptr;
  // Done, or Failed with errno (an open or ioctl that failed).
  TransferResult result;
  // For Open "open", for Control the ioctl's name ("HIDIOCGRAWINFO", ...); empty for transfers.
  std::string_view call;
};

using ExchangeObserver = std::function<void(const ExchangeEvent&)>;

// Makes observer the one told of every transfer from now on, and of every open and ioctl when
// scope asks for them; an empty one ends the telling. The observer is called on the calling
// thread, after the call, one call at a time (under a lock, so it needs none of its own); once
// this returns, the observer it replaced is not called again. The observer must not call this
// function.
void setExchangeObserver(ExchangeObserver observer, ExchangeScope scope = ExchangeScope::Transfers);

// Tells the observer, if one is set, of a transfer. buffer: the report moved (Done), or null.
void tellExchange(ExchangeDirection direction, std::string_view path, const std::uint8_t* buffer,
                  TransferResult result);

// Tells an observer that asked for them of an open (Open) or an ioctl (Control) named call.
void tellDeviceCall(ExchangeDirection direction, std::string_view path, std::string_view call, TransferResult result);

}  // namespace platform

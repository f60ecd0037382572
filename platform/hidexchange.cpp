#include "hidexchange.h"

#include <atomic>
#include <mutex>

namespace platform {
namespace {

// How far the installed observer listens, as one value a call can read without the lock.
enum Listening : int { kNobody = 0, kTransfers = 1, kEveryCall = 2 };

// The observer lives on the heap and is read under the lock only; `listening` lets a call that
// no one listens to pass with one relaxed load. A call that reads it as kNobody just as a test
// sets an observer goes untold, which is harmless: tests set the observer before the exchanges
// they look at start.
std::atomic<int> listening{kNobody};
std::mutex observerLock;
ExchangeObserver* installedObserver = nullptr;

// Calls the observer if it still listens as far as needed: the level read before the lock may
// belong to an observer replaced meanwhile, the one read under it does not.
void tell(const ExchangeEvent& event, int needed) {
  std::lock_guard guard(observerLock);
  if (installedObserver != nullptr && listening.load(std::memory_order_relaxed) >= needed) (*installedObserver)(event);
}

}  // namespace

void setExchangeObserver(ExchangeObserver observer, ExchangeScope scope) {
  ExchangeObserver* replacement = observer ? new ExchangeObserver(std::move(observer)) : nullptr;
  ExchangeObserver* replaced = nullptr;
  const int level = replacement == nullptr                              ? kNobody
                    : scope == ExchangeScope::TransfersOpensAndControls ? kEveryCall
                                                                        : kTransfers;
  {
    std::lock_guard guard(observerLock);
    replaced = installedObserver;
    installedObserver = replacement;
    listening.store(level, std::memory_order_relaxed);
  }
  // No call can be under way: calls hold the lock and find the replacement now.
  delete replaced;
}

void tellExchange(ExchangeDirection direction, std::string_view path, const std::uint8_t* buffer,
                  TransferResult result) {
  if (listening.load(std::memory_order_relaxed) < kTransfers) return;
  const bool done = result.outcome == TransferOutcome::Done;
  tell(ExchangeEvent{direction, std::this_thread::get_id(), path, done ? buffer : nullptr, result, {}}, kTransfers);
}

void tellDeviceCall(ExchangeDirection direction, std::string_view path, std::string_view call, TransferResult result) {
  if (listening.load(std::memory_order_relaxed) < kEveryCall) return;
  tell(ExchangeEvent{direction, std::this_thread::get_id(), path, nullptr, result, call}, kEveryCall);
}

}  // namespace platform

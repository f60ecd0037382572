#include "hidexchange.h"

#include <atomic>
#include <mutex>

namespace platform {
namespace {

// The observer lives on the heap and is read under the lock only; `observed` lets a transfer
// without observer pass with one relaxed load. A transfer that reads it as false just as a test
// sets an observer goes untold, which is harmless: tests set the observer before the exchanges
// they look at start.
std::atomic<bool> observed{false};
std::mutex observerLock;
ExchangeObserver* installedObserver = nullptr;

}  // namespace

void setExchangeObserver(ExchangeObserver observer) {
  ExchangeObserver* replacement = observer ? new ExchangeObserver(std::move(observer)) : nullptr;
  ExchangeObserver* replaced = nullptr;
  {
    std::lock_guard guard(observerLock);
    replaced = installedObserver;
    installedObserver = replacement;
    observed.store(replacement != nullptr, std::memory_order_relaxed);
  }
  // No call can be under way: calls hold the lock and find the replacement now.
  delete replaced;
}

void tellExchange(ExchangeDirection direction, std::string_view path, const std::uint8_t* buffer,
                  TransferResult result) {
  if (!observed.load(std::memory_order_relaxed)) return;
  std::lock_guard guard(observerLock);
  if (installedObserver == nullptr) return;
  const bool done = result.outcome == TransferOutcome::Done;
  (*installedObserver)(ExchangeEvent{direction, std::this_thread::get_id(), path, done ? buffer : nullptr, result});
}

}  // namespace platform

/*
 * Passes work from other threads to the window's thread through a locked queue and an eventfd that
 * wakes Qt's event loop. start() must run on the window's thread, whose id it records; run() then
 * queues work or, on that thread, calls it directly. Before start() and after stop(), run()
 * discards its work.
 */
#include "uithread.h"

#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace uithread {
namespace {

struct Dispatcher {
  std::thread::id uiThread = std::this_thread::get_id();
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::unique_ptr<QSocketNotifier> notifier;
  std::deque<std::function<void()>> pending;

  ~Dispatcher() {
    // The notifier goes first, so it never watches a closed descriptor.
    notifier.reset();
    if (wakeFd >= 0) ::close(wakeFd);
  }
};

std::mutex dispatcherLock;
std::unique_ptr<Dispatcher> dispatcher;

// On the window's thread: everything handed over so far, in order.
void runPending() {
  std::deque<std::function<void()>> ready;
  {
    const std::lock_guard<std::mutex> guard(dispatcherLock);
    if (dispatcher == nullptr) return;
    std::uint64_t count = 0;
    // One read resets the counter: three writes may cause one pass that runs all three.
    [[maybe_unused]] const ssize_t drained = ::read(dispatcher->wakeFd, &count, sizeof count);
    ready.swap(dispatcher->pending);
  }
  for (const std::function<void()>& work : ready) work();
}

}  // namespace

void start() {
  auto created = std::make_unique<Dispatcher>();
  created->notifier = std::make_unique<QSocketNotifier>(created->wakeFd, QSocketNotifier::Read);
  QObject::connect(created->notifier.get(), &QSocketNotifier::activated, [] { runPending(); });
  const std::lock_guard<std::mutex> guard(dispatcherLock);
  dispatcher = std::move(created);
}

void stop() {
  std::unique_ptr<Dispatcher> stopped;
  {
    const std::lock_guard<std::mutex> guard(dispatcherLock);
    // Destroyed after unlocking, since discarded work may own objects whose destructors call
    // run().
    stopped = std::move(dispatcher);
  }
}

void run(std::function<void()> work) {
  {
    const std::lock_guard<std::mutex> guard(dispatcherLock);
    if (dispatcher == nullptr) return;
    if (std::this_thread::get_id() != dispatcher->uiThread) {
      dispatcher->pending.push_back(std::move(work));
      const std::uint64_t one = 1;
      // Written under the lock, so stop() cannot close the descriptor meanwhile.
      [[maybe_unused]] const ssize_t woken = ::write(dispatcher->wakeFd, &one, sizeof one);
      return;
    }
  }
  // On the window's thread already; outside the lock, since the work may hand over more.
  work();
}

}  // namespace uithread

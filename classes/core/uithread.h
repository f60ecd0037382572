// Hands work from a worker thread to the window's thread.
//
// Work waits in a queue of our own under a lock and an eventfd wakes the window's thread, so
// the hand-over is ordered by primitives every tool (ThreadSanitizer included) can see.
#pragma once

#include <functional>

namespace uithread {

// Starts taking work, on the calling thread, which must be the window's thread.
void start();
// Stops taking work; work handed over afterwards, or still waiting, is dropped.
void stop();
// Runs work on the window's thread: at once when called there, else queued. Dropped when no
// window's thread takes work.
void run(std::function<void()> work);

}  // namespace uithread

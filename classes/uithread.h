// Hands work from a worker thread to the window's thread.
#pragma once

#include <functional>

class QObject;

namespace uithread {

// The object whose thread runs handed-over work; null when the window's loop has ended.
void setReceiver(QObject* receiver);
// Runs work on the window's thread: at once when called there, else queued. Dropped when
// the window's loop has ended.
void run(std::function<void()> work);

}  // namespace uithread

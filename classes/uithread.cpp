#include "uithread.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <mutex>

namespace uithread {
namespace {

std::mutex receiverLock;
QObject* currentReceiver = nullptr;

}  // namespace

void setReceiver(QObject* receiver) {
  const std::lock_guard<std::mutex> guard(receiverLock);
  currentReceiver = receiver;
}

void run(std::function<void()> work) {
  {
    const std::lock_guard<std::mutex> guard(receiverLock);
    if (currentReceiver == nullptr) return;
    if (QThread::currentThread() != currentReceiver->thread()) {
      QMetaObject::invokeMethod(currentReceiver, std::move(work), Qt::QueuedConnection);
      return;
    }
  }
  // On the window's thread already; outside the lock, since the work may hand over more.
  work();
}

}  // namespace uithread

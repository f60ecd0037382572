/*
 * Prints a labelled timestamp to standard error for two start-up moments: an event filter catches
 * the first paint and a static flag limits the list line to one.
 */
#include "timingreport.h"

#include <QDateTime>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace timingreport {
namespace {

void report(const char* moment) {
  std::fprintf(stderr, "timing %s %lld\n", moment, static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
  std::fflush(stderr);
}

class FirstPaintWatch final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      // Removed at once because deleteLater waits for the event loop, and another paint before
      // then would be reported too.
      watched->removeEventFilter(this);
      // Reported once the paint has been handled.
      QTimer::singleShot(0, [] { report("first-frame"); });
      deleteLater();
    }
    return false;
  }
};

}  // namespace

bool enabled() { return std::getenv("QUORVEX2_REPORT_TIMING") != nullptr; }

void watchFirstFrame(QWidget* viewport) {
  if (!enabled() || viewport == nullptr) return;
  // The viewport is the watch's parent, so the watch is freed with it even if no paint comes.
  viewport->installEventFilter(new FirstPaintWatch(viewport));
}

void listShown() {
  static bool reported = false;
  if (!enabled() || reported) return;
  reported = true;
  report("list-shown");
}

}  // namespace timingreport

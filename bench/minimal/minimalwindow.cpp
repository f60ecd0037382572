// The least a Qt Widgets program of our window's kind costs: a fixed 500 by 600 window that
// shows one of our images, and nothing else. The start-up benchmark runs it beside the program
// and prints both, so our figures are read against what Qt itself takes on this machine.
//
// With QUORVEX2_REPORT_TIMING set it writes "timing first-frame <ms since the epoch>" to
// standard error once the first paint has been handled, as the program does.
#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QLabel>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "imageids.h"
#include "images.h"

namespace {

class FirstPaintReport final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      watched->removeEventFilter(this);
      QTimer::singleShot(0, [] {
        std::fprintf(stderr, "timing first-frame %lld\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
        std::fflush(stderr);
      });
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QLabel window;
  window.setWindowTitle(QStringLiteral("Minimal window"));
  window.setFixedSize(500, 600);
  window.setAlignment(Qt::AlignCenter);
  window.setStyleSheet(QStringLiteral("background: white"));
  window.setPixmap(resources::loadNamedPixmap(img::kKeyUpright219));
  FirstPaintReport report;
  if (std::getenv("QUORVEX2_REPORT_TIMING") != nullptr) window.installEventFilter(&report);
  window.show();
  return application.exec();
}

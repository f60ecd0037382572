/*
 * Forwards the window's opening, stopping and closing to the single Director instance.
 */
#include "window.h"

#include "director.h"
#include "timingreport.h"

namespace window {

void open(const char* title) {
  scene::Director& director = scene::Director::instance();
  director.createWindow(QString::fromUtf8(title));
  // Installed before show, so the first paint cannot come before the watch.
  timingreport::watchFirstFrame(director.view().viewport());
  director.view().show();
}

void stopRunningScreen() {
  if (scene::Scene* running = scene::Director::instance().runningScene()) running->stopAllActions();
}

void close() { scene::Director::instance().shutdown(); }

}  // namespace window

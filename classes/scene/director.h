// The one window and the running screen: runs the first screen, replaces screens with a
// 0.2 s cross-fade, and drives actions (its frame timer runs only while an action does).
#pragma once

#include <QElapsedTimer>
#include <QGraphicsView>
#include <QTimer>

#include <memory>

#include "scene.h"

namespace scene {

class Director {
 public:
  static Director& instance();

  // The window: fixed 500 by 600, titled as given. Made on first use.
  QGraphicsView& view();
  void createWindow(const QString& title);

  void runWithScene(Scene* first);
  // Replaces the running scene after a cross-fade of the given length.
  void replaceScene(Scene* next, double crossFadeSeconds = 0.2);
  Scene* runningScene() const { return running_; }
  // True while a cross-fade is under way.
  bool inTransition() const { return fadeCover_ != nullptr; }
  // True while actions run and frames are drawn for them.
  bool animating() const { return frameTimer_.isActive(); }

  // Ends the window and every screen (at the end of the program).
  void shutdown();

 private:
  Director();
  void startFrames();
  void frame();
  void finishTransition();

  std::unique_ptr<QGraphicsView> view_;
  Scene* running_ = nullptr;
  Sprite* fadeCover_ = nullptr;
  QTimer frameTimer_;
  QElapsedTimer sinceFrame_;
};

}  // namespace scene

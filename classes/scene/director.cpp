/*
 * Shows one scene at a time in a single window and drives actions with a timer. A scene change
 * takes effect at once: the next scene is shown and entered straight away, while a picture of the
 * old one fades out above it as the next scene's own child. The fade is itself an action; adding
 * an action starts the timer, each frame ticks the actions by the time passed, and the timer stops
 * when none are left.
 */
#include "director.h"

#include <QScrollBar>

#include "accessibility.h"

namespace scene {
namespace {

constexpr int kFrameIntervalMs = 16;
constexpr double kCoverZOrder = 1e6;

}  // namespace

Director& Director::instance() {
  static Director director;
  return director;
}

Director::Director() {
  frameTimer_.setInterval(kFrameIntervalMs);
  QObject::connect(&frameTimer_, &QTimer::timeout, [this] { frame(); });
  ActionManager::instance().onActionAdded = [this] { startFrames(); };
}

QGraphicsView& Director::view() {
  if (view_ == nullptr) createWindow(QString());
  return *view_;
}

void Director::createWindow(const QString& title) {
  view_ = std::make_unique<QGraphicsView>();
  view_->setWindowTitle(title);
  view_->setFrameShape(QFrame::NoFrame);
  view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view_->setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
  view_->setViewportUpdateMode(QGraphicsView::MinimalViewportUpdate);
  view_->setSceneRect(0, 0, kDesignWidth, kDesignHeight);
  view_->setFixedSize(static_cast<int>(kDesignWidth), static_cast<int>(kDesignHeight));
  view_->setBackgroundBrush(Qt::white);
  view_->setFocusPolicy(Qt::StrongFocus);
  accessibility::install(*view_);
}

void Director::runWithScene(Scene* first) {
  if (first == nullptr) return;
  running_ = first;
  view().setScene(first);
  accessibility::screenChanged(view());
  first->onEnter();
  first->onEnterTransitionDidFinish();
}

void Director::replaceScene(Scene* next, double crossFadeSeconds) {
  if (next == nullptr) return;
  QPixmap leaving;
  // Grabbed before setScene, or it would show the next scene. Without a running scene or a fade
  // time it stays null, no cover is made and the transition finishes at once.
  if (running_ != nullptr && crossFadeSeconds > 0) leaving = view().viewport()->grab();
  // A scene replaced before its own cross-fade ended is never told the fade is over.
  fadeCover_ = nullptr;

  Scene* previous = running_;
  running_ = next;
  view().setScene(next);
  accessibility::screenChanged(view());
  if (previous != nullptr) {
    previous->stopAllActions();
    for (Node* node : previous->children()) node->stopAllActions();
    previous->onExit();
    // Deletion waits for the event loop, as the call may come from a click callback of a button in
    // this very scene.
    previous->deleteLater();
  }
  next->onEnter();

  Sprite* cover = Sprite::createWithPixmap(leaving);
  if (cover == nullptr) {
    next->onEnterTransitionDidFinish();
    return;
  }
  cover->setAnchorPoint(0, 0);
  // The grab has the window's device pixels; the cover covers the window's points.
  cover->setScale(kDesignWidth / leaving.deviceIndependentSize().width());
  cover->setPosition(0, 0);
  next->addChild(cover, static_cast<int>(kCoverZOrder));
  fadeCover_ = cover;
  std::vector<std::unique_ptr<Action>> fade;
  fade.push_back(fadeOut(crossFadeSeconds));
  // A later replaceScene clears or changes fadeCover_, so an outdated fade finishes nothing.
  fade.push_back(callFunc([this, cover] {
    if (fadeCover_ == cover) finishTransition();
  }));
  cover->runAction(sequence(std::move(fade)));
}

void Director::finishTransition() {
  Sprite* cover = fadeCover_;
  fadeCover_ = nullptr;
  running_->removeChild(cover);
  running_->onEnterTransitionDidFinish();
}

void Director::startFrames() {
  if (frameTimer_.isActive()) return;
  // The idle time since the last frame must not count, or a new action would jump ahead on its
  // first tick.
  sinceFrame_.restart();
  frameTimer_.start();
}

void Director::frame() {
  const double elapsed = static_cast<double>(sinceFrame_.nsecsElapsed()) / 1e9;
  sinceFrame_.restart();
  ActionManager::instance().tick(elapsed);
  if (ActionManager::instance().empty()) frameTimer_.stop();
}

// The view lets go of the scene before the scene is deleted, and goes last itself.
void Director::shutdown() {
  frameTimer_.stop();
  if (view_ != nullptr) view_->setScene(nullptr);
  delete running_;
  running_ = nullptr;
  fadeCover_ = nullptr;
  view_.reset();
}

}  // namespace scene

/*
 * Lights the dots in turn by running an endless animation whose value climbs from 0 to 3 and
 * repaints the sign at each change. setShown switches animation, opacity and cursor together.
 */
#include "busysign.h"

#include <QGraphicsView>
#include <QPainter>

#include <cmath>

#include "catalog.h"
#include "director.h"

namespace scene {
namespace {

constexpr int kDots = 3;
constexpr int kCycleMs = 900;
constexpr double kDotRadius = 4;
const QColor kDotColour(240, 133, 25);

}  // namespace

BusySign::BusySign() {
  setAccessibleName(lang::text("busysign.working"));
  // Matches shown_, which starts false.
  setOpacity(0);
  phase_.setStartValue(0.0);
  phase_.setEndValue(static_cast<double>(kDots));
  phase_.setDuration(kCycleMs);
  phase_.setLoopCount(-1);
  QObject::connect(&phase_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

BusySign::~BusySign() { setBusyCursor(false); }

void BusySign::setShown(bool shown) {
  // A repeated call leaves the running animation alone.
  if (shown == shown_) return;
  shown_ = shown;
  setOpacity(shown ? 255 : 0);
  if (shown) {
    phase_.start();
  } else {
    phase_.stop();
  }
  setBusyCursor(shown);
}

// The cursor over the window, set once and taken back once (also when the sign goes with its
// screen while it shows, as long as the window is there).
void BusySign::setBusyCursor(bool busy) {
  // The pointer doubles as the flag for a set cursor. It empties itself if the viewport is
  // destroyed, and taking the cursor back then does nothing.
  if (busy == (cursorViewport_ != nullptr)) return;
  if (busy) {
    cursorViewport_ = Director::instance().view().viewport();
    cursorViewport_->setCursor(Qt::BusyCursor);
  } else {
    cursorViewport_->unsetCursor();
    cursorViewport_ = nullptr;
  }
}

void BusySign::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  if (!shown_) return;
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  // Each dot is lit for 300 ms; the remainder turns the end value 3 into dot 0.
  const int lit = static_cast<int>(std::floor(phase_.currentValue().toDouble())) % kDots;
  // (40 - 8) / 2 = 16, so the centres lie at 4, 20 and 36.
  const double step = (kWidth - 2 * kDotRadius) / (kDots - 1);
  for (int dot = 0; dot < kDots; ++dot) {
    QColor colour = kDotColour;
    colour.setAlphaF(dot == lit ? 1.0 : 0.35);
    painter->setBrush(colour);
    painter->drawEllipse(QPointF(kDotRadius + dot * step, kHeight / 2), kDotRadius, kDotRadius);
  }
}

}  // namespace scene

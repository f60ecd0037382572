// A small sign that work goes on: three dots in the buttons' orange that light up in turn, and
// the busy cursor over the window while it is shown. Screen readers hear it as a busy indicator.
#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include "node.h"

namespace scene {

class BusySign final : public Node {
 public:
  BusySign();
  ~BusySign() override;

  // Shows the sign and the busy cursor, or takes both away.
  void setShown(bool shown);
  bool shown() const { return shown_; }

  QSizeF contentSize() const override { return {kWidth, kHeight}; }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;
  QAccessible::Role accessibleRole() const override { return shown_ ? QAccessible::Animation : QAccessible::NoRole; }

 private:
  static constexpr double kWidth = 40;
  static constexpr double kHeight = 12;
  void setBusyCursor(bool busy);

  QVariantAnimation phase_;
  bool shown_ = false;
  // The window's viewport while it shows the busy cursor.
  QPointer<QWidget> cursorViewport_;
};

}  // namespace scene

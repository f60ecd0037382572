// Nodes of a screen: sprites, colour layers, draw nodes, labels, buttons and edit boxes over
// Qt's graphics items. Positions are design points of the 500 by 600 window with the origin at
// the bottom left and give the place of the node's anchor point.
#pragma once

#include <QAccessible>
#include <QColor>
#include <QFont>
#include <QGraphicsObject>
#include <QPixmap>
#include <QString>

#include <functional>
#include <vector>

#include "actions.h"

class QLineEdit;
class QGraphicsProxyWidget;

namespace scene {

inline constexpr double kDesignWidth = 500;
inline constexpr double kDesignHeight = 600;

class Node : public QGraphicsObject, public ActionTarget {
 public:
  Node();
  ~Node() override;

  void setPosition(double x, double y);
  void setAnchorPoint(double x, double y);
  void setScale(double scale);
  // 0 to 255.
  double opacity() const override { return opacity_; }
  void setOpacity(double opacity) override;
  int tag() const { return tag_; }
  void setTag(int tag) { tag_ = tag; }
  double positionX() const { return x_; }
  double positionY() const { return y_; }
  double scaleFactor() const { return scale_; }

  // The node's unscaled size in points.
  virtual QSizeF contentSize() const = 0;
  QRectF boundingRect() const override { return QRectF(QPointF(0, 0), contentSize()); }

  // What screen readers are told of the node: its role (NoRole keeps it from them) and name.
  virtual QAccessible::Role accessibleRole() const { return QAccessible::NoRole; }
  virtual QString accessibleName() const { return accessibleName_; }
  // A name of the screen's own, for a node whose image reads nothing or not enough.
  void setAccessibleName(const QString& name) { accessibleName_ = name; }
  // Whether the node, by its own state, can take the keyboard focus (the screen also keeps it
  // from a node that something covers), and what Return, Space or a screen reader's press does.
  virtual bool takesKeyboardFocus() const { return false; }
  virtual void activate() {}
  // The object screen readers know the node by: the node itself, but for an edit box its text
  // field, the one Qt tells them of as it takes the focus and the typing.
  virtual QObject* accessibleObject() { return this; }

 protected:
  // Places the item again after its position, anchor, scale or size changed.
  void relayout();
  // Tells the screen that the node may have started or stopped taking the focus.
  void focusabilityChanged();

 private:
  QString accessibleName_;
  double x_ = 0, y_ = 0;
  double anchorX_ = 0.5, anchorY_ = 0.5;
  double scale_ = 1.0;
  double opacity_ = 255.0;
  int tag_ = -1;
};

class Sprite final : public Node {
 public:
  // Null when the image does not exist.
  static Sprite* create(const QString& imageName);
  static Sprite* createWithPixmap(QPixmap image);
  // Keeps the current image when the new one does not exist.
  void setTexture(const QString& imageName);
  QString textureName() const { return imageName_; }
  // In points: an image drawn for a higher device pixel ratio is shown at its logical size.
  QSizeF contentSize() const override { return image_.deviceIndependentSize(); }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;
  // Static text when the image reads something, named by what it reads.
  QAccessible::Role accessibleRole() const override;
  QString accessibleName() const override;

 private:
  Sprite(const QString& imageName, QPixmap image);
  QString imageName_;
  QPixmap image_;
};

// A colour filling the whole window.
class LayerColor final : public Node {
 public:
  explicit LayerColor(QColor color);
  QSizeF contentSize() const override { return {kDesignWidth, kDesignHeight}; }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;

 private:
  QColor color_;
};

// Horizontal and vertical lines and rectangle outlines in design points, drawn on whole
// device pixels so that they stay crisp at any device pixel ratio: a line is as many device
// pixels wide as its width covers, and never less than one. The width given last counts for
// every shape. A line that falls between two rows of device pixels takes the one inside its
// rectangle (for a lone line, the lower or right one).
class DrawNode final : public Node {
 public:
  DrawNode();
  // In design points.
  void setLineWidth(double width);
  void drawLine(QPointF from, QPointF to, QColor color);
  void drawRect(QPointF corner, QPointF opposite, QColor color);
  QSizeF contentSize() const override { return {kDesignWidth, kDesignHeight}; }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;

 private:
  struct Shape {
    bool isRect;
    QPointF from, to;
    QColor color;
  };
  void paintRect(QPainter& painter, const Shape& shape, double linePixels) const;
  void paintLine(QPainter& painter, const Shape& shape, double linePixels) const;
  double lineWidth_ = 1.0;
  std::vector<Shape> shapes_;
};

// Text in a system font.
class Label final : public Node {
 public:
  Label(const QString& text, const QString& fontFamily, double fontSize, QColor color);
  QString text() const { return text_; }
  void setBold(bool bold);
  QSizeF contentSize() const override;
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;
  QAccessible::Role accessibleRole() const override { return QAccessible::StaticText; }
  // What it shows, unless the screen gave it a name of its own (a line that needs context).
  QString accessibleName() const override {
    const QString own = Node::accessibleName();
    return own.isEmpty() ? text_.trimmed() : own;
  }

 private:
  QString text_;
  QFont font_;
  QColor color_;
};

class Button final : public Node {
 public:
  // From three images (pressed and disabled may be empty: the normal image stands in).
  static Button* create(const QString& normal, const QString& pressed = {}, const QString& disabled = {});
  // Without images: the title alone, as wide as its text.
  static Button* createWithTitle(const QString& title, const QString& fontFamily, double fontSize, QColor color);

  void loadTextures(const QString& normal, const QString& pressed, const QString& disabled);
  void setClickCallback(std::function<void()> callback) { onClick_ = std::move(callback); }
  void setTouchEnabled(bool enabled);
  bool isTouchEnabled() const { return touchEnabled_; }
  void setEnabled(bool enabled);
  bool isEnabled() const { return enabled_; }
  QString normalTextureName() const { return normalName_; }
  // What a button without images reads; empty for one drawn from images.
  QString title() const { return title_; }
  // What the button shows now: "normal", "pressed" or "disabled".
  QString shownState() const;

  QSizeF contentSize() const override;
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;

  // A push button named by what its normal image (or title) reads; it takes the focus and acts
  // on a key only when a click would count.
  QAccessible::Role accessibleRole() const override { return QAccessible::PushButton; }
  QString accessibleName() const override;
  bool takesKeyboardFocus() const override { return takesTouches(); }
  void activate() override;

 protected:
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
  void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;

 private:
  Button() = default;
  bool takesTouches() const { return touchEnabled_ && enabled_ && opacity() > 0; }
  // The image of the state shown now; the normal one where that state has none.
  QPixmap shownImage() const;

  QString normalName_, pressedName_, disabledName_;
  QPixmap normal_;
  QString title_;
  QFont titleFont_;
  QColor titleColor_;
  bool touchEnabled_ = true;
  bool enabled_ = true;
  bool pressedNow_ = false;
  std::function<void()> onClick_;
};

class EditBox;

// What an edit box tells the screen that owns it.
class EditBoxDelegate {
 public:
  enum class EndAction { TabToNext, TabToPrevious, Return };
  virtual ~EditBoxDelegate() = default;
  virtual void editBoxTextChanged(EditBox* box, const std::string& text) = 0;
  virtual void editBoxEditingDidEndWithAction(EditBox* box, EndAction action) = 0;
};

// A single-line password box over a stretched background image.
class EditBox final : public Node {
 public:
  EditBox(double width, double height, const QString& backgroundImage);
  ~EditBox() override;
  void setDelegate(EditBoxDelegate* delegate) { delegate_ = delegate; }
  void setFont(const QString& family, double size, QColor color);
  void setMaxLength(int characters);
  // A box shows its text, left-aligned, instead of hiding it as a PIN box does.
  void showText();
  // The text as UTF-8 bytes.
  std::string text() const;
  void setText(const std::string& text);
  // Gives the box the keyboard focus.
  void openKeyboard();
  bool hasKeyboardFocus() const;

  QSizeF contentSize() const override { return size_; }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;
  // A password field, named by the screen after its label.
  QAccessible::Role accessibleRole() const override { return QAccessible::EditableText; }
  bool takesKeyboardFocus() const override { return isVisible() && opacity() > 0; }
  void activate() override { openKeyboard(); }
  QObject* accessibleObject() override;
  // Whether object is the text field of an edit box (from the moment it is made), and that box
  // (once the field is placed in it; null for any other object).
  static bool isTextField(const QObject* object);
  static EditBox* ofTextField(const QObject* object);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QSizeF size_;
  QPixmap background_;
  QGraphicsProxyWidget* proxy_ = nullptr;
  QLineEdit* lineEdit_ = nullptr;
  EditBoxDelegate* delegate_ = nullptr;
};

// Progress through a number of steps, for screen readers only: it draws nothing (the screen
// shows the progress in its own pictures) and covers the area those pictures take.
class ProgressValue final : public Node {
 public:
  ProgressValue(QSizeF area, int maximum);
  void setValue(int value);
  // The key may say how many steps there are only once the work has begun.
  void setMaximum(int maximum);
  int value() const { return value_; }
  int maximum() const { return maximum_; }
  QSizeF contentSize() const override { return area_; }
  void paint(QPainter*, const QStyleOptionGraphicsItem*, QWidget*) override {}
  QAccessible::Role accessibleRole() const override { return QAccessible::ProgressBar; }

 private:
  QSizeF area_;
  int value_ = 0;
  int maximum_;
};

}  // namespace scene

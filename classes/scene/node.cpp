#include "node.h"

#include <QFontMetricsF>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>

#include "imagelookup.h"

namespace scene {

Node::Node() = default;

Node::~Node() = default;

void Node::setPosition(double x, double y) {
  x_ = x;
  y_ = y;
  relayout();
}

void Node::setAnchorPoint(double x, double y) {
  anchorX_ = x;
  anchorY_ = y;
  relayout();
}

void Node::setScale(double scale) {
  scale_ = scale;
  relayout();
}

void Node::setOpacity(double opacity) {
  opacity_ = std::clamp(opacity, 0.0, 255.0);
  QGraphicsObject::setOpacity(opacity_ / 255.0);
}

// The anchor point, in the item's own coordinates (y down), stays at the design position
// whatever the scale.
void Node::relayout() {
  const QSizeF size = contentSize();
  const QPointF anchor(anchorX_ * size.width(), (1.0 - anchorY_) * size.height());
  prepareGeometryChange();
  setTransformOriginPoint(anchor);
  QGraphicsObject::setScale(scale_);
  setPos(x_ - anchor.x(), kDesignHeight - y_ - anchor.y());
}

Sprite::Sprite(const QString& imageName, QPixmap image) : imageName_(imageName), image_(std::move(image)) {
  relayout();
}

Sprite* Sprite::create(const QString& imageName) {
  QPixmap image = loadPixmap(imageName);
  if (image.isNull()) return nullptr;
  return new Sprite(imageName, std::move(image));
}

Sprite* Sprite::createWithPixmap(QPixmap image) {
  if (image.isNull()) return nullptr;
  return new Sprite(QString(), std::move(image));
}

void Sprite::setTexture(const QString& imageName) {
  QPixmap image = loadPixmap(imageName);
  if (image.isNull()) return;
  imageName_ = imageName;
  image_ = std::move(image);
  relayout();
  update();
}

void Sprite::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->drawPixmap(QPointF(0, 0), image_);
}

LayerColor::LayerColor(QColor color) : color_(color) {
  setAnchorPoint(0, 0);
  setPosition(0, 0);
}

void LayerColor::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  painter->fillRect(boundingRect(), color_);
}

DrawNode::DrawNode() {
  setAnchorPoint(0, 0);
  setPosition(0, 0);
}

void DrawNode::setLineWidth(double width) {
  lineWidth_ = width;
  update();
}

void DrawNode::drawLine(QPointF from, QPointF to, QColor color) {
  shapes_.push_back({false, from, to, color});
  update();
}

void DrawNode::drawRect(QPointF corner, QPointF opposite, QColor color) {
  shapes_.push_back({true, corner, opposite, color});
  update();
}

void DrawNode::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  painter->setRenderHint(QPainter::Antialiasing);
  const auto flip = [](QPointF point) { return QPointF(point.x(), kDesignHeight - point.y()); };
  for (const Shape& shape : shapes_) {
    painter->setPen(QPen(shape.color, lineWidth_));
    if (shape.isRect) {
      painter->drawRect(QRectF(flip(shape.from), flip(shape.to)).normalized());
    } else {
      painter->drawLine(flip(shape.from), flip(shape.to));
    }
  }
}

Label::Label(const QString& text, const QString& fontFamily, double fontSize, QColor color)
    : text_(text), font_(fontFamily), color_(color) {
  font_.setPixelSize(static_cast<int>(fontSize));
  relayout();
}

QSizeF Label::contentSize() const {
  const QFontMetricsF metrics(font_);
  return {metrics.horizontalAdvance(text_), metrics.height()};
}

void Label::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  painter->setRenderHint(QPainter::TextAntialiasing);
  painter->setFont(font_);
  painter->setPen(color_);
  painter->drawText(boundingRect(), Qt::AlignRight | Qt::AlignVCenter, text_);
}

Button* Button::create(const QString& normal, const QString& pressed, const QString& disabled) {
  auto* button = new Button();
  button->loadTextures(normal, pressed, disabled);
  if (button->normal_.isNull()) {
    delete button;
    return nullptr;
  }
  button->setAcceptedMouseButtons(Qt::LeftButton);
  return button;
}

Button* Button::createWithTitle(const QString& title, const QString& fontFamily, double fontSize, QColor color) {
  auto* button = new Button();
  button->title_ = title;
  button->titleFont_ = QFont(fontFamily);
  button->titleFont_.setPixelSize(static_cast<int>(fontSize));
  button->titleColor_ = color;
  button->setAcceptedMouseButtons(Qt::LeftButton);
  button->relayout();
  return button;
}

void Button::loadTextures(const QString& normal, const QString& pressed, const QString& disabled) {
  normalName_ = normal;
  normal_ = loadPixmap(normal);
  pressed_ = pressed.isEmpty() ? QPixmap() : loadPixmap(pressed);
  disabled_ = disabled.isEmpty() ? QPixmap() : loadPixmap(disabled);
  relayout();
  update();
}

void Button::setEnabled(bool enabled) {
  enabled_ = enabled;
  pressedNow_ = false;
  update();
}

QString Button::shownState() const {
  if (!enabled_) return "disabled";
  return pressedNow_ ? "pressed" : "normal";
}

QSizeF Button::contentSize() const {
  if (!title_.isEmpty()) {
    const QFontMetricsF metrics(titleFont_);
    return {metrics.horizontalAdvance(title_), metrics.height()};
  }
  return normal_.size();
}

void Button::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  if (!title_.isEmpty()) {
    painter->setRenderHint(QPainter::TextAntialiasing);
    painter->setFont(titleFont_);
    painter->setPen(pressedNow_ ? titleColor_.darker(140) : titleColor_);
    painter->drawText(boundingRect(), Qt::AlignCenter, title_);
    return;
  }
  const QPixmap* shown = &normal_;
  if (!enabled_ && !disabled_.isNull()) shown = &disabled_;
  if (enabled_ && pressedNow_ && !pressed_.isNull()) shown = &pressed_;
  painter->drawPixmap(QPointF(0, 0), *shown);
}

void Button::mousePressEvent(QGraphicsSceneMouseEvent* event) {
  if (!takesTouches()) {
    event->ignore();
    return;
  }
  pressedNow_ = true;
  update();
}

void Button::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
  const bool wasPressed = pressedNow_;
  pressedNow_ = false;
  update();
  if (wasPressed && takesTouches() && boundingRect().contains(event->pos()) && onClick_) {
    onClick_();
  }
}

EditBox::EditBox(double width, double height, const QString& backgroundImage)
    : size_(width, height), background_(loadPixmap(backgroundImage)) {
  lineEdit_ = new QLineEdit();
  lineEdit_->setFrame(false);
  lineEdit_->setEchoMode(QLineEdit::Password);
  lineEdit_->setAlignment(Qt::AlignCenter);
  lineEdit_->setAttribute(Qt::WA_TranslucentBackground);
  lineEdit_->setStyleSheet("QLineEdit { background: transparent; border: none; }");
  lineEdit_->setFixedSize(static_cast<int>(width), static_cast<int>(height));
  lineEdit_->installEventFilter(this);
  proxy_ = new QGraphicsProxyWidget(this);
  proxy_->setWidget(lineEdit_);
  QObject::connect(lineEdit_, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (delegate_ != nullptr) delegate_->editBoxTextChanged(this, text.toStdString());
  });
  relayout();
}

void EditBox::setFont(const QString& family, double size, QColor color) {
  QFont font(family);
  font.setPixelSize(static_cast<int>(size));
  lineEdit_->setFont(font);
  QPalette palette = lineEdit_->palette();
  palette.setColor(QPalette::Text, color);
  lineEdit_->setPalette(palette);
}

void EditBox::setMaxLength(int characters) { lineEdit_->setMaxLength(characters); }

std::string EditBox::text() const { return lineEdit_->text().toStdString(); }

void EditBox::setText(const std::string& text) { lineEdit_->setText(QString::fromStdString(text)); }

void EditBox::openKeyboard() {
  if (scene() != nullptr) scene()->setFocusItem(proxy_);
  lineEdit_->setFocus(Qt::OtherFocusReason);
}

bool EditBox::hasKeyboardFocus() const { return lineEdit_->hasFocus(); }

void EditBox::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  if (!background_.isNull()) painter->drawPixmap(boundingRect(), background_, background_.rect());
}

// Tab, Shift+Tab and Return end the editing with an action the screen decides on; the boxes
// never move the focus by themselves.
bool EditBox::eventFilter(QObject* watched, QEvent* event) {
  if (watched != lineEdit_ || event->type() != QEvent::KeyPress || delegate_ == nullptr) {
    return Node::eventFilter(watched, event);
  }
  const auto* key = static_cast<QKeyEvent*>(event);
  switch (key->key()) {
    case Qt::Key_Tab:
      delegate_->editBoxEditingDidEndWithAction(this, EditBoxDelegate::EndAction::TabToNext);
      return true;
    case Qt::Key_Backtab:
      delegate_->editBoxEditingDidEndWithAction(this, EditBoxDelegate::EndAction::TabToPrevious);
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      delegate_->editBoxEditingDidEndWithAction(this, EditBoxDelegate::EndAction::Return);
      return true;
    default: return Node::eventFilter(watched, event);
  }
}

}  // namespace scene

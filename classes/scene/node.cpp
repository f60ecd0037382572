#include "node.h"

#include <QFontMetricsF>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPixmapCache>

#include <algorithm>
#include <cmath>

#include "imagelookup.h"
#include "scene.h"

namespace scene {

namespace {

// Smooth pixmap drawing reads four image pixels for each device pixel, which is enough to
// halve an image but not to shrink it further: thin strokes (of text above all) would break
// up. An image shown at less than half its pixels, such as a text drawn at four times its
// size on a screen of ratio 1, is first shrunk by area averaging to the device pixels it covers,
// once per image and size.
void drawImage(QPainter& painter, const QRectF& target, const QPixmap& image) {
  const QSize covered = painter.deviceTransform().mapRect(target).size().toSize();
  if (covered.width() * 2 >= image.width() || covered.isEmpty()) {
    painter.drawPixmap(target, image, image.rect());
    return;
  }
  const QString key =
      QStringLiteral("scene-shrunk-%1-%2x%3").arg(image.cacheKey()).arg(covered.width()).arg(covered.height());
  QPixmap shrunk;
  if (!QPixmapCache::find(key, &shrunk)) {
    shrunk = image.scaled(covered, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPixmapCache::insert(key, shrunk);
  }
  painter.drawPixmap(target, shrunk, shrunk.rect());
}

}  // namespace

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
  const bool wasShown = opacity_ > 0;
  opacity_ = std::clamp(opacity, 0.0, 255.0);
  QGraphicsObject::setOpacity(opacity_ / 255.0);
  if (wasShown != (opacity_ > 0)) focusabilityChanged();
}

void Node::focusabilityChanged() {
  if (auto* screen = dynamic_cast<Scene*>(scene())) screen->nodeFocusabilityChanged(this);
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

QAccessible::Role Sprite::accessibleRole() const {
  return accessibleName().isEmpty() ? QAccessible::NoRole : QAccessible::StaticText;
}

QString Sprite::accessibleName() const {
  const QString own = Node::accessibleName();
  return own.isEmpty() ? imageText(imageName_) : own;
}

void Sprite::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  drawImage(*painter, QRectF(QPointF(0, 0), image_.deviceIndependentSize()), image_);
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

namespace {

QPointF flipped(QPointF point) { return {point.x(), kDesignHeight - point.y()}; }

// The first device pixel of a band linePixels wide centred on a device coordinate. A band that
// falls between two pixel rows goes the way inward points (+1 or -1).
double bandStart(double centre, double linePixels, int inward) {
  // Rounded to a fine grid first, so that the noise of the transform does not decide a tie.
  const double start = std::round((centre - linePixels / 2) * 1024) / 1024;
  return inward > 0 ? std::floor(start + 0.5) : std::ceil(start - 0.5);
}

// Fills a rectangle given in device pixels; being whole pixels, it is drawn without soft edges.
void fillDevicePixels(QPainter& painter, const QRectF& pixels, const QColor& color) {
  if (pixels.width() <= 0 || pixels.height() <= 0) return;
  painter.fillRect(painter.deviceTransform().inverted().mapRect(pixels), color);
}

}  // namespace

void DrawNode::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  painter->setRenderHint(QPainter::Antialiasing);
  const QTransform toDevice = painter->deviceTransform();
  const double pixelsPerPoint = std::hypot(toDevice.m11(), toDevice.m12());
  const double linePixels = std::max(1.0, std::round(lineWidth_ * pixelsPerPoint));
  for (const Shape& shape : shapes_) {
    if (shape.isRect) {
      paintRect(*painter, shape, linePixels);
    } else {
      paintLine(*painter, shape, linePixels);
    }
  }
}

// The top and bottom lines run the full width and the sides fill in between, so that no pixel
// is painted twice (which would show with a translucent colour).
void DrawNode::paintRect(QPainter& painter, const Shape& shape, double linePixels) const {
  const QRectF outline = painter.deviceTransform().mapRect(QRectF(flipped(shape.from), flipped(shape.to)).normalized());
  const double left = bandStart(outline.left(), linePixels, 1);
  const double right = bandStart(outline.right(), linePixels, -1);
  const double top = bandStart(outline.top(), linePixels, 1);
  const double bottom = bandStart(outline.bottom(), linePixels, -1);
  const double width = right + linePixels - left;
  const double sideHeight = bottom - top - linePixels;
  fillDevicePixels(painter, QRectF(left, top, width, linePixels), shape.color);
  if (bottom > top) fillDevicePixels(painter, QRectF(left, bottom, width, linePixels), shape.color);
  fillDevicePixels(painter, QRectF(left, top + linePixels, linePixels, sideHeight), shape.color);
  if (right > left) fillDevicePixels(painter, QRectF(right, top + linePixels, linePixels, sideHeight), shape.color);
}

// A line ends half its width beyond its end points, as with a square cap.
void DrawNode::paintLine(QPainter& painter, const Shape& shape, double linePixels) const {
  const QTransform toDevice = painter.deviceTransform();
  const QPointF from = toDevice.map(flipped(shape.from));
  const QPointF to = toDevice.map(flipped(shape.to));
  const double half = linePixels / 2;
  if (from.y() == to.y()) {
    const double start = std::round(std::min(from.x(), to.x()) - half);
    const double end = std::round(std::max(from.x(), to.x()) + half);
    fillDevicePixels(painter, QRectF(start, bandStart(from.y(), linePixels, 1), end - start, linePixels), shape.color);
  } else if (from.x() == to.x()) {
    const double start = std::round(std::min(from.y(), to.y()) - half);
    const double end = std::round(std::max(from.y(), to.y()) + half);
    fillDevicePixels(painter, QRectF(bandStart(from.x(), linePixels, 1), start, linePixels, end - start), shape.color);
  } else {
    // A slanted line has no pixel rows to keep to.
    painter.setPen(QPen(shape.color, linePixels / std::hypot(toDevice.m11(), toDevice.m12())));
    painter.drawLine(flipped(shape.from), flipped(shape.to));
  }
}

Label::Label(const QString& text, const QString& fontFamily, double fontSize, QColor color)
    : text_(text), font_(fontFamily), color_(color) {
  font_.setPixelSize(static_cast<int>(fontSize));
  relayout();
}

void Label::setBold(bool bold) {
  font_.setBold(bold);
  relayout();
  update();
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

// The pressed and disabled images are decoded when first shown: most buttons never show one of
// them, and decoding them all would slow the first frame.
void Button::loadTextures(const QString& normal, const QString& pressed, const QString& disabled) {
  normalName_ = normal;
  pressedName_ = pressed;
  disabledName_ = disabled;
  normal_ = loadPixmap(normal);
  relayout();
  update();
}

QPixmap Button::shownImage() const {
  QString name;
  if (!enabled_) name = disabledName_;
  if (enabled_ && pressedNow_) name = pressedName_;
  if (name.isEmpty() || name == normalName_) return normal_;
  const QPixmap image = loadPixmap(name);
  return image.isNull() ? normal_ : image;
}

void Button::setEnabled(bool enabled) {
  enabled_ = enabled;
  pressedNow_ = false;
  update();
  focusabilityChanged();
}

void Button::setTouchEnabled(bool enabled) {
  touchEnabled_ = enabled;
  focusabilityChanged();
}

QString Button::accessibleName() const {
  const QString own = Node::accessibleName();
  if (!own.isEmpty()) return own;
  return title_.isEmpty() ? imageText(normalName_) : title_.trimmed();
}

void Button::activate() {
  if (takesTouches() && onClick_) onClick_();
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
  return normal_.deviceIndependentSize();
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
  const QPixmap shown = shownImage();
  drawImage(*painter, QRectF(QPointF(0, 0), shown.deviceIndependentSize()), shown);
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

namespace {
// Marks a box's text field before anything can ask screen readers' questions of it.
constexpr char kTextFieldProperty[] = "sceneEditBoxTextField";
}  // namespace

EditBox::EditBox(double width, double height, const QString& backgroundImage)
    : size_(width, height), background_(loadPixmap(backgroundImage)) {
  lineEdit_ = new QLineEdit();
  lineEdit_->setProperty(kTextFieldProperty, true);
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

// The text field goes first, while the box it asks its name of is still whole.
EditBox::~EditBox() { delete proxy_; }

QObject* EditBox::accessibleObject() { return lineEdit_; }

bool EditBox::isTextField(const QObject* object) {
  return qobject_cast<const QLineEdit*>(object) != nullptr && object->property(kTextFieldProperty).toBool();
}

EditBox* EditBox::ofTextField(const QObject* object) {
  if (!isTextField(object)) return nullptr;
  QGraphicsProxyWidget* proxy = static_cast<const QLineEdit*>(object)->graphicsProxyWidget();
  return proxy != nullptr ? dynamic_cast<EditBox*>(proxy->parentItem()) : nullptr;
}

void EditBox::setFont(const QString& family, double size, QColor color) {
  QFont font(family);
  font.setPixelSize(static_cast<int>(size));
  lineEdit_->setFont(font);
  QPalette palette = lineEdit_->palette();
  palette.setColor(QPalette::Text, color);
  lineEdit_->setPalette(palette);
}

void EditBox::showText() {
  lineEdit_->setEchoMode(QLineEdit::Normal);
  lineEdit_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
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
  if (!background_.isNull()) drawImage(*painter, boundingRect(), background_);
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
      delegate_->editBoxEditingDidEndWithAction(this, key->modifiers() & Qt::ShiftModifier
                                                          ? EditBoxDelegate::EndAction::TabToPrevious
                                                          : EditBoxDelegate::EndAction::TabToNext);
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

ProgressValue::ProgressValue(QSizeF area, int maximum) : area_(area), maximum_(maximum) { relayout(); }

void ProgressValue::setMaximum(int maximum) { maximum_ = maximum; }

void ProgressValue::setValue(int value) {
  if (value == value_) return;
  value_ = value;
  QAccessibleValueChangeEvent event(this, value_);
  QAccessible::updateAccessibility(&event);
}

}  // namespace scene

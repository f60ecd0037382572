#include "scene.h"

#include <QAccessible>
#include <QGraphicsItem>
#include <QKeyEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "focusannouncement.h"

namespace scene {

// The ring round the focused control: 2 points wide, in the buttons' orange, its corners
// rounded like theirs, a little outside the control so that it hides none of it.
class FocusRing final : public QGraphicsItem {
 public:
  static constexpr double kZOrder = 1e5;  // above every screen's nodes, below the cross-fade
  static constexpr double kGap = 3;
  static constexpr double kWidth = 2;

  FocusRing() { setZValue(kZOrder); }
  void surround(const QRectF& control) {
    prepareGeometryChange();
    ring_ = control.adjusted(-kGap, -kGap, kGap, kGap);
  }
  QRectF boundingRect() const override { return ring_.adjusted(-kWidth, -kWidth, kWidth, kWidth); }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(QColor(240, 133, 25), kWidth));
    painter->setBrush(Qt::NoBrush);
    const double radius = std::min(ring_.height(), ring_.width()) * 0.24 + kGap;
    painter->drawRoundedRect(ring_, radius, radius);
  }

 private:
  QRectF ring_;
};

namespace {

// The edit box whose text field has the scene's focus, if any.
Node* editBoxOf(QGraphicsItem* focusItem) {
  return focusItem != nullptr ? dynamic_cast<EditBox*>(focusItem->parentItem()) : nullptr;
}

bool isEditBox(const Node* node) { return dynamic_cast<const EditBox*>(node) != nullptr; }

}  // namespace

Scene::Scene() {
  setSceneRect(0, 0, kDesignWidth, kDesignHeight);
  QObject::connect(this, &QGraphicsScene::focusItemChanged, this,
                   [this](QGraphicsItem* newFocus, QGraphicsItem*, Qt::FocusReason) { onFocusItemChanged(newFocus); });
}

Scene::~Scene() {
  stopAllActions();
  QObject::disconnect(this, &QGraphicsScene::focusItemChanged, this, nullptr);
  // Nodes stop their own actions as they are destroyed with the scene.
  focused_ = nullptr;
  ring_ = nullptr;
  clear();
}

void Scene::addChild(Node* node, int zOrder, int tag) {
  if (node == nullptr) return;
  node->setZValue(zOrder);
  if (tag != -1) node->setTag(tag);
  addItem(node);
  // A node may cover the focused control.
  if (focused_ != nullptr) updateFocusRing();
}

void Scene::removeChild(Node* node) {
  if (node == nullptr) return;
  removeItem(node);
  delete node;
  // The focused control may have gone with it.
  if (focused_ == nullptr && ring_ != nullptr) updateFocusRing();
}

void Scene::removeChildByTag(int tag) { removeChild(childByTag(tag)); }

Node* Scene::childByTag(int tag) const {
  for (Node* node : children()) {
    if (node->tag() == tag) return node;
  }
  return nullptr;
}

std::vector<Node*> Scene::children() const {
  std::vector<Node*> nodes;
  for (QGraphicsItem* item : items(Qt::AscendingOrder)) {
    if (item->parentItem() != nullptr) continue;
    if (auto* node = dynamic_cast<Node*>(item)) nodes.push_back(node);
  }
  return nodes;
}

// Covered: a colour layer that shows lies above the node.
bool Scene::isCovered(const Node* node) const {
  for (Node* other : children()) {
    if (dynamic_cast<LayerColor*>(other) != nullptr && other->zValue() > node->zValue() && other->opacity() > 0) {
      return true;
    }
  }
  return false;
}

bool Scene::canTakeFocus(const Node* node) const {
  return node != nullptr && node->scene() == this && node->takesKeyboardFocus() && !isCovered(node);
}

// Top to bottom, then left to right within a row. A row starts with the highest node not yet
// placed and takes every node whose centre lies within that node's height, so that a label and
// its box, or buttons of different heights, side by side read as one row.
std::vector<Node*> Scene::inReadingOrder(std::vector<Node*> nodes) const {
  auto centreY = [](const Node* node) { return node->sceneBoundingRect().center().y(); };
  std::stable_sort(nodes.begin(), nodes.end(), [&](const Node* a, const Node* b) { return centreY(a) < centreY(b); });
  auto byX = [](const Node* a, const Node* b) {
    return a->sceneBoundingRect().center().x() < b->sceneBoundingRect().center().x();
  };
  for (auto rowStart = nodes.begin(); rowStart != nodes.end();) {
    const double rowBottom = (*rowStart)->sceneBoundingRect().bottom();
    auto rowEnd = std::find_if(rowStart, nodes.end(), [&](const Node* node) { return centreY(node) > rowBottom; });
    std::stable_sort(rowStart, rowEnd, byX);
    rowStart = rowEnd;
  }
  return nodes;
}

std::vector<Node*> Scene::focusChain() const {
  std::vector<Node*> chain;
  for (Node* node : children()) {
    if (canTakeFocus(node)) chain.push_back(node);
  }
  return inReadingOrder(std::move(chain));
}

std::vector<Node*> Scene::accessibleNodes() const {
  std::vector<Node*> shown;
  for (Node* node : children()) {
    if (node->accessibleRole() != QAccessible::NoRole && node->isVisible() && node->opacity() > 0 && !isCovered(node))
      shown.push_back(node);
  }
  return inReadingOrder(std::move(shown));
}

// An edit box has the focus while its text field has the keys.
Node* Scene::focusedNode() const {
  if (Node* box = editBoxOf(focusItem())) return box;
  if (focused_ == nullptr || isEditBox(focused_)) return nullptr;
  return canTakeFocus(focused_) ? focused_.data() : nullptr;
}

bool Scene::setFocusedNode(Node* node) {
  if (node != nullptr && !canTakeFocus(node)) return false;
  const bool changed = node != focusedNode();
  focused_ = node;
  if (isEditBox(node)) {
    node->activate();
  } else if (focusItem() != nullptr) {
    setFocusItem(nullptr);
  }
  updateFocusRing();
  if (changed) accessibility::announceFocus(node);
  return true;
}

bool Scene::moveFocus(bool forward) {
  const std::vector<Node*> chain = focusChain();
  if (chain.empty()) {
    setFocusedNode(nullptr);
    return false;
  }
  const auto count = static_cast<std::ptrdiff_t>(chain.size());
  const auto current = std::find(chain.begin(), chain.end(), focusedNode()) - chain.begin();
  std::ptrdiff_t next = forward ? 0 : count - 1;
  if (current < count) next = (current + (forward ? 1 : count - 1)) % count;
  return setFocusedNode(chain[static_cast<std::size_t>(next)]);
}

void Scene::nodeFocusabilityChanged(Node* node) {
  if (node == focused_.data() || dynamic_cast<LayerColor*>(node) != nullptr) updateFocusRing();
}

// A box's text field that takes the keys (by a click, or opened by the screen) is the focus.
void Scene::onFocusItemChanged(QGraphicsItem* newFocus) {
  Node* box = editBoxOf(newFocus);
  if (box == nullptr || box == focused_.data()) return;
  focused_ = box;
  updateFocusRing();
  accessibility::announceFocus(box);
}

// Drawn round a focused button; a box shows its own text cursor. A control that can no longer
// take the focus loses it.
void Scene::updateFocusRing() {
  if (focused_ != nullptr && !isEditBox(focused_) && !canTakeFocus(focused_)) focused_ = nullptr;
  Node* ringed = focusedNode();
  if (ringed == nullptr || isEditBox(ringed)) {
    if (ring_ != nullptr) ring_->hide();
    return;
  }
  if (ring_ == nullptr) {
    ring_ = new FocusRing();
    addItem(ring_);
  }
  ring_->surround(ringed->sceneBoundingRect());
  ring_->show();
}

bool Scene::press(Button* button) {
  if (!canTakeFocus(button)) return false;
  button->activate();
  return true;
}

bool Scene::event(QEvent* event) {
  if (event->type() == QEvent::KeyPress && handleKey(*static_cast<QKeyEvent*>(event))) {
    event->accept();
    return true;
  }
  return QGraphicsScene::event(event);
}

// True when the key was used here; false hands it on (to a box's text field above all).
bool Scene::handleKey(const QKeyEvent& key) {
  if (key.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  if (key.key() == Qt::Key_Escape) {
    press(cancel_);
    return true;
  }
  if (editBoxOf(focusItem()) != nullptr) return false;
  switch (key.key()) {
    case Qt::Key_Tab: moveFocus(!(key.modifiers() & Qt::ShiftModifier)); return true;
    case Qt::Key_Backtab: moveFocus(false); return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (Node* focused = focusedNode()) {
        focused->activate();
      } else {
        press(primary_);
      }
      return true;
    case Qt::Key_Space:
      if (Node* focused = focusedNode()) focused->activate();
      return true;
    default: return false;
  }
}

}  // namespace scene

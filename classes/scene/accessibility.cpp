#include "accessibility.h"

#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QGraphicsView>
#include <QPointer>

#include <algorithm>

#include "scene.h"

namespace scene::accessibility {
namespace {

// Held as an object: while the window is destroyed it is no longer a view, and is not taken
// for one.
QPointer<QObject> theWindow;

QGraphicsView* windowView() { return qobject_cast<QGraphicsView*>(theWindow.data()); }

Scene* runningScene() {
  QGraphicsView* view = windowView();
  return view != nullptr ? dynamic_cast<Scene*>(view->scene()) : nullptr;
}

std::vector<Node*> shownNodes() {
  Scene* running = runningScene();
  return running != nullptr ? running->accessibleNodes() : std::vector<Node*>();
}

class WindowAccessible final : public QAccessibleWidget {
 public:
  explicit WindowAccessible(QGraphicsView* window) : QAccessibleWidget(window, QAccessible::Window) {}

  int childCount() const override { return static_cast<int>(shownNodes().size()); }

  QAccessibleInterface* child(int index) const override {
    const std::vector<Node*> nodes = shownNodes();
    if (index < 0 || index >= static_cast<int>(nodes.size())) return nullptr;
    return QAccessible::queryAccessibleInterface(nodes[static_cast<std::size_t>(index)]);
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    if (child == nullptr) return -1;
    const std::vector<Node*> nodes = shownNodes();
    const auto found = std::find(nodes.begin(), nodes.end(), child->object());
    return found == nodes.end() ? -1 : static_cast<int>(found - nodes.begin());
  }

  QAccessibleInterface* childAt(int x, int y) const override {
    for (Node* node : shownNodes()) {
      QAccessibleInterface* nodeInterface = QAccessible::queryAccessibleInterface(node);
      if (nodeInterface != nullptr && nodeInterface->rect().contains(x, y)) return nodeInterface;
    }
    return nullptr;
  }

  QAccessibleInterface* focusChild() const override {
    Scene* running = runningScene();
    Node* focused = running != nullptr ? running->focusedNode() : nullptr;
    return focused != nullptr ? QAccessible::queryAccessibleInterface(focused) : nullptr;
  }
};

class NodeAccessible final : public QAccessibleObject,
                             public QAccessibleActionInterface,
                             public QAccessibleValueInterface {
 public:
  explicit NodeAccessible(Node* node) : QAccessibleObject(node) {}

  QAccessibleInterface* parent() const override {
    return windowView() != nullptr ? QAccessible::queryAccessibleInterface(windowView()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QWindow* window() const override { return windowView() != nullptr ? windowView()->windowHandle() : nullptr; }

  QString text(QAccessible::Text kind) const override {
    if (node() == nullptr) return {};
    if (kind == QAccessible::Name) return node()->accessibleName();
    if (kind == QAccessible::Value && progress() != nullptr)
      return QStringLiteral("%1 of %2").arg(progress()->value()).arg(progress()->maximum());
    return {};
  }

  QAccessible::Role role() const override { return node() != nullptr ? node()->accessibleRole() : QAccessible::NoRole; }

  QAccessible::State state() const override {
    QAccessible::State state;
    Node* shown = node();
    if (shown == nullptr) {
      state.invalid = true;
      return state;
    }
    Scene* screen = screenOf(shown);
    state.focusable = screen != nullptr && screen->canTakeFocus(shown);
    state.focused = screen != nullptr && screen->focusedNode() == shown;
    if (auto* button = dynamic_cast<Button*>(shown)) state.disabled = !button->isEnabled() || !state.focusable;
    if (dynamic_cast<EditBox*>(shown) != nullptr) {
      state.editable = true;
      state.passwordEdit = true;
    }
    if (role() == QAccessible::StaticText) state.readOnly = true;
    return state;
  }

  // The node's place on the screen, in pixels of the screen.
  QRect rect() const override {
    Node* shown = node();
    QGraphicsView* view = windowView();
    if (shown == nullptr || view == nullptr) return {};
    const QRect inView = view->mapFromScene(shown->sceneBoundingRect()).boundingRect();
    return QRect(view->viewport()->mapToGlobal(inView.topLeft()), inView.size());
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ActionInterface && !actionNames().isEmpty())
      return static_cast<QAccessibleActionInterface*>(this);
    if (type == QAccessible::ValueInterface && progress() != nullptr)
      return static_cast<QAccessibleValueInterface*>(this);
    return nullptr;
  }

  // Buttons can be pressed; buttons and boxes can take the focus.
  QStringList actionNames() const override {
    QStringList names;
    if (dynamic_cast<Button*>(node()) != nullptr) names << pressAction();
    if (node() != nullptr && node()->takesKeyboardFocus()) names << setFocusAction();
    return names;
  }
  void doAction(const QString& actionName) override {
    Node* target = node();
    Scene* screen = target != nullptr ? screenOf(target) : nullptr;
    if (screen == nullptr || !screen->canTakeFocus(target)) return;
    if (actionName == pressAction()) target->activate();
    if (actionName == setFocusAction()) screen->setFocusedNode(target);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  QVariant currentValue() const override { return progress() != nullptr ? progress()->value() : QVariant(); }
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override { return progress() != nullptr ? progress()->maximum() : QVariant(); }
  QVariant minimumValue() const override { return 0; }
  QVariant minimumStepSize() const override { return 1; }

 private:
  Node* node() const { return dynamic_cast<Node*>(object()); }
  ProgressValue* progress() const { return dynamic_cast<ProgressValue*>(object()); }
  static Scene* screenOf(Node* node) { return dynamic_cast<Scene*>(node->scene()); }
};

QAccessibleInterface* interfaceFor(const QString&, QObject* object) {
  if (auto* node = dynamic_cast<Node*>(object)) return new NodeAccessible(node);
  if (QGraphicsView* view = windowView(); view != nullptr && object == view) return new WindowAccessible(view);
  return nullptr;
}

}  // namespace

void install(QGraphicsView& window) {
  static bool installed = false;
  theWindow = &window;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(interfaceFor);
}

void screenChanged(QGraphicsView& window) {
  QAccessibleEvent event(&window, QAccessible::ObjectReorder);
  QAccessible::updateAccessibility(&event);
}

}  // namespace scene::accessibility

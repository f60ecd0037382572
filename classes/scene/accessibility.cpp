/*
 * Builds the tree that screen readers walk: the application, its windows, and under the scene
 * window a flat list of the running scene's nodes. install registers interfaceFor with Qt, which
 * then picks an interface class by the kind of object asked about. The window's child list is not
 * stored but read from the running scene at each query, so after a screen switch readers need no
 * more than the event screenChanged sends. Focus and press requests go back through the node's
 * scene, which decides whether the node can take them.
 */
#include "accessibility.h"

#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QGraphicsProxyWidget>
#include <QGraphicsView>
#include <QLineEdit>
#include <QPointer>

#include <algorithm>

#include "catalog.h"
#include "scene.h"

namespace scene::accessibility {
namespace {

// Held as an object: while the window is destroyed it is no longer a view, and is not taken
// for one.
QPointer<QObject> theWindow;

// Null before install and once the view is gone, so callers test the result.
QGraphicsView* windowView() { return qobject_cast<QGraphicsView*>(theWindow.data()); }

// Also null while the view holds no scene, or one that is not a Scene.
Scene* runningScene() {
  QGraphicsView* view = windowView();
  return view != nullptr ? dynamic_cast<Scene*>(view->scene()) : nullptr;
}

// A new list on each call: an index into it holds only as long as the scene's nodes stay the same.
std::vector<Node*> shownNodes() {
  Scene* running = runningScene();
  return running != nullptr ? running->accessibleNodes() : std::vector<Node*>();
}

// The scene the node sits in, which need not be the running one; null when it sits in none.
Scene* screenOf(const Node* node) { return dynamic_cast<Scene*>(node->scene()); }

QAccessibleInterface* windowInterface() {
  return windowView() != nullptr ? QAccessible::queryAccessibleInterface(windowView()) : nullptr;
}

QWindow* windowHandle() { return windowView() != nullptr ? windowView()->windowHandle() : nullptr; }

// The node's place on the screen, in pixels of the screen.
QRect placeOf(const Node* node) {
  // mapFromScene applies the view's scaling, so the size is already in viewport pixels and only
  // the corner still has to be moved to screen coordinates.
  QGraphicsView* view = windowView();
  if (view == nullptr) return {};
  const QRect inView = view->mapFromScene(node->sceneBoundingRect()).boundingRect();
  return QRect(view->viewport()->mapToGlobal(inView.topLeft()), inView.size());
}

// Whether node can take the keyboard focus and has it.
void addFocusState(QAccessible::State& state, Node* node) {
  // A node outside a Scene gets false for both flags.
  Scene* screen = screenOf(node);
  state.focusable = screen != nullptr && screen->canTakeFocus(node);
  state.focused = screen != nullptr && screen->focusedNode() == node;
}

// Gives node the keyboard focus, when it can take it.
void focus(Node* node) {
  Scene* screen = node != nullptr ? screenOf(node) : nullptr;
  // Asks the scene first, so a reader cannot put the focus where the scene would refuse it.
  if (screen != nullptr && screen->canTakeFocus(node)) screen->setFocusedNode(node);
}

// A widget a screen shows inside itself (a box's text field) is no window, though Qt gives it a
// hidden one of its own: readers find it under the window, in its place on the screen.
bool shownInAScreen(const QObject* object) {
  const auto* widget = qobject_cast<const QWidget*>(object);
  return widget != nullptr && widget->graphicsProxyWidget() != nullptr;
}

// Qt's list of top-level windows without the embedded text fields. Count, lookup and index all go
// through windows(), so they agree: if Qt lists a window, a field and a dialog, the dialog is
// child 1 here, not 2.
class ApplicationAccessible final : public QAccessibleApplication {
 public:
  int childCount() const override { return static_cast<int>(windows().size()); }

  QAccessibleInterface* child(int index) const override {
    const std::vector<QAccessibleInterface*> shown = windows();
    return index >= 0 && index < static_cast<int>(shown.size()) ? shown[static_cast<std::size_t>(index)] : nullptr;
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    const std::vector<QAccessibleInterface*> shown = windows();
    const auto found = std::find(shown.begin(), shown.end(), child);
    return found == shown.end() ? -1 : static_cast<int>(found - shown.begin());
  }

  QAccessibleInterface* focusChild() const override {
    // An embedded field is not in the child list, so the window answers in its place; the window's
    // own focusChild then leads on to the box.
    QAccessibleInterface* focused = QAccessibleApplication::focusChild();
    return focused != nullptr && shownInAScreen(focused->object()) ? windowInterface() : focused;
  }

 private:
  std::vector<QAccessibleInterface*> windows() const {
    std::vector<QAccessibleInterface*> shown;
    // The base class is named in these calls on purpose: the overrides above call windows(), and
    // going through them would recurse without end.
    for (int index = 0; index < QAccessibleApplication::childCount(); ++index) {
      QAccessibleInterface* window = QAccessibleApplication::child(index);
      if (window != nullptr && !shownInAScreen(window->object())) shown.push_back(window);
    }
    return shown;
  }
};

// The scene window, with the running scene's nodes as children in the order accessibleNodes gives.
// The view's widgets, such as its viewport, do not appear as children.
class WindowAccessible final : public QAccessibleWidget {
 public:
  explicit WindowAccessible(QGraphicsView* window) : QAccessibleWidget(window, QAccessible::Window) {}

  int childCount() const override { return static_cast<int>(shownNodes().size()); }

  QAccessibleInterface* child(int index) const override {
    const std::vector<Node*> nodes = shownNodes();
    if (index < 0 || index >= static_cast<int>(nodes.size())) return nullptr;
    // A node can name another object to stand for it, so the query goes to accessibleObject and
    // not to the node.
    return QAccessible::queryAccessibleInterface(nodes[static_cast<std::size_t>(index)]->accessibleObject());
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    if (child == nullptr) return -1;
    const std::vector<Node*> nodes = shownNodes();
    const auto found = std::find_if(nodes.begin(), nodes.end(),
                                    [&](Node* node) { return node->accessibleObject() == child->object(); });
    return found == nodes.end() ? -1 : static_cast<int>(found - nodes.begin());
  }

  QAccessibleInterface* childAt(int x, int y) const override {
    // Where nodes overlap, the first in the list wins. A point over none of them gives null, not
    // the window.
    for (Node* node : shownNodes()) {
      QAccessibleInterface* nodeInterface = QAccessible::queryAccessibleInterface(node->accessibleObject());
      if (nodeInterface != nullptr && nodeInterface->rect().contains(x, y)) return nodeInterface;
    }
    return nullptr;
  }

  QAccessibleInterface* focusChild() const override {
    // The focus is the one the scene keeps, which also covers nodes that are not widgets.
    Scene* running = runningScene();
    Node* focused = running != nullptr ? running->focusedNode() : nullptr;
    return focused != nullptr ? QAccessible::queryAccessibleInterface(focused->accessibleObject()) : nullptr;
  }
};

// Buttons, texts and progress: nodes that draw themselves.
class NodeAccessible final : public QAccessibleObject,
                             public QAccessibleActionInterface,
                             public QAccessibleValueInterface {
 public:
  // The interface can outlive its node: object() becomes null when the node is destroyed, so the
  // methods below test node() and give empty answers, or an invalid state, from then on.
  explicit NodeAccessible(Node* node) : QAccessibleObject(node) {}

  QAccessibleInterface* parent() const override { return windowInterface(); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QWindow* window() const override { return windowHandle(); }

  QString text(QAccessible::Text kind) const override {
    if (node() == nullptr) return {};
    if (kind == QAccessible::Name) return node()->accessibleName();
    // Only progress nodes have a value text; the value fills the first place marker of the
    // catalogue text and the maximum the next.
    if (kind == QAccessible::Value && progress() != nullptr)
      return lang::text("accessibility.progressValue").arg(progress()->value()).arg(progress()->maximum());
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
    addFocusState(state, shown);
    // Reads state.focusable, so addFocusState has to run first. A button that is enabled but
    // cannot take the focus at the moment is reported as disabled too, matching doAction, which
    // refuses to press it.
    if (auto* button = dynamic_cast<Button*>(shown)) state.disabled = !button->isEnabled() || !state.focusable;
    if (role() == QAccessible::StaticText) state.readOnly = true;
    return state;
  }

  QRect rect() const override { return node() != nullptr ? placeOf(node()) : QRect(); }

  void* interface_cast(QAccessible::InterfaceType type) override {
    // Offers an interface only when the node has a use for it: a plain text gets neither. The cast
    // to the exact base matters, since Qt turns the void pointer straight back into that type and
    // the bases lie at different addresses.
    if (type == QAccessible::ActionInterface && !actionNames().isEmpty())
      return static_cast<QAccessibleActionInterface*>(this);
    if (type == QAccessible::ValueInterface && progress() != nullptr)
      return static_cast<QAccessibleValueInterface*>(this);
    return nullptr;
  }

  // Buttons can be pressed and take the focus.
  QStringList actionNames() const override {
    QStringList names;
    if (dynamic_cast<Button*>(node()) != nullptr) names << pressAction();
    if (node() != nullptr && node()->takesKeyboardFocus()) names << setFocusAction();
    return names;
  }
  void doAction(const QString& actionName) override {
    Node* target = node();
    Scene* screen = target != nullptr ? screenOf(target) : nullptr;
    // Pressing is held to the same test as focusing, so a reader cannot press what the keyboard
    // could not reach.
    if (screen == nullptr || !screen->canTakeFocus(target)) return;
    // The press may switch screens. The next test then fails on the name, so target is not used
    // again after activate.
    if (actionName == pressAction()) target->activate();
    if (actionName == setFocusAction()) focus(target);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  // An invalid QVariant tells the caller that the node has no value.
  QVariant currentValue() const override { return progress() != nullptr ? progress()->value() : QVariant(); }
  // Readers can read the progress but not change it.
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override { return progress() != nullptr ? progress()->maximum() : QVariant(); }
  QVariant minimumValue() const override { return 0; }
  QVariant minimumStepSize() const override { return 1; }

 private:
  Node* node() const { return dynamic_cast<Node*>(object()); }
  // Null unless the node also implements ProgressValue, which is how progress nodes are told from
  // the rest.
  ProgressValue* progress() const { return dynamic_cast<ProgressValue*>(object()); }
};

// An edit box, as its text field: Qt tells readers of the field as it takes the focus and the
// typing, so the field is the box, named after it and found under the window in its place. A
// reader reads what the box shows (a PIN as one mask character for each typed) and can type,
// delete and select in it.
class BoxAccessible final : public QAccessibleWidget,
                            public QAccessibleTextInterface,
                            public QAccessibleEditableTextInterface {
 public:
  explicit BoxAccessible(QLineEdit* field) : QAccessibleWidget(field, QAccessible::EditableText) {}

  // The widget's own answers for parent, window and rectangle would lead to the field's hidden
  // window; these answer from the scene window and the box's place in it.
  QAccessibleInterface* parent() const override { return windowInterface(); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QWindow* window() const override { return windowHandle(); }
  QRect rect() const override { return box() != nullptr ? placeOf(box()) : QRect(); }

  QString text(QAccessible::Text kind) const override {
    if (box() == nullptr) return {};
    if (kind == QAccessible::Name) return box()->accessibleName();
    // displayText follows the echo mode, whereas text() would give readers the characters typed.
    if (kind == QAccessible::Value) return field()->displayText();
    return {};
  }

  QAccessible::State state() const override {
    QAccessible::State state;
    EditBox* shown = box();
    if (shown == nullptr) {
      state.invalid = true;
      return state;
    }
    addFocusState(state, shown);
    state.editable = true;
    // Every echo mode but Normal counts as a password field, including the one that shows nothing.
    state.passwordEdit = field()->echoMode() != QLineEdit::Normal;
    state.disabled = !field()->isEnabled();
    return state;
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    if (type == QAccessible::EditableTextInterface) return static_cast<QAccessibleEditableTextInterface*>(this);
    // The action interface comes from the base class, whose virtual calls land on the overrides
    // below.
    return QAccessibleWidget::interface_cast(type);
  }

  // The box takes the focus as the screen gives it, with its ring and announcement.
  QStringList actionNames() const override {
    return box() != nullptr && box()->takesKeyboardFocus() ? QStringList{setFocusAction()} : QStringList();
  }
  void doAction(const QString& actionName) override {
    // box() may be null here; focus() ignores a null node.
    if (actionName == setFocusAction()) focus(box());
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  // Offsets count the characters shown.
  void selection(int index, int* start, int* end) const override {
    *start = *end = 0;
    // A line edit has at most one selection, so only index 0 exists; any other leaves the empty
    // range 0 to 0.
    if (index != 0 || !field()->hasSelectedText()) return;
    *start = field()->selectionStart();
    *end = field()->selectionEnd();
  }
  int selectionCount() const override { return field()->hasSelectedText() ? 1 : 0; }
  // Replaces the current selection, as the field cannot hold a second one.
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int index) override {
    if (index == 0) field()->deselect();
  }
  void setSelection(int index, int start, int end) override {
    // Readers give an end offset, the field wants a length: 2 to 5 becomes start 2, length 3.
    if (index == 0) field()->setSelection(start, end - start);
  }
  int cursorPosition() const override { return field()->cursorPosition(); }
  void setCursorPosition(int position) override { field()->setCursorPosition(position); }
  QString text(int start, int end) const override {
    // The end is exclusive, so 1 to 3 gives two characters; a reversed range gives an empty
    // string.
    return start <= end ? field()->displayText().mid(start, end - start) : QString();
  }
  int characterCount() const override { return static_cast<int>(field()->displayText().size()); }
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint& point) const override {
    const QRect place = rect();
    if (place.isEmpty() || !place.contains(point)) return -1;
    // The box may be drawn larger or smaller than the field's own pixels. With a field 200 wide
    // shown 400 wide, a point 100 pixels from the left edge becomes 50 in the field.
    const QPointF inField = QPointF(point - place.topLeft()) * (static_cast<double>(field()->width()) / place.width());
    return field()->cursorPositionAt(inField.toPoint());
  }
  void scrollToSubstring(int, int) override {}
  // The whole text is a single run without attributes, so the range covers all of it whatever the
  // offset.
  QString attributes(int, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    return {};
  }

  // Deleting replaces a range with nothing and inserting replaces an empty range, so both share
  // the bounds check in replaceText.
  void deleteText(int start, int end) override { replaceText(start, end, {}); }
  void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
  void replaceText(int start, int end, const QString& text) override {
    // Edits the typed text, not the mask characters. On "abcde", replacing 1 to 3 with "xyz" gives
    // "axyzde" and puts the cursor at 4.
    QString changed = field()->text();
    // A range outside the text changes nothing; offsets are not clamped.
    if (start < 0 || end < start || end > changed.size()) return;
    changed.replace(start, end - start, text);
    field()->setText(changed);
    // setText leaves the cursor at the end, so it is put back behind the new text. The field may
    // have cut the text to its maximum length, hence the limit to what it now holds.
    field()->setCursorPosition(static_cast<int>(std::min(start + text.size(), field()->text().size())));
  }

 private:
  // The cast holds because interfaceFor builds this class only for objects that isTextField
  // accepts.
  QLineEdit* field() const { return static_cast<QLineEdit*>(widget()); }
  EditBox* box() const { return EditBox::ofTextField(object()); }
};

// The factory Qt calls for an object that has no interface yet; Qt then keeps and owns what it
// returns. Null leaves the object to Qt's other factories.
QAccessibleInterface* interfaceFor(const QString&, QObject* object) {
  if (object == nullptr) return nullptr;
  if (object == QCoreApplication::instance()) return new ApplicationAccessible();
  if (EditBox::isTextField(object)) return new BoxAccessible(static_cast<QLineEdit*>(object));
  // A node represented by another object gets no interface of its own; otherwise readers could
  // meet the same control twice.
  if (auto* node = dynamic_cast<Node*>(object))
    return node->accessibleObject() == node ? new NodeAccessible(node) : nullptr;
  // Only the installed window is treated this way; another graphics view keeps Qt's usual
  // interface.
  if (QGraphicsView* view = windowView(); view != nullptr && object == view) return new WindowAccessible(view);
  return nullptr;
}

}  // namespace

void install(QGraphicsView& window) {
  static bool installed = false;
  // Set on every call, while the factory below is registered only on the first: a later call just
  // changes which window is described.
  theWindow = &window;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(interfaceFor);
  // Readers may have asked for the application before: its own answer lists the boxes' text
  // fields as windows, and goes.
  QAccessibleInterface* application = QAccessible::queryAccessibleInterface(QCoreApplication::instance());
  // The factory is already registered here, so once the old interface is deleted the next query
  // builds an ApplicationAccessible.
  if (application != nullptr && dynamic_cast<ApplicationAccessible*>(application) == nullptr)
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(application));
}

// Call this once the view holds the new scene: readers that ask for the children again get those
// of whichever scene is set at that moment.
void screenChanged(QGraphicsView& window) {
  QAccessibleEvent event(&window, QAccessible::ObjectReorder);
  QAccessible::updateAccessibility(&event);
}

}  // namespace scene::accessibility

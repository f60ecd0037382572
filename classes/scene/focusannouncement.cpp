/*
 * Reports a focus move to Qt's accessibility layer first, then to up to two listeners held for the
 * whole program.
 */
#include "focusannouncement.h"

#include <QAccessible>

#include "node.h"

namespace scene::accessibility {
namespace {
std::function<void(Node*)> focusListener;
std::function<void(QAccessibleInterface*)> focusObjectListener;
}  // namespace

void announceFocus(Node* node) {
  if (node == nullptr) return;
  QAccessibleEvent event(node->accessibleObject(), QAccessible::Focus);
  QAccessible::updateAccessibility(&event);
  if (focusListener) focusListener(node);
  if (focusObjectListener) focusObjectListener(event.accessibleInterface());
}

// A new listener replaces the one before, and an empty function turns the reports off, as
// announceFocus tests it before calling.
void setFocusListener(std::function<void(Node*)> listener) { focusListener = std::move(listener); }

void setFocusObjectListener(std::function<void(QAccessibleInterface*)> listener) {
  focusObjectListener = std::move(listener);
}

}  // namespace scene::accessibility

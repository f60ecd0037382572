#include "focusannouncement.h"

#include <QAccessible>

#include "node.h"

namespace scene::accessibility {
namespace {
std::function<void(Node*)> focusListener;
}

void announceFocus(Node* node) {
  if (node == nullptr) return;
  QAccessibleEvent event(node, QAccessible::Focus);
  QAccessible::updateAccessibility(&event);
  if (focusListener) focusListener(node);
}

void setFocusListener(std::function<void(Node*)> listener) { focusListener = std::move(listener); }

}  // namespace scene::accessibility

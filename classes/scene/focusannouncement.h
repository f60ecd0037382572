// Screen readers are told of every move of the keyboard focus.
#pragma once

#include <functional>

class QAccessibleInterface;

namespace scene {

class Node;

namespace accessibility {

// Tells screen readers that node has the keyboard focus (through the object they know it by: for
// an edit box, its text field), and the focus listeners, if any (tests that follow what a reader
// is told): one is given the node, the other the object readers are told of.
void announceFocus(Node* node);
void setFocusListener(std::function<void(Node*)> listener);
void setFocusObjectListener(std::function<void(QAccessibleInterface*)> listener);

}  // namespace accessibility
}  // namespace scene

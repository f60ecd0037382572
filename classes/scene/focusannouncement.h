// Screen readers are told of every move of the keyboard focus.
#pragma once

#include <functional>

namespace scene {

class Node;

namespace accessibility {

// Tells screen readers that node has the keyboard focus, and the focus listener, if any (a test
// that follows what a reader is told).
void announceFocus(Node* node);
void setFocusListener(std::function<void(Node*)> listener);

}  // namespace accessibility
}  // namespace scene

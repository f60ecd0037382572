// Screen readers see the window as the running screen's controls and texts: each node that
// has a role (buttons, texts, password boxes, progress) is a child of the window, in reading
// order, with its name, state and place; buttons can be pressed and focused through it.
#pragma once

#include <functional>

class QGraphicsView;

namespace scene {
class Node;
}

namespace scene::accessibility {

// Makes the screens of this window known to screen readers (once per program; the window is
// the only one of its kind).
void install(QGraphicsView& window);

// Tells screen readers that the window shows another screen.
void screenChanged(QGraphicsView& window);

// Tells screen readers that node has the keyboard focus, and the focus listener, if any (a test
// that follows what a reader is told).
void announceFocus(Node* node);
void setFocusListener(std::function<void(Node*)> listener);

}  // namespace scene::accessibility

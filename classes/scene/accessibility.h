// Screen readers see the window as the running screen's controls and texts: each node that
// has a role (buttons, texts, password boxes, progress) is a child of the window, in reading
// order, with its name, state and place; buttons can be pressed and focused through it. A PIN
// box is its text field (the widget Qt tells readers of as it takes the focus and the typing),
// named after the box and found there alone: not as a window of its own beside the window.
#pragma once

class QGraphicsView;

namespace scene::accessibility {

// Makes the screens of this window known to screen readers (once per program; the window is
// the only one of its kind).
void install(QGraphicsView& window);

// Tells screen readers that the window shows another screen.
void screenChanged(QGraphicsView& window);

}  // namespace scene::accessibility

// A screen: a 500 by 600 graphics scene with a tag, built in two phases (construct, init),
// filled in onEnter, and told when the cross-fade onto it is over. Actions queued on a scene
// (pending screen switches) die with it.
//
// The keyboard: Tab and Shift+Tab move the focus through the screen's controls in reading order
// (top to bottom, left to right), and an orange ring marks the focused one; Return or Space act
// on it. With no control focused, Return takes the screen's primary button and Escape its
// cancelling one. A control that is disabled, transparent or covered takes neither the focus nor
// a key. An edit box with the focus keeps its own keys, but for Escape.
#pragma once

#include <QGraphicsScene>
#include <QPointer>

#include "actions.h"
#include "node.h"

class QKeyEvent;

namespace scene {

class FocusRing;

class Scene : public QGraphicsScene, public ActionTarget {
 public:
  Scene();
  ~Scene() override;

  virtual bool init() { return true; }
  virtual void onEnter() {}
  virtual void onEnterTransitionDidFinish() {}
  virtual void onExit() {}

  int tag() const { return tag_; }
  void setTag(int tag) { tag_ = tag; }

  // Adds node (ignored when null: a missing image gives no node) with a z-order and a tag.
  void addChild(Node* node, int zOrder = 0, int tag = -1);
  void removeChild(Node* node);
  void removeChildByTag(int tag);
  Node* childByTag(int tag) const;
  std::vector<Node*> children() const;

  // The buttons Return and Escape take while no control has the focus (either may be null).
  void setPrimaryButton(Button* button) { primary_ = button; }
  void setCancelButton(Button* button) { cancel_ = button; }
  // The control with the keyboard focus, or null.
  Node* focusedNode() const;
  // Gives node the focus (null takes it from every control) and tells screen readers; false,
  // and nothing changes, when node cannot take it.
  bool setFocusedNode(Node* node);
  // Moves the focus to the next (or previous) control, round the end; false when there is none.
  bool moveFocus(bool forward);
  bool canTakeFocus(const Node* node) const;
  // The controls that can take the focus, and the nodes screen readers are told of (what shows
  // and has a role), both in reading order.
  std::vector<Node*> focusChain() const;
  std::vector<Node*> accessibleNodes() const;
  // Called by a node whose ability to take the focus may have changed.
  void nodeFocusabilityChanged(Node* node);

 protected:
  bool event(QEvent* event) override;

 private:
  bool handleKey(const QKeyEvent& key);
  bool press(Button* button);
  bool isCovered(const Node* node) const;
  std::vector<Node*> inReadingOrder(std::vector<Node*> nodes) const;
  void onFocusItemChanged(QGraphicsItem* newFocus);
  void updateFocusRing();

  int tag_ = -1;
  QPointer<Node> focused_;
  QPointer<Button> primary_;
  QPointer<Button> cancel_;
  FocusRing* ring_ = nullptr;
};

}  // namespace scene

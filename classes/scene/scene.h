// A screen: a 500 by 600 graphics scene with a tag, built in two phases (construct, init),
// filled in onEnter, and told when the cross-fade onto it is over. Actions queued on a scene
// (pending screen switches) die with it.
#pragma once

#include <QGraphicsScene>

#include "actions.h"
#include "node.h"

namespace scene {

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

 private:
  int tag_ = -1;
};

}  // namespace scene

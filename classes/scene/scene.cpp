#include "scene.h"

namespace scene {

Scene::Scene() { setSceneRect(0, 0, kDesignWidth, kDesignHeight); }

Scene::~Scene() {
  stopAllActions();
  // Nodes stop their own actions as they are destroyed with the scene.
  clear();
}

void Scene::addChild(Node* node, int zOrder, int tag) {
  if (node == nullptr) return;
  node->setZValue(zOrder);
  if (tag != -1) node->setTag(tag);
  addItem(node);
}

void Scene::removeChild(Node* node) {
  if (node == nullptr) return;
  removeItem(node);
  delete node;
}

void Scene::removeChildByTag(int tag) { removeChild(childByTag(tag)); }

Node* Scene::childByTag(int tag) const {
  for (Node* node : children()) {
    if (node->tag() == tag) return node;
  }
  return nullptr;
}

std::vector<Node*> Scene::children() const {
  std::vector<Node*> nodes;
  for (QGraphicsItem* item : items(Qt::AscendingOrder)) {
    if (item->parentItem() != nullptr) continue;
    if (auto* node = dynamic_cast<Node*>(item)) nodes.push_back(node);
  }
  return nodes;
}

}  // namespace scene

// The choice of key: every attached key by its name, what it offers and which one it is (the
// order it was plugged in, its device path), the one in use marked; choosing one makes the
// window work on it. Shown from the main menu when several keys are attached, and by itself
// when the key in use went and several are left.
#pragma once

#include <vector>

#include "menuscene.h"
#include "navigation.h"

class Keys : public MenuScene {
 public:
  bool init() override;
  void onEnter() override;
  void showAttachedKeys() override;

 private:
  void addTitle();
  // One row: the key's name as the control that chooses it, and a line that tells it apart.
  void addRow(const KeyChoice& key, double y);
  void onChoose(const KeyChoice& key);
  void onClose();

  std::vector<scene::Node*> rows_;
  scene::Button* closeButton_ = nullptr;
  // Set by the first choice or close: one at a time, however often a row is pressed.
  bool leaving_ = false;
};

// What the choice says of a key, and what a screen reader hears of its row.
namespace keychoicetext {
QString nameOf(const KeyChoice& key);
QString detailsOf(const KeyChoice& key);
QString accessibleNameOf(const KeyChoice& key);
}  // namespace keychoicetext

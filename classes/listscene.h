// The home screen of an attached key: one row per enrolled fingerprint with its delete
// button, the Add fingerprint button, and the main-menu tabs.
#pragma once

#include "menuscene.h"

class List : public MenuScene {
 public:
  bool init() override;
  void onEnter() override;
  void onEnterTransitionDidFinish() override;
  void onDeleteFingerprint(int row);
  void onAddFingerprint();

 private:
  void addRow(int row, bool locked);
};

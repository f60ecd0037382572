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
  void onChangePin() override;
  void onFactoryReset() override;
  void onInfo() override;

 private:
  void addRow(int row, bool locked);
  // True for the first press of a row's delete button, Add or a tab, false for every later one:
  // the list is on its way to that screen and a second press (queued while the window was busy)
  // must not change the selection or the PIN screen's purpose under it.
  bool takeFirstPress();

  bool leaving = false;
};

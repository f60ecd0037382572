// The home screen of an attached key: one row per enrolled fingerprint with its delete
// button, the Add fingerprint button, and the main-menu tabs; for a key without fingerprints, a
// caption that says so above the tabs (a fourth of them opens the passkeys of a key that has
// them). On a key whose fingerprints have
// names, each row's name is a button that turns the row into a box where the name is changed;
// on a key that lists its fingerprints only under a PIN token, the list says so until the PIN
// is given.
#pragma once

#include <string>
#include <vector>

#include "menuscene.h"

class List : public MenuScene, public scene::EditBoxDelegate {
 public:
  bool init() override;
  void onEnter() override;
  void onEnterTransitionDidFinish() override;
  void onDeleteFingerprint(int row);
  void onAddFingerprint();
  void onRename(int row);
  void onSaveName();
  void onCancelRename();
  void onUnlock();
  void onChangePin() override;
  void onFactoryReset() override;
  void onInfo() override;
  void onPasskeys() override;

  void editBoxTextChanged(scene::EditBox* box, const std::string& text) override;
  void editBoxEditingDidEndWithAction(scene::EditBox* box, EndAction action) override;

 private:
  // Where a row sits and how large its pictures are: the rows close up when more than fit.
  struct RowLayout {
    double step;
    double scale;
  };
  RowLayout layoutFor(int rows) const;
  double rowLine(int row) const;
  void addRow(int row, bool locked);
  void addRowLabel(int row, double y);
  void addAddButton(int count, bool locked);
  void showLockedList();
  void addNameBox(int row, double y);
  void addRenameButtons(double y);
  // Whether the name in the rename box may be sent: not empty and within the key's limit.
  bool nameFits(const std::string& name) const;
  void updateNameLimitLine();
  // True for the first press of a row's delete button, Add or a tab, false for every later one:
  // the list is on its way to that screen and a second press (queued while the window was busy)
  // must not change the selection or the PIN screen's purpose under it.
  bool takeFirstPress();

  bool leaving = false;
  RowLayout layout_{73, 1.0};
  std::vector<scene::Button*> nameButtons_;
  std::vector<scene::Button*> deleteButtons_;
  int renamedRow_ = -1;
  scene::EditBox* nameBox_ = nullptr;
  scene::DrawNode* nameFrame_ = nullptr;
  scene::Button* saveButton_ = nullptr;
  scene::Button* cancelRenameButton_ = nullptr;
  scene::Label* nameLimitLine_ = nullptr;
};

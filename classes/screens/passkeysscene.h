// The passkeys (discoverable credentials) the attached key stores: how many it holds and how
// many more fit, and a scrolling list of its sites, each with its accounts. An account is
// deleted after a confirmation and, on keys that allow it, renamed. The key shows its store
// only under a PIN token: the screen asks for the PIN when the key wants one, and afterwards
// carries out, once, what the user had asked for.
//
// The list shows eleven rows at a time. The mouse wheel, Page Up/Down, the arrows, Home and End
// scroll it; Tab and Shift+Tab go through every account's controls in order and scroll the one
// they reach into view, so a keyboard or a screen reader reaches every account.
#pragma once

#include <QTimer>

#include <string>
#include <vector>

#include "busysign.h"
#include "menuscene.h"
#include "passkeys.h"

class QGraphicsSceneWheelEvent;
class QKeyEvent;

class Passkeys : public MenuScene, public scene::EditBoxDelegate {
 public:
  bool init() override;
  void onEnter() override;
  ~Passkeys() override;

  void editBoxTextChanged(scene::EditBox* box, const std::string& text) override;
  void editBoxEditingDidEndWithAction(scene::EditBox* box, EndAction action) override;

 protected:
  bool event(QEvent* event) override;
  void wheelEvent(QGraphicsSceneWheelEvent* event) override;

 private:
  // A row of the list: a site's own row (account < 0) or one of its accounts.
  struct Row {
    int site;
    int account;
  };
  // A control of an account row: its Rename or its Delete.
  struct Control {
    int row;
    bool rename;
  };

  // The key's work, and what its report brings.
  void startRequest(const PasskeyRequest& request);
  void finishRequest(const PasskeyReport& report);
  void askForPin(const PasskeyRequest& pending);
  void showBusy(bool busy);

  // What the screen shows in place of (or above) the list.
  void clearContent();
  void showNotice(const char* image, double y);
  void showNoPin();
  void showNotPermitted();
  void showReadFailed();
  void showStatus(const char* image);
  void showList(PasskeyList list);
  void addCounts(const PasskeyList& list);

  // The scrolling list.
  void buildRows();
  void rebuildRows(int control);
  void addSiteRow(const Row& row, double y, bool first);
  void addAccountRow(int rowIndex, double y);
  void addScrollBar();
  int lastFirstRow() const;
  bool scrollTo(int firstRow, int control = -1);
  void scrollBy(int rows);
  bool showRow(int row, int control);
  int focusedControl() const;
  void focusControl(int control);
  bool moveThroughList(bool forward);
  bool handleListKey(const QKeyEvent& key);
  const PasskeySiteEntry& siteOf(int row) const;
  const PasskeyEntry& accountOf(int row) const;
  // "alice (Alice) on example.com": an account as the controls and the confirmation name it.
  QString accountOnSite(int row) const;

  // The confirmation of a deletion and the rename, each over the list.
  void onDelete(int row);
  void onConfirmDelete();
  void onRename(int row);
  void onSaveNames();
  void onCancelOverlay();
  void openOverlay(const char* title, int row);
  void closeOverlay();
  scene::EditBox* addNameBox(const char* label, double line, const std::string& name);
  bool namesFit() const;
  void updateSave();

  void onClose();
  void onCreatePin();
  void onTryAgain();

  void addNode(scene::Node* node, std::vector<scene::Node*>& group, int zOrder = 1);
  // Hides nodes at once and deletes them once the event under way (a press of one of them) is
  // over.
  void discard(std::vector<scene::Node*>& group);

  PasskeyList list_;
  std::vector<Row> rows_;
  std::vector<Control> controls_;
  int firstRow_ = 0;
  int wheelRest_ = 0;
  // The buttons of the controls shown now, by control index (null while scrolled away).
  std::vector<scene::Button*> shownControls_;
  std::vector<scene::Node*> content_;
  std::vector<scene::Node*> rowNodes_;
  std::vector<scene::Node*> overlay_;

  scene::Button* closeButton_ = nullptr;
  int overlayRow_ = -1;
  scene::Button* confirmButton_ = nullptr;
  scene::Button* cancelButton_ = nullptr;
  scene::EditBox* userNameBox_ = nullptr;
  scene::EditBox* displayNameBox_ = nullptr;
  scene::Label* nameLimitLine_ = nullptr;

  PasskeyRequest sent_;
  bool running_ = false;
  bool leaving_ = false;
  scene::BusySign* busySign_ = nullptr;
  QTimer busyTimer_;
};

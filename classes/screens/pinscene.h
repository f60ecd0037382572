// Takes a PIN for one of its purposes (pinMode): change it, create it, or verify it before a
// deletion, before an enrolment, to let the key accept fingers again, or for the list or the
// passkeys a key shows only under a PIN.
#pragma once

#include <QTimer>

#include <array>
#include <string>

#include "busysign.h"
#include "menuscene.h"
#include "sharedstate.h"

class Pin : public MenuScene, public scene::EditBoxDelegate {
 public:
  bool init() override;
  void onEnter() override;
  void onCancel();
  void onOk();

  ~Pin() override;

  void editBoxTextChanged(scene::EditBox* box, const std::string& text) override;
  void editBoxEditingDidEndWithAction(scene::EditBox* box, EndAction action) override;

 private:
  // Why the key asks for this PIN, under the title, when the screen was opened for a reason.
  void addReasonLine();
  void showNewPinRefused();
  void finishRefusedByPolicy(PinMode mode);
  static constexpr int kBoxes = 3;
  void addBox(int index, double boxX, double boxY, QRectF outer, const char* nameImage);
  void addFrame(QPointF outerCorner, QPointF outerOpposite);
  static bool matchingBlocked();
  void showEntryWarnings();
  void showWrongPin();
  void updateOk();
  // Takes OK out of use while a PIN check or the task it starts runs, or back.
  void setActing(bool acting);
  // The PIN operation on the key, off the window's thread, and what its result brings.
  void startPinOperation(ProbeOperation operation);
  void finishPinOperation(ProbeResult result);
  // What a PIN operation for the passkeys screen brings; false leaves the result to the rest.
  bool finishForPasskeys(PinMode mode, ProbeResult result);
  // The busy sign and cursor, shown a moment after the key began to work.
  void showBusy(bool busy);
  std::string textOf(int index) const;
  int indexOf(const scene::EditBox* box) const;

  scene::Sprite* warningSprite = nullptr;
  scene::Label* refusalLine = nullptr;
  scene::Sprite* tooLongSprite = nullptr;
  scene::Button* cancelButton = nullptr;
  scene::Button* okButton = nullptr;
  std::array<scene::EditBox*, kBoxes> pinBoxes{};
  scene::BusySign* busySign = nullptr;
  QTimer busyTimer_;
  // Set from the press of OK until the screen is left or takes a PIN again: presses meanwhile
  // must not start the work a second time.
  bool acting = false;
  bool cancelled = false;
  // The PIN just created is being verified for the passkeys.
  bool tokenAfterCreate = false;
};

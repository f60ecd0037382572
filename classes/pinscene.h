// Takes a PIN for one of five purposes (pinMode): change it, create it, or verify it before a
// deletion, before an enrolment, or to let the key accept fingers again.
#pragma once

#include <array>
#include <string>

#include "menuscene.h"
#include "sharedstate.h"

class Pin : public MenuScene, public scene::EditBoxDelegate {
 public:
  bool init() override;
  void onEnter() override;
  void onCancel();
  void onOk();

  void editBoxTextChanged(scene::EditBox* box, const std::string& text) override;
  void editBoxEditingDidEndWithAction(scene::EditBox* box, EndAction action) override;

  // The bytes stored for a typed PIN: each byte of the text widened as a signed 8-bit value to
  // one UTF-16 unit, then converted to UTF-8 into the 256-byte field (cut at a whole character
  // when it would not fit); the length is the number of characters converted.
  static PinBytes pinBytesOf(const std::string& text);

 private:
  static constexpr int kBoxes = 3;
  void addBox(int index, double boxX, double boxY, QRectF outer);
  void addFrame(QPointF outerCorner, QPointF outerOpposite);
  void showEntryWarnings();
  void showWrongPin();
  void updateOk();
  std::string textOf(int index) const;
  int indexOf(const scene::EditBox* box) const;

  scene::Sprite* warningSprite = nullptr;
  scene::Button* cancelButton = nullptr;
  scene::Button* okButton = nullptr;
  std::array<int, kBoxes> textLengths{-1, -1, -1};
  std::array<scene::EditBox*, kBoxes> pinBoxes{};
};

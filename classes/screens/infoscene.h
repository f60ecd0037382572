// The key information screen: the supported model's caption and photo, or for a key of another
// model a plain key drawing with what the key says of itself (its USB product name and IDs,
// AAGUID, firmware); which key is shown when several are attached; the product name and version.
#pragma once

#include <string>

#include "menuscene.h"

class Info : public MenuScene {
 public:
  bool init() override;
  void onEnter() override;
  void onClose();

 private:
  // The caption and photo of the model with this product ID, if this program knows it.
  bool showKnownModel(const std::string& productId);
  void showKeyDetails(const KeyIdentity& identity);
  void addLabel(const QString& text, double fontSize, double x, double y, QColor colour = QColor(118, 118, 118));

  // Set by the first close: the list is read once, however often close (or Escape) is pressed.
  bool closing = false;
};

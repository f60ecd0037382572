// Closes a PIN operation: which one ran, and OK on to the enrolment or back to the list.
#pragma once

#include "menuscene.h"

class Result : public MenuScene {
 public:
  bool init() override;
  void onEnter() override;
  void onOk();
};

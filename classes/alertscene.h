// The full-window message after a failed operation, a locked PIN, a key to replug, or a
// factory reset that did not happen.
#pragma once

#include "menuscene.h"

// What the alert screen says (alertKind).
enum AlertKind : int {
  kAlertGeneralFailure = 0,
  kAlertNoPinRetries = 1,
  kAlertReplugKey = 2,
  kAlertResetTooLate = 3,      // refused: only allowed just after the key was plugged in
  kAlertResetNoTouch = 4,      // refused: no touch came in time
  kAlertResetRefused = 5,      // refused with another status (resetStatus)
  kAlertResetFailed = 6,       // the reset's answer was lost
};

// The alert that explains a reset the key answered with status.
AlertKind alertKindForResetStatus(int status);

class Alert : public MenuScene {
 public:
  bool init() override;
  void onEnter() override;
  void onEnterTransitionDidFinish() override;
  void onOk();

 private:
  int kind_ = kAlertGeneralFailure;
  bool okPressed_ = false;
};

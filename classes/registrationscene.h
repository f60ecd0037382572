// Fingerprint enrolment: a blinking hand while the key waits, a fingerprint that fills in one
// fifth per good sample, a flash for a refused one, and the offer to enrol another.
#pragma once

#include <array>

#include "menuscene.h"
#include "navigation.h"

class Registration : public MenuScene, public EnrolmentView {
 public:
  bool init() override;
  void onEnter() override;
  void onEnterTransitionDidFinish() override;

  // Called by the poll.
  void showProgress() override;
  void restartWaitAnimation() override;
  void resetProgress() override;
  bool showEnrollmentDone() override;
  void flashRefusedSample() override;

  void onCancel();
  void onContinue();

 private:
  static constexpr int kMarks = 6;
  // sampleProgress as an index of the marks.
  int progressIndex() const;
  void showInstructions();
  void hideInstructions();

  scene::Sprite* promptSprite = nullptr;
  scene::Sprite* titleSprite = nullptr;
  scene::Sprite* instructionSprite = nullptr;
  scene::DrawNode* underline = nullptr;
  scene::Button* cancelButton = nullptr;
  scene::Button* continueButton = nullptr;
  bool promptShown = false;
  // Set by Cancel or Done: the screen is on its way out, and later presses start nothing.
  bool leaving = false;
  scene::Sprite* fullPrintSprite = nullptr;
  std::array<scene::Sprite*, kMarks> progressMarks{};
};

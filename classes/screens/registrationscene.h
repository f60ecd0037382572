// Fingerprint enrolment: a blinking hand while the key waits, a fingerprint that fills in one
// fifth per good sample, a flash and a hint for a refused one, and the offer to enrol another.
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
  void flashRefusedSample(int sampleStatus) override;

  void onCancel();
  void onContinue();

 private:
  static constexpr int kMarks = 6;
  // sampleProgress as an index of the marks.
  int progressIndex() const;
  void showInstructions();
  void hideInstructions();
  // The hint under the instruction: what to change after a refused sample. It stays until the
  // next sample is taken or the enrolment moves on.
  void showHint(int sampleStatus);
  void hideHint();
  void updateProgressValue();

  scene::Sprite* promptSprite = nullptr;
  scene::Sprite* titleSprite = nullptr;
  scene::Sprite* instructionSprite = nullptr;
  scene::Sprite* hintSprite = nullptr;  // one sprite; its image changes with the refusal
  scene::DrawNode* underline = nullptr;
  scene::Button* cancelButton = nullptr;
  scene::Button* continueButton = nullptr;
  bool promptShown = false;
  // Set by Cancel or Done: the screen is on its way out, and later presses start nothing.
  bool leaving = false;
  // The enrolment was started (once the screen has come in): a Cancel has something to cancel.
  bool enrolmentStarted = false;
  scene::Sprite* fullPrintSprite = nullptr;
  // The samples taken, for screen readers: the marks and the print show it to the eye.
  scene::ProgressValue* progressValue = nullptr;
  std::array<scene::Sprite*, kMarks> progressMarks{};
};

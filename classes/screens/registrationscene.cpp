#include "registrationscene.h"

#include <algorithm>

#include "imageids.h"
#include "imagelookup.h"
#include "navigation.h"
#include "samplehints.h"

namespace {

constexpr int kFrameZOrder = 999;
// The hint's top left corner: left-aligned with the instruction (y 135 down to 115), above the
// buttons (their top is at 82.5).
constexpr double kHintLeft = 83;
constexpr double kHintTop = 108;

// Fades node to opacity at once, beside whatever it already runs.
void fadeAtOnce(scene::Node* node, double opacity) {
  if (node != nullptr) node->runAction(scene::fadeTo(0, opacity));
}

void stopAndFadeAtOnce(scene::Node* node, double opacity) {
  if (node == nullptr) return;
  node->stopAllActions();
  fadeAtOnce(node, opacity);
}

}  // namespace

bool Registration::init() {
  if (!MenuScene::init()) return false;
  setTag(kTagRegistration);
  addWhiteBackground();
  return true;
}

void Registration::onEnter() {
  for (int position = 0; position < kMarks; ++position) {
    progressMarks[position] = makeSprite(QString("#%1").arg(202 + position), 250, 345, 1.0);
    if (progressMarks[position] != nullptr) progressMarks[position]->setOpacity(position == 0 ? 255 : 0);
    addChild(progressMarks[position], 1);
  }
  progressValue = new scene::ProgressValue({200, 200}, shared().keyOffer().samplesPerFingerprint);
  progressValue->setAccessibleName(scene::imageText(img::kEnrolTitle247));
  progressValue->setPosition(250, 345);
  addChild(progressValue, 1);
  fullPrintSprite = makeSprite(img::kPrintComplete226, 250, 345, 1.0);
  if (fullPrintSprite != nullptr) fullPrintSprite->setOpacity(0);
  addChild(fullPrintSprite, 1);
  promptSprite = makeSprite(img::kEnrolledContinueQuestion244, 250, 195, 0.4);
  if (promptSprite != nullptr) promptSprite->setOpacity(0);
  addChild(promptSprite, 1);
  titleSprite = makeSprite(img::kEnrolTitle247, 83, 188, 0.5, 0, 0.5);
  addChild(titleSprite, 1);
  underline = new scene::DrawNode();
  underline->setLineWidth(2);
  underline->drawLine({63, 160}, {437, 160}, Qt::black);
  addChild(underline, kFrameZOrder);
  instructionSprite = makeSprite(img::kEnrolInstruction246, 83, 135, 0.5, 0, 1);
  addChild(instructionSprite, 1);
  hintSprite = makeSprite(img::kHintTryAgain299, kHintLeft, kHintTop, 0.5, 0, 1);
  if (hintSprite != nullptr) hintSprite->setOpacity(0);
  addChild(hintSprite, 1);
  continueButton = makeButton(img::kContinueNormal254, img::kContinuePressed255, img::kContinuePressed255, 300, 65, 0.5,
                              [this] { onContinue(); });
  if (continueButton != nullptr) continueButton->setOpacity(0);
  addChild(continueButton, 1);
  cancelButton = makeButton(img::kCancelNormal252, img::kCancelPressed253, img::kCancelPressed253, 400, 65, 0.5,
                            [this] { onCancel(); });
  addChild(cancelButton, 1);
  // Return takes Continue while it shows; Escape takes Cancel, or Done once it says Done.
  setPrimaryButton(continueButton);
  setCancelButton(cancelButton);
  if (progressMarks[0] != nullptr) progressMarks[0]->runAction(scene::waitingBlink());
  promptShown = false;
}

void Registration::onEnterTransitionDidFinish() {
  // A Cancel pressed while the screen was still coming in: no enrolment starts, and the list
  // comes back as it was.
  if (leaving) {
    shared().setOpenEnrolment({});
    app().startTemplateRefresh();
    return;
  }
  // An enrolment the key took back its token in goes on from the samples already taken.
  if (shared().openEnrolment().empty()) shared().sampleProgress = 0;
  app().startEnrolment();
  enrolmentStarted = true;
}

// The picture fills in proportion to the samples taken: the key's number of samples spread
// over the five marks (a first good sample always shows one, the last shows all).
int Registration::progressIndex() const {
  const int samples = shared().keyOffer().samplesPerFingerprint;
  const int taken = shared().sampleProgress.load();
  if (samples <= 0 || taken <= 0) return 0;
  if (taken >= samples) return kMarks - 1;
  return std::clamp(taken * (kMarks - 1) / samples, 1, kMarks - 2);
}

void Registration::showInstructions() {
  fadeAtOnce(promptSprite, 0);
  fadeAtOnce(titleSprite, 255);
  fadeAtOnce(instructionSprite, 255);
  fadeAtOnce(underline, 255);
}

void Registration::hideInstructions() {
  for (scene::Node* node :
       std::initializer_list<scene::Node*>{promptSprite, titleSprite, instructionSprite, underline}) {
    stopAndFadeAtOnce(node, 0);
  }
  hideHint();
}

void Registration::showHint(int sampleStatus) {
  if (hintSprite == nullptr) return;
  hintSprite->setTexture(samplehints::imageFor(sampleStatus));
  hintSprite->stopAllActions();
  hintSprite->setOpacity(255);
}

void Registration::hideHint() {
  if (hintSprite == nullptr) return;
  hintSprite->stopAllActions();
  hintSprite->setOpacity(0);
}

void Registration::updateProgressValue() {
  if (progressValue == nullptr) return;
  const int samples = std::max(0, shared().keyOffer().samplesPerFingerprint);
  progressValue->setMaximum(samples);
  progressValue->setValue(std::clamp(shared().sampleProgress.load(), 0, samples));
}

void Registration::showProgress() {
  hideHint();
  updateProgressValue();
  if (titleSprite != nullptr) titleSprite->setTexture(img::kEnrolTitle247);
  if (instructionSprite != nullptr) instructionSprite->setTexture(img::kEnrolInstruction246);
  const int progress = progressIndex();
  if (scene::Sprite* hand = progressMarks[0]) {
    if (progress != 0) {
      hand->stopAllActions();
      hand->setOpacity(0);
    } else {
      hand->setOpacity(255);
    }
  }
  if (progressMarks[progress] != nullptr) progressMarks[progress]->runAction(scene::fadeIn(0.5));
  showInstructions();
}

void Registration::restartWaitAnimation() {
  hideHint();
  updateProgressValue();
  for (scene::Sprite* mark : progressMarks) {
    if (mark != nullptr) mark->runAction(scene::fadeTo(0.2, 0));
  }
  if (scene::Sprite* waiting = progressMarks[progressIndex()]) {
    waiting->runAction(scene::fadeTo(0.2, 255));
    waiting->runAction(scene::waitingBlink());
  }
}

void Registration::resetProgress() {
  hideHint();
  updateProgressValue();
  for (int position = 1; position < kMarks; ++position) {
    if (progressMarks[position] == nullptr) continue;
    progressMarks[position]->setOpacity(0);
    progressMarks[position]->runAction(scene::fadeTo(0.2, 0));
  }
  if (progressMarks[0] != nullptr) progressMarks[0]->setOpacity(255);
}

bool Registration::showEnrollmentDone() {
  // Cancel was pressed while the last sample's answer was on its way: the fingerprint is
  // enrolled, and the list follows without the offer to enrol another.
  if (leaving) return true;
  if (cancelButton != nullptr)
    cancelButton->loadTextures(img::kDoneNormal256, img::kDonePressed257, img::kDonePressed257);
  promptShown = true;
  hideInstructions();
  if (progressValue != nullptr) progressValue->setValue(shared().keyOffer().samplesPerFingerprint);
  const bool lastFingerprint = shared().fingerprintLimitReached();
  if (lastFingerprint) {
    if (cancelButton != nullptr) cancelButton->setOpacity(0);
    if (promptSprite != nullptr) promptSprite->setTexture(img::kEnrolledLast243);
  }
  if (promptSprite != nullptr) promptSprite->runAction(scene::fadeTo(0.2, 255));
  shared().sampleProgress = 0;
  if (lastFingerprint) return true;
  if (continueButton != nullptr) continueButton->setOpacity(255);
  return false;
}

void Registration::flashRefusedSample(int sampleStatus) {
  if (titleSprite != nullptr) titleSprite->setTexture(img::kEnrolTitle247);
  showHint(sampleStatus);
  const int progress = progressIndex();
  scene::Sprite* next = progress >= kMarks - 2 ? fullPrintSprite : progressMarks[progress + 1];
  if (next == nullptr) return;
  next->setOpacity(200);
  next->runAction(scene::fadeOut(0.8));
}

// Cancel while the enrolment runs, Done once a fingerprint is complete; either ends the visit,
// so only the first press counts. A Cancel before the enrolment started keeps it from starting.
void Registration::onCancel() {
  if (leaving) return;
  leaving = true;
  if (promptShown) {
    shared().setEnrollDecision(-1);
    app().showTemplateList();
    return;
  }
  if (enrolmentStarted) app().cancelEnrolment();
}

// Answers the offer to enrol another fingerprint; a press while no offer is open (a second
// one, or one after Done) does nothing.
void Registration::onContinue() {
  if (!promptShown || leaving) return;
  restartWaitAnimation();
  if (cancelButton != nullptr)
    cancelButton->loadTextures(img::kCancelNormal252, img::kCancelPressed253, img::kCancelNormal252);
  if (continueButton != nullptr) continueButton->setOpacity(0);
  promptShown = false;
  showInstructions();
  shared().setEnrollDecision(1);
}

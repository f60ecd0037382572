// The hint under the enrolment instruction after the key refused a sample: which one each of the
// key's feedback codes brings, whether the refusal came in the answer's body or as its bare
// status byte, where it sits, and how long it stays.
#include <QRectF>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "guitest.h"
#include "imageids.h"

namespace {

using guitest::pinBoxes;
using guitest::typeInto;

// Every hint image, to tell the hint sprite from the screen's other sprites.
const char* const kHintImages[] = {img::kHintLower291,       img::kHintHigher292,        img::kHintMoreRight293,
                                   img::kHintMoreLeft294,    img::kHintSlower295,        img::kHintSooner296,
                                   img::kHintStraight297,    img::kHintLonger298,        img::kHintTryAgain299,
                                   img::kHintSameFinger300,  img::kHintAnotherFinger301, img::kHintTouchSensor302,
                                   img::kHintLiftAndTouch303};

class SampleHintTest : public GuiTest {
 protected:
  // A key of this kind with a PIN and no fingerprint; the program on the enrolment screen, the
  // key waiting for the first sample.
  void startEnrolment(virtualkey::Profile profile = virtualkey::Profile::Prototype) {
    virtualkey::Options options;
    options.config = virtualkey::KeyConfig::forProfile(profile);
    startKey(options);
    ASSERT_TRUE(key->setPin("1234"));
    launch();
    // A key with the standard sub-commands lists its fingerprints only after the PIN.
    if (profile != virtualkey::Profile::Prototype) {
      ASSERT_NO_FATAL_FAILURE(givePin());
    }
    ASSERT_TRUE(driver->waitForScreen(kTagList));
    ASSERT_TRUE(driver->click(driver->addFingerprintButton()));
    ASSERT_NO_FATAL_FAILURE(givePin());
    ASSERT_TRUE(driver->waitForScreen(kTagRegistration));
    ASSERT_TRUE(key->waitFor("finger", 10000));
  }

  void givePin() {
    ASSERT_TRUE(driver->waitForScreen(kTagPin));
    typeInto(*driver, pinBoxes(*driver)[0], "1234");
    ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  }

  // Ends an enrolment still open the way a user would, and waits until the key is idle: a worker
  // still waiting for a sample when the test ends would outlive it into the program's exit.
  void TearDown() override {
    if (driver != nullptr && driver->runningTag() == kTagRegistration && driver->clickButton(img::kCancelNormal252)) {
      EXPECT_TRUE(driver->waitForScreen(kTagList));
      EXPECT_TRUE(key->waitFor("idle", 5000));
    }
    GuiTest::TearDown();
  }

  // The sprites of the running screen that show a hint image.
  std::vector<scene::Sprite*> hintSprites() const {
    std::vector<scene::Sprite*> found;
    for (scene::Sprite* sprite : driver->nodesOf<scene::Sprite>()) {
      for (const char* image : kHintImages) {
        if (sprite->textureName() == image) found.push_back(sprite);
      }
    }
    return found;
  }

  // The hint the screen shows (fully opaque), or an empty string when it shows none.
  std::string shownHint() const {
    for (scene::Sprite* sprite : hintSprites()) {
      if (sprite->opacity() == 255) return sprite->textureName().toStdString();
    }
    return {};
  }

  // Every hint still seen, however faintly, with its opacity; an empty string when the hint is
  // gone.
  std::string visibleHints() const {
    std::string seen;
    for (scene::Sprite* sprite : hintSprites()) {
      if (sprite->opacity() > 0)
        seen += sprite->textureName().toStdString() + " at " + QString::number(sprite->opacity()).toStdString() + " ";
    }
    return seen;
  }

  bool waitForHint(const std::string& image) {
    return driver->waitUntil([&] { return shownHint() == image; }, 10000);
  }

  // A good sample, taken once the picture of progress (1 to 4 of 5) has faded in.
  void goodSample(int progress) {
    ASSERT_TRUE(key->finger(0));
    scene::Sprite* mark = driver->findSprite(QString("#%1").arg(202 + progress));
    ASSERT_NE(mark, nullptr);
    ASSERT_TRUE(driver->waitUntil([&] { return mark->opacity() == 255; }, 10000)) << "progress " << progress;
  }

  // The hint hangs from the instruction's left edge, under it and above the buttons, inside the
  // window, and covers nothing else the screen shows.
  void expectHintPlacement() {
    const std::vector<scene::Sprite*> hints = hintSprites();
    ASSERT_EQ(hints.size(), 1u) << "one hint sprite";
    const QRectF hint = hints[0]->sceneBoundingRect();
    scene::Sprite* instruction = driver->findSprite(img::kEnrolInstruction246);
    ASSERT_NE(instruction, nullptr);
    EXPECT_EQ(instruction->opacity(), 255) << "the instruction stays";
    const QRectF above = instruction->sceneBoundingRect();
    EXPECT_DOUBLE_EQ(hint.left(), above.left());
    EXPECT_GE(hint.top(), above.bottom()) << "under the instruction";
    EXPECT_LE(hint.right(), scene::kDesignWidth);
    for (scene::Button* button : driver->buttons()) {
      EXPECT_FALSE(hint.intersects(button->sceneBoundingRect())) << button->normalTextureName().toStdString();
    }
  }
};

// Each feedback code, in the answer's body and, where the key can say it so, as the bare status
// byte.
struct HintCase {
  const char* name;
  int code;
  const char* image;
  // A code only keys with the standard codes refuse a sample with (the supported model ends the
  // enrolment on it); they say it in the answer's body alone.
  bool standardCode = false;
};

void PrintTo(const HintCase& hint, std::ostream* out) { *out << hint.name; }

const HintCase kHintCases[] = {
    {"TooHigh", 0x01, img::kHintLower291},
    {"TooLow", 0x02, img::kHintHigher292},
    {"TooFarLeft", 0x03, img::kHintMoreRight293},
    {"TooFarRight", 0x04, img::kHintMoreLeft294},
    {"TooFast", 0x05, img::kHintSlower295},
    {"TooSlow", 0x06, img::kHintSooner296},
    {"PoorQuality", 0x07, img::kHintTryAgain299},
    {"TooSkewed", 0x08, img::kHintStraight297},
    {"TooShort", 0x09, img::kHintLonger298},
    {"MergeFailure", 0x0A, img::kHintSameFinger300, true},
    {"EnrolledAlready", 0x0B, img::kHintAnotherFinger301, true},
    {"NoFinger", 0x0D, img::kHintTouchSensor302, true},
    {"StayedOnTheSensor", 0x0E, img::kHintLiftAndTouch303, true},
};

// Every code in the body, and the codes a key can send as its status byte that way too.
std::vector<std::tuple<HintCase, bool>> hintCasesAndForms() {
  std::vector<std::tuple<HintCase, bool>> cases;
  for (const HintCase& hint : kHintCases) {
    cases.emplace_back(hint, false);
    if (!hint.standardCode) cases.emplace_back(hint, true);
  }
  return cases;
}

class HintForCodeTest : public SampleHintTest, public testing::WithParamInterface<std::tuple<HintCase, bool>> {};

TEST_P(HintForCodeTest, ShowsUnderTheInstruction) {
  const auto& [hint, bare] = GetParam();
  startEnrolment(hint.standardCode ? virtualkey::Profile::Standard : virtualkey::Profile::Prototype);
  // A bare status names no template, so only a sample after the first can be refused that way.
  if (bare) goodSample(1);
  const int progress = driver->state().sampleProgress.load();
  ASSERT_TRUE(bare ? key->refusedFingerBare(hint.code) : key->finger(hint.code));
  ASSERT_TRUE(waitForHint(hint.image)) << "shown: " << shownHint();
  EXPECT_EQ(driver->runningTag(), kTagRegistration) << "the enrolment goes on";
  EXPECT_EQ(driver->state().sampleProgress.load(), progress) << "a refusal counts no sample";
  expectHintPlacement();
  driver->run(900);  // the flash of the next picture is over
  shoot("hint");
}

INSTANTIATE_TEST_SUITE_P(Codes, HintForCodeTest, testing::ValuesIn(hintCasesAndForms()),
                         [](const testing::TestParamInfo<std::tuple<HintCase, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Bare" : "_InTheBody");
                         });

// The hint stays until the next sample: a refusal replaces it, a good sample clears it, and it
// is neither beside Enrollment Successful nor there when the next fingerprint begins.
TEST_F(SampleHintTest, StaysUntilTheNextSample) {
  startEnrolment();
  ASSERT_TRUE(key->command("finger refused 3").ok);
  ASSERT_TRUE(waitForHint(img::kHintMoreRight293));
  // The first sample's answer named the template, so this one may be a bare status.
  ASSERT_TRUE(key->refusedFingerBare(9));
  ASSERT_TRUE(waitForHint(img::kHintLonger298)) << "the next refusal's hint replaces it";
  EXPECT_EQ(hintSprites().size(), 1u);
  shoot("replaced");
  goodSample(1);
  EXPECT_EQ(visibleHints(), "") << "a good sample clears it";
  for (int progress = 2; progress <= 4; ++progress) goodSample(progress);
  ASSERT_TRUE(key->command("finger refused 5").ok);
  ASSERT_TRUE(waitForHint(img::kHintSlower295));

  // The window does not poll while the key takes the last sample: that sample's report and the
  // completion are both waiting, with the hint still up, when the window polls again.
  ASSERT_TRUE(key->finger(0));
  for (int waited = 0; waited < 1000 && driver->state().workerStatus.load() != WorkerResult::kEnrollDone; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(driver->state().workerStatus.load(), WorkerResult::kEnrollDone);
  ASSERT_EQ(shownHint(), img::kHintSlower295);
  ASSERT_TRUE(driver->waitUntil([&] { return driver->enrolmentPromptShown(); }, 10000));
  EXPECT_EQ(visibleHints(), "") << "not beside Enrollment Successful";
  shoot("done");

  ASSERT_TRUE(driver->clickButton(img::kContinueNormal254));
  driver->run(300);
  EXPECT_EQ(visibleHints(), "") << "the next fingerprint starts without a hint";
  ASSERT_TRUE(key->command("finger refused 1").ok);
  ASSERT_TRUE(waitForHint(img::kHintLower291)) << "and has hints of its own";
}

}  // namespace

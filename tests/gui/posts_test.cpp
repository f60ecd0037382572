// Worker results posted faster than the window polls: every one is acted on, in the order it was
// posted, none overwritten by the next.
#include <thread>

#include "guitest.h"
#include "imageids.h"

namespace {

using guitest::pinBoxes;
using guitest::typeInto;

class PostsTest : public GuiTest {
 protected:
  void TearDown() override {
    if (driver != nullptr && driver->runningTag() == kTagRegistration && driver->clickButton(img::kCancelNormal252)) {
      EXPECT_TRUE(driver->waitForScreen(kTagList));
      EXPECT_TRUE(key->waitFor("idle", 5000));
    }
    GuiTest::TearDown();
  }

  int progressValue() const {
    for (scene::ProgressValue* progress : driver->nodesOf<scene::ProgressValue>()) return progress->value();
    return -1;
  }
};

// A sample taken and the next one refused, posted within one poll: the progress moves to the
// taken sample and the refusal's hint shows, in that order.
TEST_F(PostsTest, TwoPostsWithinOnePollAreBothActedOn) {
  startOnList("1234", 0);
  ASSERT_TRUE(driver->click(driver->addFingerprintButton()));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  typeInto(*driver, pinBoxes(*driver)[0], "1234");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagRegistration));
  ASSERT_TRUE(key->waitFor("finger", 10000));
  ASSERT_EQ(progressValue(), 0);

  SharedState& state = driver->state();
  std::thread worker([&state] {
    state.sampleProgress = 2;
    state.post(WorkerResult::kSampleTaken);
    state.refusedSampleStatus = 3;
    state.post(WorkerResult::kSampleRefused);
  });
  worker.join();  // both posted before the window's thread polls again

  ASSERT_TRUE(driver->waitUntil(
      [&] {
        scene::Sprite* hint = driver->findSprite(img::kHintMoreRight293);
        return hint != nullptr && hint->opacity() == 255;
      },
      5000))
      << "the refusal was acted on";
  EXPECT_EQ(progressValue(), 2) << "the sample taken before it was acted on too";
  EXPECT_EQ(driver->runningTag(), kTagRegistration);
}

}  // namespace

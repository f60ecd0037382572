// Cancel pressed at each moment of an enrolment's first steps: whenever it comes, the key ends
// idle, the list shows the key's own fingerprints without an alert on the
// way, and the next enrolment runs to its end.
#include "guitest.h"
#include "imageids.h"

namespace {

using guitest::pinBoxes;
using guitest::typeInto;

constexpr int kUserWaitMs = 10000;

class CancelTest;

// One moment: what the key is told before the PIN's OK starts the enrolment, and the wait that
// holds the test until the moment has come (after OK; Cancel is pressed when it returns).
struct CancelMoment {
  const char* name;
  std::function<void(virtualkey::VirtualKeyProcess&)> arrange;
  std::function<void(CancelTest&)> reach;
};

void PrintTo(const CancelMoment& moment, std::ostream* out) { *out << moment.name; }

class CancelTest : public GuiTest, public testing::WithParamInterface<CancelMoment> {
 public:
  using GuiTest::driver;
  using GuiTest::key;

  // The enrolment the key has open: its samples still to take, or -1 when none is open.
  long samplesLeftOnKey() {
    const virtualkey::Json enrolment = keyState()["authenticator"]["enrollment"];
    return enrolment.isNull() ? -1 : enrolment["remaining"].asInt();
  }

  // Holds until the key has taken a sample and so many remain, with the answer held back.
  void waitForSampleTaken(long remaining) {
    ASSERT_TRUE(driver->waitUntil([&] { return samplesLeftOnKey() == remaining; }, kUserWaitMs))
        << "the key took the sample";
    // No further finger from now on: a request that still reached the key would wait.
    ASSERT_TRUE(key->autoOff());
  }

 protected:
  void verifyPinForEnrolment() {
    ASSERT_TRUE(driver->waitForScreen(kTagPin));
    typeInto(*driver, pinBoxes(*driver)[0], "1234");
  }

  // Every row's closing checks: the list of the key's fingerprints, reached without an alert.
  void expectTheKeysListAtRest(bool alertSeen) {
    EXPECT_FALSE(alertSeen) << "no alert on the way to the list";
    // The supported model has no sub-command that ends an enrolment: it is left at rest, and
    // the next enrolment begins anew.
    EXPECT_TRUE(key->waitFor("idle", 0)) << "the key waits for nothing";
    const int onKey = keyTemplates();
    EXPECT_EQ(static_cast<int>(driver->state().templateCount()), onKey);
    for (int row = 0; row < onKey; ++row) EXPECT_NE(driver->deleteButton(row), nullptr) << "row " << row;
    EXPECT_EQ(driver->deleteButton(onKey), nullptr) << "no row beyond the key's";
  }

  // Waits for the list while watching every turn of the window for the alert screen.
  bool waitForListWatchingAlerts(bool& alertSeen) {
    return driver->waitUntil(
        [&] {
          alertSeen = alertSeen || driver->runningTag() == kTagAlert;
          return driver->runningTag() == kTagList && !scene::Director::instance().inTransition();
        },
        15000);
  }
};

TEST_P(CancelTest, LeavesTheKeyIdleAndShowsItsList) {
  startOnList("1234", 1);
  ASSERT_TRUE(driver->click(driver->addFingerprintButton()));
  ASSERT_NO_FATAL_FAILURE(verifyPinForEnrolment());
  ASSERT_NO_FATAL_FAILURE(GetParam().arrange(*key));
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_NO_FATAL_FAILURE(GetParam().reach(*this));
  ASSERT_TRUE(driver->clickButton(img::kCancelNormal252)) << "Cancel on the enrolment screen";

  bool alertSeen = false;
  ASSERT_TRUE(waitForListWatchingAlerts(alertSeen));
  ASSERT_TRUE(waitUntilIdle(kTagList));
  expectTheKeysListAtRest(alertSeen);
  EXPECT_EQ(keyTemplates(), 1) << "the cancelled enrolment added nothing";

  // The next enrolment starts and ends as any other.
  ASSERT_TRUE(key->fault("clear"));
  ASSERT_TRUE(key->autoFinger(30, {0}));
  ASSERT_TRUE(driver->click(driver->addFingerprintButton()));
  ASSERT_NO_FATAL_FAILURE(verifyPinForEnrolment());
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagRegistration));
  ASSERT_TRUE(driver->waitUntil([this] { return driver->enrolmentPromptShown(); }, 30000));
  ASSERT_TRUE(driver->clickButton(img::kDoneNormal256));
  alertSeen = false;
  ASSERT_TRUE(waitForListWatchingAlerts(alertSeen));
  ASSERT_TRUE(waitUntilIdle(kTagList));
  expectTheKeysListAtRest(alertSeen);
  EXPECT_EQ(keyTemplates(), 2);
}

// The PIN check sends four requests (getRetries, getKeyAgreement, getPINToken, getRetries): the
// fifth is the enrolment's beginning, the sixth its second sample.
INSTANTIATE_TEST_SUITE_P(
    Moments, CancelTest,
    testing::Values(
        // Before the beginning is sent: the screen is still coming in, and no enrolment runs yet.
        CancelMoment{"WhileTheScreenComesIn", [](virtualkey::VirtualKeyProcess&) {},
                     [](CancelTest& test) {
                       ASSERT_TRUE(test.driver->waitUntil(
                           [&] { return test.driver->runningTag() == kTagRegistration; }, kUserWaitMs));
                       ASSERT_TRUE(scene::Director::instance().inTransition()) << "the screen still comes in";
                     }},
        // The key has the beginning and took its sample, but holds the answer back.
        CancelMoment{"WhileTheBeginningIsAnswered",
                     [](virtualkey::VirtualKeyProcess& key) {
                       ASSERT_TRUE(key.fault("delay 3000 after 4"));
                       ASSERT_TRUE(key.autoFinger(30, {0}));
                     },
                     [](CancelTest& test) { test.waitForSampleTaken(4); }},
        // The key waits for the first finger.
        CancelMoment{"WhileTheKeyWaitsForAFinger", [](virtualkey::VirtualKeyProcess&) {},
                     [](CancelTest& test) {
                       ASSERT_TRUE(test.driver->waitForScreen(kTagRegistration));
                       ASSERT_TRUE(test.key->waitFor("finger", kUserWaitMs));
                       test.driver->run(100);  // the window takes the enrolment's first report
                     }},
        // Between samples: the second sample is taken and its answer held back, so the next
        // capture would be sent after the Cancel.
        CancelMoment{"BetweenSamples",
                     [](virtualkey::VirtualKeyProcess& key) {
                       ASSERT_TRUE(key.fault("delay 3000 after 5"));
                       ASSERT_TRUE(key.autoFinger(30, {0}));
                     },
                     [](CancelTest& test) { test.waitForSampleTaken(3); }}),
    [](const testing::TestParamInfo<CancelMoment>& info) { return info.param.name; });

}  // namespace

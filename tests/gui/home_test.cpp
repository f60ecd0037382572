// Launch, the start screen, the fingerprint list, the tabs and the information screen as the
// key comes and goes.
#include <algorithm>
#include <thread>

#include "guitest.h"

#include "imageids.h"
#include "listscene.h"

namespace {

// Runs the program against virtual keys and checks which screen follows when a key arrives, leaves
// or differs from the supported model. Most cases start the key, launch, and wait for the list
// before they act, because the list opens only after a first refresh has been posted to the shared
// state and read by the poll. The checks then look at the running scene, its sprites and buttons,
// and the atomics in that state. A new list carries the same tag as the old one, so cases about
// replacement compare scene pointers instead.
class HomeTest : public GuiTest {};

TEST_F(HomeTest, WithoutAKeyTheStartScreenStaysAndNoWorkerRuns) {
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagStart));
  // The checks below are about things that must not happen, so the program gets time to do them
  // wrongly before they are made.
  driver->run(1500);
  EXPECT_EQ(driver->runningTag(), kTagStart);
  EXPECT_EQ(driver->state().workerTask.load(), WorkerTask::kNone);
  EXPECT_EQ(driver->state().workerStatus.load(), WorkerResult::kNone);
  EXPECT_NE(driver->findSprite(img::kCaptionKeyNotDetected228), nullptr) << "key-not-detected caption";
  EXPECT_NE(driver->findSprite(img::kKeyStatusCross221), nullptr) << "key-with-a-cross icon";
  EXPECT_NE(driver->findSprite(img::kInsertKeyCaption236), nullptr) << "insert-key caption";
  shoot("start");
}

TEST_F(HomeTest, WithAKeyTheListFollowsTheFirstRefresh) {
  // The key is there before the program starts, so the list comes from the refresh at launch and
  // not from a plug event.
  startKey();
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_EQ(driver->state().keyConnected.load(), 1);
  // The product ID is filled in for the supported model only; for another product it stays empty
  // while the key still counts as connected.
  EXPECT_EQ(driver->state().productId, "B10F");
  EXPECT_NE(driver->findSprite(img::kCaptionKeyConnected227), nullptr) << "key-connected caption";
  EXPECT_NE(driver->findSprite(img::kKeyStatusCheck222), nullptr) << "key-with-a-check icon";
  shoot("list");
}

TEST_F(HomeTest, UnplugShowsTheStartScreenAndReplugBringsTheListBack) {
  startKey();
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  ASSERT_TRUE(key->unplug());
  ASSERT_TRUE(driver->waitForScreen(kTagStart));
  EXPECT_EQ(driver->state().keyConnected.load(), 0);
  // Connected and present are separate fields, and a removal has to clear both.
  EXPECT_FALSE(driver->state().keyPresent.load());
  EXPECT_NE(driver->findSprite(img::kCaptionKeyNotDetected228), nullptr);
  shoot("unplugged");
  ASSERT_TRUE(key->plug());
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_EQ(driver->state().keyConnected.load(), 1);
}

// A FIDO key without fingerprint management is not "no key": the start screen says the key is
// connected and has no sensor this program manages, until it is pulled out.
// A FIDO key without fingerprint management: its home says so, and the tabs manage what it has
// (Change PIN creates a PIN on it while it has none). It is no key to insert.
TEST_F(HomeTest, AKeyWithoutAFingerprintSensorIsSaidToBeOneAndItsPinIsManaged) {
  virtualkey::Options options;
  options.config = virtualkey::KeyConfig::forProfile(virtualkey::Profile::Standard);
  options.config.identity.options["bioEnroll"] = "absent";
  startKey(options);
  launch();
  // This home carries the list's tag although there are no fingerprints to list, so the tag alone
  // proves little and the caption has to be looked for.
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_NE(driver->findSprite(img::kNoSensorCaption237), nullptr);
  EXPECT_NE(driver->findSprite(img::kCaptionKeyConnected227), nullptr);
  EXPECT_EQ(driver->addFingerprintButton(), nullptr) << "nothing to add";
  shoot("no-sensor");

  ASSERT_TRUE(driver->clickButton(img::kChangePinTabNormal264));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  std::vector<scene::EditBox*> boxes = guitest::pinBoxes(*driver);
  // Two boxes, the new PIN and its repetition, mean creation. A key that already has a PIN gets
  // three, with the current one first.
  ASSERT_EQ(boxes.size(), 2u) << "a PIN is created";
  guitest::typeInto(*driver, boxes[0], "1234");
  guitest::typeInto(*driver, boxes[1], "1234");
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  ASSERT_TRUE(driver->waitForScreen(kTagResult));
  // The hash is read from the key's side, so it shows that the PIN arrived and not merely that a
  // result screen opened.
  EXPECT_EQ(keyPinHash(), hashOf("1234"));
  ASSERT_TRUE(driver->clickButton(img::kOkNormal258));
  // On a key with a sensor, a PIN created by way of Add fingerprint leads on to registration; here
  // OK must lead home.
  ASSERT_TRUE(driver->waitForScreen(kTagList)) << "no enrolment follows";
  EXPECT_NE(driver->findSprite(img::kNoSensorCaption237), nullptr);

  ASSERT_TRUE(key->unplug());
  ASSERT_TRUE(driver->waitUntil([this] { return driver->findSprite(img::kInsertKeyCaption236) != nullptr; }, 10000));
  EXPECT_NE(driver->findSprite(img::kCaptionKeyNotDetected228), nullptr);
}

TEST_F(HomeTest, RemovalRightAfterTheRefreshResultDropsThePendingSwitch) {
  startKey();
  launch();
  // The poll has seen the first refresh and queued the list on the start screen.
  ASSERT_TRUE(driver->waitUntil([this] {
    // All three together mean that the result has been taken and its task cleared, while the
    // switch to the list may still be waiting.
    return driver->state().keyConnected.load() == 1 && driver->state().workerTask.load() == WorkerTask::kNone &&
           !driver->state().workerPosted.load();
  }));
  // Confirms that the wait ended inside that short gap. With the list already open, the case would
  // only repeat an ordinary unplug.
  ASSERT_EQ(driver->runningTag(), kTagStart);
  ASSERT_TRUE(key->unplug());
  // Long enough for the queued switch to show itself if the removal had not dropped it.
  driver->run(1500);
  EXPECT_EQ(driver->runningTag(), kTagStart);
  EXPECT_EQ(driver->state().keyConnected.load(), 0);
}

TEST_F(HomeTest, UnplugWhileTheStartScreenShowsKeepsIt) {
  startKey();
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  ASSERT_TRUE(key->unplug());
  ASSERT_TRUE(driver->waitForScreen(kTagStart));
  scene::Scene* start = driver->runningScene();
  // No screen is awaited between plugging and unplugging, so the key is gone again before the list
  // has been asked for.
  ASSERT_TRUE(key->plug());
  ASSERT_TRUE(key->unplug());
  driver->run(1000);
  // The pointer is compared because a newly built start screen would have the same tag and pass
  // unnoticed.
  EXPECT_EQ(driver->runningScene(), start) << "the start screen shows its hint again in place";
  EXPECT_EQ(driver->nodesOf<scene::Sprite>().size() > 0, true);
}

TEST_F(HomeTest, ASecondKeyWhileOneIsHandledIsOnlyAskedWhatItIs) {
  startKey();
  virtualkey::Options unpluggedOptions;
  // The second key's process runs from the beginning but stays unplugged, so the first key is
  // certain to be the one handled.
  unpluggedOptions.startPlugged = false;
  std::string error;
  auto second = virtualkey::VirtualKeyProcess::start(unpluggedOptions, &error, VIRTUAL_KEY_EXECUTABLE);
  ASSERT_NE(second, nullptr) << error;
  const std::string trace = testing::TempDir() + "second-key-arrival.trace";
  // A trace left by an earlier run must not add its requests to the ones counted below.
  std::remove(trace.c_str());
  ASSERT_TRUE(second->trace(trace));
  // The driver is built by hand in place of the fixture's launch(), because it has to know both
  // device paths before the program starts.
  driver = std::make_unique<guidriver::Driver>(std::vector<std::string>{key->devicePath(), second->devicePath()},
                                               SCREENSHOT_FOLDER);
  driver->launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  scene::Scene* list = driver->runningScene();
  ASSERT_TRUE(second->plug());
  // Two known paths show that the arrival was noticed; the run after it leaves time for any
  // request beyond the expected ones to reach the trace.
  ASSERT_TRUE(driver->waitUntil([this] { return driver->state().keyPaths().size() == 2; }));
  driver->run(500);
  EXPECT_EQ(driver->state().keyPath, key->devicePath());
  EXPECT_EQ(driver->runningScene(), list) << "the handled key's list stays";
  // The newcomer hears CTAPHID_INIT and getInfo (what it is), nothing else.
  std::vector<std::string> requests;
  for (const virtualkey::Json& line : virtualkey::readTrace(trace)) {
    // Each entry is the HID command, a space and the name. INIT has an empty name, which is why
    // the expected text is "INIT " with a trailing space.
    if (line["dir"].asString() == "request") requests.push_back(line["hid"].asString() + " " + line["name"].asString());
  }
  // Comparing the whole vector checks the order as well as the absence of further requests.
  EXPECT_EQ(requests, (std::vector<std::string>{"INIT ", "CBOR getInfo"}));
}

// A key that says it manages fingerprints the prototype way but is not the supported model is
// managed as another model's prototype key: its list follows, without the supported model's
// product ID (whose caption and photo the information screen would show).
TEST_F(HomeTest, AKeyOfAnotherProductIsManagedAsAnotherModel) {
  virtualkey::Options options;
  options.config.identity.productId = 0x1234;
  startKey(options);
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  EXPECT_EQ(driver->state().keyConnected.load(), 1);
  EXPECT_TRUE(driver->state().productId.empty());
  // The key is connected and managed, yet not offered as the supported model; the two facts must
  // stay independent.
  EXPECT_FALSE(driver->state().keyOffer().supportedModel);
}

// One state of the key and what the list must make of it: the first fields prepare the key, the
// last two are expectations.
struct ListCase {
  const char* name;
  // At most three, since the test has labels for three rows and indexes them by this number.
  int templates;
  bool pinSet;
  // A negative number leaves the key's own counter alone; 0 takes away the last try and locks the
  // list.
  int pinRetries;
  bool addUsable;
  bool locked;
};

// GoogleTest finds this overload by the argument's type and prints the case's name in failures
// instead of its raw bytes.
void PrintTo(const ListCase& listCase, std::ostream* out) { *out << listCase.name; }

class ListLayoutTest : public GuiTest, public testing::WithParamInterface<ListCase> {};

TEST_P(ListLayoutTest, RowsButtonsAndLockFollowTheKey) {
  const ListCase& listCase = GetParam();
  startKey();
  // The key is brought to its final state before the launch, so the first refresh already reads
  // all of it.
  if (listCase.pinSet) ASSERT_TRUE(key->setPin("1234"));
  for (int index = 0; index < listCase.templates; ++index)
    ASSERT_TRUE(key->addTemplate("finger" + std::to_string(index)));
  if (listCase.pinRetries >= 0) ASSERT_TRUE(key->setPinRetries(listCase.pinRetries));
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  shoot(listCase.name);

  std::vector<scene::Button*> deletes;
  // Delete buttons are told from the rest by their texture. Their order in buttons() is taken as
  // the row order, which the positions below confirm.
  for (scene::Button* button : driver->buttons()) {
    if (button->normalTextureName() == img::kDeleteNormal212) deletes.push_back(button);
  }
  ASSERT_EQ(static_cast<int>(deletes.size()), listCase.templates);
  const char* const rowLabels[] = {img::kFingerprint1Label240, img::kFingerprint2Label241, img::kFingerprint3Label242};
  for (int row = 0; row < listCase.templates; ++row) {
    // Rows are 73 apart: 465, 392 and 319 for rows 0, 1 and 2.
    EXPECT_DOUBLE_EQ(deletes[row]->positionY(), 465 - 73 * row);
    EXPECT_EQ(deletes[row]->shownState(), listCase.locked ? "disabled" : "normal");
    EXPECT_NE(driver->findSprite(rowLabels[row]), nullptr) << "label of row " << row;
  }
  scene::Sprite* addIcon = driver->findSprite(img::kAddFingerprintIcon211);
  ASSERT_NE(addIcon, nullptr);
  // The add row takes the next free place: 465 on an empty list, 319 after two fingerprints, 246
  // after three.
  EXPECT_DOUBLE_EQ(addIcon->positionY(), 465 - 73 * listCase.templates);
  // The icon fades by the number of fingerprints alone. In the PinLocked case there are two, so it
  // stays at 255 although the button cannot be used.
  EXPECT_DOUBLE_EQ(addIcon->opacity(), listCase.templates >= 3 ? 64 : 255);
  EXPECT_EQ(driver->findSprite(img::kKeyLocked277) != nullptr, listCase.locked) << "lock notice";

  scene::Button* add = nullptr;
  // The add button has no texture of its own, and the empty name is what identifies it among the
  // buttons.
  for (scene::Button* button : driver->buttons()) {
    if (button->normalTextureName().isEmpty()) add = button;
  }
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->isEnabled(), listCase.addUsable);
  // The click is sent even when the button should be disabled, to show that it has no effect then.
  driver->click(add);
  driver->run(300);
  // A usable button leads to the PIN screen with or without a PIN on the key: the Empty case has
  // to create one, TwoFingerprints has to enter it.
  EXPECT_EQ(driver->runningTag() == kTagPin, listCase.addUsable);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. A full list and a locked key both make the add button unusable, by different
// causes.
INSTANTIATE_TEST_SUITE_P(Keys, ListLayoutTest,
                         testing::Values(ListCase{"Empty", 0, false, -1, true, false},
                                         ListCase{"TwoFingerprints", 2, true, -1, true, false},
                                         ListCase{"ThreeFingerprints", 3, true, -1, false, false},
                                         ListCase{"PinLocked", 2, true, 0, false, true}),
                         [](const testing::TestParamInfo<ListCase>& info) { return info.param.name; });

TEST_F(HomeTest, WithoutAPinTheChangePinTabIsDisabledAndTheOthersWork) {
  startKey();
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  scene::Button* changePin = driver->findButton(img::kChangePinTabNormal264);
  ASSERT_NE(changePin, nullptr);
  EXPECT_EQ(changePin->shownState(), "disabled");
  // Clicking the disabled tab must leave the list where it is; the run gives a wrong switch time
  // to appear.
  driver->click(changePin);
  driver->run(400);
  EXPECT_EQ(driver->runningTag(), kTagList);

  ASSERT_TRUE(driver->clickButton(img::kInfoTabNormal232));
  ASSERT_TRUE(driver->waitForScreen(kTagInfo));
  EXPECT_NE(driver->findSprite(img::kModelCaption220), nullptr) << "model caption";
  EXPECT_NE(driver->findSprite(img::kKeyPhoto500), nullptr) << "key photo";
  shoot("info");
  ASSERT_TRUE(driver->clickButton(img::kCloseIcon217));
  ASSERT_TRUE(driver->waitForScreen(kTagList));
}

// A key of another model gets no caption or photo of the supported one: a plain key drawing and
// what the key says of itself, and which key is shown when several are attached.
TEST_F(HomeTest, InformationOnAKeyOfAnotherModelSaysWhatTheKeySays) {
  startKey();
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  // Only the program's shared state is changed, after the refresh has filled it; the virtual key
  // itself stays the supported model. This has to happen before the information screen is opened.
  driver->state().productId.clear();
  KeyIdentity other;
  other.productName = "Example Bio Key";
  other.vendorId = 0x1209;
  // Chosen for its leading zeros: the screen must show 00ab, padded to four lower-case digits.
  other.productId = 0x00AB;
  other.aaguid = "0123abcd-4567-89ef-0123-456789abcdef";
  other.firmwareVersion = "5";
  driver->state().setKeyIdentity(other);
  goToInfo();
  ASSERT_TRUE(driver->waitForScreen(kTagInfo));
  EXPECT_EQ(driver->findSprite(img::kModelCaption220), nullptr);
  EXPECT_EQ(driver->findSprite(img::kKeyPhoto500), nullptr);
  EXPECT_NE(driver->findSprite(img::kKeyUpright219), nullptr) << "a plain key drawing";
  EXPECT_NE(driver->findButton(img::kCloseIcon217), nullptr);
  std::vector<QString> texts;
  // Whole label texts are compared, so each expected line must stand in a label of its own with
  // nothing added.
  for (const scene::Label* label : driver->nodesOf<scene::Label>()) texts.push_back(label->text());
  for (const char* expected : {"Example Bio Key", "USB ID 1209:00ab", "AAGUID 0123abcd-4567-89ef-0123-456789abcdef",
                               "Firmware 5"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), QString(expected)), texts.end()) << expected;
  }
  shoot("info-other-model");
}

TEST_F(HomeTest, PollClearsAResultWithoutTaskAndActsOnlyOnTheLastOfTwo) {
  startKey();
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  SharedState& state = driver->state();

  // A post without a task still raises the posted flag. The poll has to lower it without changing
  // the screen.
  state.post(WorkerTask::kNone, WorkerResult::kNone);
  driver->run(100);
  EXPECT_FALSE(state.workerPosted.load());
  EXPECT_EQ(driver->runningTag(), kTagList);

  scene::Scene* before = driver->runningScene();
  // Nothing runs between the two posts, so the second overwrites the first before the poll can
  // read it.
  state.post(WorkerTask::kDelete, WorkerResult::kDeleteFailed);  // would open the alert
  state.post(WorkerTask::kDelete, WorkerResult::kDeleted);       // opens a new list at once
  // The old and the new list share a tag, so only a changed pointer shows that the result was
  // acted on.
  ASSERT_TRUE(driver->waitUntil([&] { return driver->runningScene() != before; }, 3000));
  driver->run(500);
  EXPECT_EQ(driver->runningTag(), kTagList);
  EXPECT_EQ(state.workerTask.load(), WorkerTask::kNone);
}

// Standing on the list, nothing ticks: neither the poll nor the frame timer. A result posted
// from a worker's thread wakes the poll, which acts on it.
TEST_F(HomeTest, TheIdleListLetsTheWindowSleepAndAPostWakesIt) {
  startKey();
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  // The poll may go on for a moment after the list appears, so its end is awaited rather than
  // expected at once.
  ASSERT_TRUE(driver->waitUntil([this] { return !driver->app().pollRunning(); }, 3000)) << "the poll goes on";
  // Checked again after a while, to catch a poll that stops and then starts itself again.
  driver->run(300);
  EXPECT_FALSE(driver->app().pollRunning());
  EXPECT_FALSE(scene::Director::instance().animating());

  scene::Scene* before = driver->runningScene();
  SharedState& state = driver->state();
  std::thread worker([&state] { state.post(WorkerTask::kDelete, WorkerResult::kDeleted); });
  // Joining first makes sure that the post is complete before the wait begins, and that the thread
  // does not outlive the state it refers to.
  worker.join();
  ASSERT_TRUE(driver->waitUntil([&] { return driver->runningScene() != before; }, 3000)) << "the post was not seen";
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  // Having handled the post, the poll must come to rest again and not stay awake for good.
  EXPECT_TRUE(driver->waitUntil([this] { return !driver->app().pollRunning(); }, 3000));
}

}  // namespace

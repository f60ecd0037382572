// What every GUI test starts from: a virtual key in a child process and the program driven
// against its device path.
#pragma once

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "driver.h"
#include "imageids.h"
#include "navigation.h"
#include "sharedstate.h"
#include "virtualkey/virtualkey.h"

class GuiTest : public testing::Test {
 protected:
  // A key of the supported model, plugged, with the given options changed first.
  void startKey(virtualkey::Options options = {}) {
    std::string error;
    key = virtualkey::VirtualKeyProcess::start(options, &error, VIRTUAL_KEY_EXECUTABLE);
    ASSERT_NE(key, nullptr) << error;
  }

  // A key with this PIN (none when empty) and fingerprints, and the program on its list.
  void startOnList(const std::string& pin, int fingerprints, virtualkey::Options options = {}) {
    startKey(options);
    if (!pin.empty()) {
      ASSERT_TRUE(key->setPin(pin));
    }
    for (int index = 0; index < fingerprints; ++index) ASSERT_TRUE(key->addTemplate("finger" + std::to_string(index)));
    launch();
    ASSERT_TRUE(driver->waitForScreen(kTagList));
  }

  void launch() {
    std::vector<std::string> paths;
    if (key != nullptr) paths.push_back(key->devicePath());
    // A runtime may start a thread of its own with the first thread the process makes
    // (ThreadSanitizer's background thread): one made and joined here first keeps that one out
    // of the threads the program leaves behind.
    std::thread([] {}).join();
    threadsBeforeLaunch_ = unnamedThreads();
    driver = std::make_unique<guidriver::Driver>(paths, SCREENSHOT_FOLDER);
    driver->launch();
    // The ratio the suite is built for (2 for ratio2.*, set through QT_SCALE_FACTOR): a suite
    // whose scale were lost would only run the ratio 1 tests again.
    ASSERT_EQ(scene::Director::instance().view().devicePixelRatioF(), GUI_DEVICE_PIXEL_RATIO)
        << "the view's device pixel ratio";
  }

  // Waits until the program and the key stand idle, as the soak's settle does: the screen with
  // this tag runs, no screen change is under way, nothing the program put off on that screen
  // waits for its delay (a screen switch, a retry 0.8 s later), no worker task or result is
  // pending and no worker thread is left; the key waits for nothing. Whatever a late duplicate
  // of a press starts keeps one of these from holding until it is done, so what it sends has
  // reached the key when this returns true.
  bool waitUntilIdle(int tag, int timeoutMs = 15000) {
    SharedState& program = driver->state();
    return driver->waitUntil(
        [&] {
          return driver->runningTag() == tag && !scene::Director::instance().inTransition() &&
                 !driver->runningScene()->hasPendingCall() && program.workerTask.load() == WorkerTask::kNone &&
                 !program.workerPosted.load() && unnamedThreads() <= threadsBeforeLaunch_ && key->waitFor("idle", 0);
        },
        timeoutMs);
  }

  // A key as startKey makes it, that writes every request and answer to a trace file of this
  // test's own (tests run in parallel processes); keyRequests reads it.
  void startTracedKey(virtualkey::Options options = {}) {
    const QString folder = QStringLiteral(SCREENSHOT_FOLDER "/traces");
    QDir().mkpath(folder);
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    QString name = QString::fromStdString(std::string(info->test_suite_name()) + "." + info->name());
    name.replace('/', '-');
    tracePath_ = (folder + "/" + name + ".trace").toStdString();
    QFile::remove(QString::fromStdString(tracePath_));
    options.tracePath = tracePath_;
    startKey(options);
  }

  // The CBOR requests the traced key has had so far, in order, of the command its trace names so
  // ("clientPIN", "bioEnrollment", ...) and, unless -1, with this sub-command (key 2 of the
  // request map, where clientPIN and the fingerprint commands carry it).
  std::vector<virtualkey::Json> keyRequests(const std::string& command, long subCommand = -1) const {
    std::vector<virtualkey::Json> found;
    for (const virtualkey::Json& line : virtualkey::readTrace(tracePath_)) {
      if (line["dir"].asString() != "request" || line["hid"].asString() != "CBOR") continue;
      if (line["name"].asString() != command) continue;
      const virtualkey::Json& subCommandValue = line["cbor"]["2"];
      if (subCommand >= 0 && (subCommandValue.isNull() || subCommandValue.asInt() != subCommand)) continue;
      found.push_back(line);
    }
    return found;
  }

  // The key's state as JSON.
  virtualkey::Json keyState() {
    auto parsed = virtualkey::Json::parse(key->stateJson());
    return parsed ? *parsed : virtualkey::Json();
  }

  int keyTemplates() { return static_cast<int>(keyState()["authenticator"]["templates"].size()); }
  std::string keyPinHash() { return keyState()["authenticator"]["pinHash"].asString(); }
  // The hash the key keeps of a PIN sent as these bytes.
  static std::string hashOf(const char* pin) {
    return QCryptographicHash::hash(pin, QCryptographicHash::Sha256).left(16).toHex().toStdString();
  }

  // The screenshot is named after the test and the moment (the driver keeps the "/" of
  // parameterised test names out of the file name). A screenshot that cannot be saved fails the
  // test.
  void shoot(const std::string& moment) {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    shootAs(std::string(info->test_suite_name()) + "." + info->name() + "-" + moment);
  }

  // A screenshot of this name; one that cannot be saved fails the test.
  void shootAs(const std::string& name) {
    EXPECT_FALSE(driver->screenshot(QString::fromStdString(name)).isEmpty()) << "cannot save the screenshot " << name;
  }

  void TearDown() override {
    driver.reset();
    key.reset();
  }

  std::unique_ptr<virtualkey::VirtualKeyProcess> key;
  std::unique_ptr<guidriver::Driver> driver;

 private:
  // The threads of this process that no one named: the program's workers (std::thread takes
  // the name of the thread that starts it), unlike Qt's own threads, which Qt names.
  static int unnamedThreads() {
    const QString processName = readFirstLine(QStringLiteral("/proc/self/comm"));
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      count += readFirstLine(tasks.filePath(task + QStringLiteral("/comm"))) == processName;
    }
    return count;
  }
  static QString readFirstLine(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readLine()).trimmed() : QString();
  }

  int threadsBeforeLaunch_ = 0;
  std::string tracePath_;
};

// Helpers for the PIN screen and the key's answers.
namespace guitest {

// The PIN boxes of the running screen, in order (box 0 first).
inline std::vector<scene::EditBox*> pinBoxes(guidriver::Driver& driver) { return driver.nodesOf<scene::EditBox>(); }

// Clicks into a box and types.
inline void typeInto(guidriver::Driver& driver, scene::EditBox* box, const QString& text) {
  driver.click(box);
  driver.type(text);
}

// The button of the running screen that a screen reader calls name, or null.
inline scene::Button* buttonNamed(guidriver::Driver& driver, const QString& name) {
  for (scene::Button* button : driver.buttons()) {
    if (button->accessibleName() == name) return button;
  }
  return nullptr;
}

// The key checks a PIN off the window's thread: waits until its answer is back, which empties
// the first box of a PIN the key refused, or leaves the PIN screen.
inline bool waitForPinAnswer(guidriver::Driver& driver) {
  return driver.waitUntil(
      [&driver] {
        if (driver.runningTag() != kTagPin) return true;
        const std::vector<scene::EditBox*> boxes = pinBoxes(driver);
        return boxes.empty() || boxes[0]->text().empty();
      },
      10000);
}

// Whether a label of the running screen reads text.
inline bool labelShown(guidriver::Driver& driver, const QString& text) {
  const std::vector<scene::Label*> labels = driver.nodesOf<scene::Label>();
  return std::any_of(labels.begin(), labels.end(), [&text](const scene::Label* label) { return label->text() == text; });
}

}  // namespace guitest

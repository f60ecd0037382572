// What every GUI test starts from: a virtual key in a child process and the program driven
// against its device path.
#pragma once

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver.h"
#include "imageids.h"
#include "navigation.h"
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
    if (!pin.empty()) ASSERT_TRUE(key->setPin(pin));
    for (int index = 0; index < fingerprints; ++index) ASSERT_TRUE(key->addTemplate("finger" + std::to_string(index)));
    launch();
    ASSERT_TRUE(driver->waitForScreen(kTagList));
  }

  void launch() {
    std::vector<std::string> paths;
    if (key != nullptr) paths.push_back(key->devicePath());
    driver = std::make_unique<guidriver::Driver>(paths, SCREENSHOT_FOLDER);
    driver->launch();
    // The ratio the suite is built for (2 for ratio2.*, set through QT_SCALE_FACTOR): a suite
    // whose scale were lost would only run the ratio 1 tests again.
    ASSERT_EQ(scene::Director::instance().view().devicePixelRatioF(), GUI_DEVICE_PIXEL_RATIO)
        << "the view's device pixel ratio";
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
    const std::string name = std::string(info->test_suite_name()) + "." + info->name() + "-" + moment;
    EXPECT_FALSE(driver->screenshot(QString::fromStdString(name)).isEmpty()) << "cannot save the screenshot " << name;
  }

  void TearDown() override {
    driver.reset();
    key.reset();
  }

  std::unique_ptr<virtualkey::VirtualKeyProcess> key;
  std::unique_ptr<guidriver::Driver> driver;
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

}  // namespace guitest

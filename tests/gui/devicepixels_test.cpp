// What the window shows, read pixel by pixel: the frame's border, the PIN boxes' frames and the
// cross-fade between screens. Built twice: at device pixel ratio 1 (gui_tests) and 2
// (gui_tests_2x), so every position is taken in design points and turned into device pixels.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "guitest.h"

#include "imageids.h"

namespace {

using guitest::pinBoxes;

// The window as the screen shows it, in device pixels.
QImage windowPixels() {
  return scene::Director::instance().view().grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The device pixel under a window point (origin top left, y down, as in the view).
QRgb pixelAt(const QImage& window, double x, double y) {
  const double ratio = window.devicePixelRatio();
  return window.pixel(static_cast<int>(std::floor(x * ratio)), static_cast<int>(std::floor(y * ratio)));
}

// As "#rrggbb", which a failed comparison prints legibly.
std::string colourAt(const QImage& window, double x, double y) {
  return QColor(pixelAt(window, x, y)).name().toStdString();
}

bool isDark(QRgb pixel) { return std::max({qRed(pixel), qGreen(pixel), qBlue(pixel)}) < 60; }

class DevicePixelTest : public GuiTest {
 protected:
  void SetUp() override { ratio = scene::Director::instance().view().devicePixelRatioF(); }
  double ratio = 1;
};

// ---- the frame's border ------------------------------------------------------------------

// The border runs from (19, 18) to (481, 503) in design points: in the view, x 19 to 481 and y
// 97 to 582. Each side is one device pixel just inside that rectangle; the pixels beside it are
// the white of the screen.
struct BorderSide {
  const char* name;
  bool vertical;
  double at;             // the side's line, in window points
  int inwardX, inwardY;  // a device pixel's step towards the inside
};

TEST_F(DevicePixelTest, FrameBorderIsOneCrispDevicePixelOfItsGrey) {
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagStart));
  shoot("start");
  const QImage window = windowPixels();
  const double pixel = 1 / ratio;
  const BorderSide sides[] = {
      {"left", true, 19, 1, 0},
      {"right", true, 481 - pixel, -1, 0},
      {"top", false, 97, 0, 1},
      {"bottom", false, 582 - pixel, 0, -1},
  };
  for (const BorderSide& side : sides) {
    // Places along the side that nothing else on the start screen covers.
    for (double along : {0.2, 0.5, 0.8}) {
      const double x = side.vertical ? side.at : 19 + along * 462;
      const double y = side.vertical ? 97 + along * 485 : side.at;
      SCOPED_TRACE(testing::Message() << side.name << " side at " << along);
      EXPECT_EQ(colourAt(window, x, y), "#9f9f9f");  // (159, 159, 159)
      EXPECT_EQ(colourAt(window, x + side.inwardX * pixel, y + side.inwardY * pixel), "#ffffff") << "inside";
      EXPECT_EQ(colourAt(window, x - side.inwardX * pixel, y - side.inwardY * pixel), "#ffffff") << "outside";
    }
  }
}

// ---- the PIN boxes' frames -------------------------------------------------------------------

// A dark line parallel to a side, within two points of it, that runs along the side from 10 %
// to 90 % of its length. The outer black line of a frame shows just outside its rectangle, the
// white inner one over it.
bool darkLineAlong(const QImage& window, bool vertical, double at, double from, double to) {
  const double step = 1 / window.devicePixelRatio();
  for (double offset = -2; offset <= 2; offset += step) {
    bool dark = true;
    for (double along = from + (to - from) * 0.1; along <= from + (to - from) * 0.9 && dark; along += step) {
      dark = isDark(vertical ? pixelAt(window, at + offset, along) : pixelAt(window, along, at + offset));
    }
    if (dark) return true;
  }
  return false;
}

TEST_F(DevicePixelTest, PinBoxFramesShowOnAllFourSides) {
  startKey();
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  ASSERT_TRUE(driver->click(driver->addFingerprintButton()));
  ASSERT_TRUE(driver->waitForScreen(kTagPin));
  ASSERT_EQ(pinBoxes(*driver).size(), 2u);
  shoot("create-pin");
  const QImage window = windowPixels();
  // The frames of Create PIN and Confirm PIN: outer (180, A + 35) to (421, A), A = 329 and 264.
  for (double line : {329.0, 264.0}) {
    const double left = 180, right = 421;
    const double top = scene::kDesignHeight - (line + 35), bottom = scene::kDesignHeight - line;
    SCOPED_TRACE(testing::Message() << "frame at " << line);
    EXPECT_TRUE(darkLineAlong(window, false, top, left, right)) << "top";
    EXPECT_TRUE(darkLineAlong(window, false, bottom, left, right)) << "bottom";
    EXPECT_TRUE(darkLineAlong(window, true, left, top, bottom)) << "left";
    EXPECT_TRUE(darkLineAlong(window, true, right, top, bottom)) << "right";
  }
}

// ---- the cross-fade --------------------------------------------------------------------------

// How far a frame of a cross-fade is the old screen over the new one: the share of the old one,
// fitted over every channel that differs between the two, and how many of them do not fit it.
struct FadeFit {
  double oldShare = 0;
  double misfitFraction = 1;
};

FadeFit fitFade(const QImage& before, const QImage& during, const QImage& after) {
  std::vector<double> shares;
  struct Channel {
    int before, during, after;
  };
  std::vector<Channel> channels;
  for (int y = 0; y < before.height(); ++y) {
    for (int x = 0; x < before.width(); ++x) {
      const QRgb b = before.pixel(x, y), d = during.pixel(x, y), a = after.pixel(x, y);
      for (const Channel c : {Channel{qRed(b), qRed(d), qRed(a)}, Channel{qGreen(b), qGreen(d), qGreen(a)},
                              Channel{qBlue(b), qBlue(d), qBlue(a)}}) {
        if (std::abs(c.before - c.after) < 60) continue;
        channels.push_back(c);
        shares.push_back(static_cast<double>(c.during - c.after) / (c.before - c.after));
      }
    }
  }
  if (channels.empty()) return {};
  std::nth_element(shares.begin(), shares.begin() + shares.size() / 2, shares.end());
  FadeFit fit;
  fit.oldShare = shares[shares.size() / 2];
  const auto misfits = std::count_if(channels.begin(), channels.end(), [&](const Channel& c) {
    return std::abs(c.during - (fit.oldShare * c.before + (1 - fit.oldShare) * c.after)) > 16;
  });
  fit.misfitFraction = static_cast<double>(misfits) / static_cast<double>(channels.size());
  return fit;
}

// While the information screen fades in, every frame is the list at full size, in its place,
// laid over the information screen: faded, but there.
TEST_F(DevicePixelTest, CrossFadeShowsTheOldScreenAtFullSizeOverTheNewOne) {
  startKey();
  launch();
  ASSERT_TRUE(driver->waitForScreen(kTagList));
  const QImage list = windowPixels();
  ASSERT_TRUE(driver->clickButton(img::kInfoTabNormal232));
  // The cover of the fade is the one sprite without an image name.
  ASSERT_TRUE(driver->waitUntil(
      [this] {
        scene::Sprite* cover = driver->findSprite(QString());
        return driver->runningTag() == kTagInfo && cover != nullptr && cover->opacity() < 250;
      },
      5000));
  const QImage fading = windowPixels();
  ASSERT_TRUE(driver->waitForScreen(kTagInfo));
  shoot("info");
  const QImage info = windowPixels();
  ASSERT_EQ(fading.size(), list.size());

  const FadeFit fit = fitFade(list, fading, info);
  EXPECT_GT(fit.oldShare, 0.1) << "the list has gone before the fade";
  EXPECT_LT(fit.oldShare, 0.99) << "the list does not fade";
  EXPECT_LT(fit.misfitFraction, 0.01) << "the fading frame is not the list over the information screen (share "
                                      << fit.oldShare << ")";
}

// ---- screenshots -------------------------------------------------------------------------------

TEST(Screenshot, SavesUnderTheNameWithoutFoldersAndSaysWhenItCannot) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  guidriver::Driver saving({}, folder.path());
  const QString saved = saving.screenshot("Suite/Case.name/Param-moment");
  EXPECT_EQ(saved, QDir(folder.path()).filePath("Suite-Case.name-Param-moment.png"));
  EXPECT_TRUE(QFile::exists(saved));

  // A folder that cannot be made: its parent is a file.
  QFile blocker(QDir(folder.path()).filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  guidriver::Driver failing({}, blocker.fileName() + "/shots");
  EXPECT_TRUE(failing.screenshot("moment").isEmpty());
}

}  // namespace

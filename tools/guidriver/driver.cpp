/*
 * Synthesises Qt mouse, wheel and key events for the program running in this same process, and
 * spins the event loop so that it can react. launch() has to come first, because it creates the
 * AppDelegate that app() and state() dereference. The lookups scan the running scene's direct
 * children afresh on each call and give null when nothing matches, which click() turns into false.
 * Input methods end with run(0), which handles pending events once; slower effects need
 * waitUntil() or waitForScreen().
 */
#include "driver.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

#include "imageids.h"
#include "imagelookup.h"

namespace guidriver {

Driver::Driver(std::vector<std::string> devicePaths, QString screenshotFolder)
    : devicePaths_(std::move(devicePaths)), screenshotFolder_(std::move(screenshotFolder)) {}

Driver::~Driver() { app_.reset(); }

void Driver::launch() {
  app_ = std::make_unique<AppDelegate>(devicePaths_);
  app_->applicationDidFinishLaunching();
  run(0);
}

scene::Scene* Driver::runningScene() const { return scene::Director::instance().runningScene(); }

int Driver::runningTag() const {
  scene::Scene* running = runningScene();
  return running != nullptr ? running->tag() : -1;
}

// The condition is tested before the clock, so one that already holds succeeds even with a timeout
// of 0. Events are handled between tests, so a slow handler can stretch the wait past timeoutMs.
bool Driver::waitUntil(const std::function<bool()>& condition, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > timeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qWait(5);
  }
  return true;
}

bool Driver::waitForScreen(int tag, int timeoutMs) {
  return waitUntil([this, tag] { return runningTag() == tag && !scene::Director::instance().inTransition(); },
                   timeoutMs);
}

void Driver::run(int milliseconds) {
  QApplication::processEvents();
  if (milliseconds > 0) QTest::qWait(milliseconds);
}

scene::Sprite* Driver::findSprite(const QString& image) const {
  for (scene::Sprite* sprite : nodesOf<scene::Sprite>()) {
    if (sprite->textureName() == image) return sprite;
  }
  return nullptr;
}

scene::Button* Driver::findButton(const QString& normalImage) const {
  for (scene::Button* button : nodesOf<scene::Button>()) {
    if (button->normalTextureName() == normalImage) return button;
  }
  // A control drawn in another size reads the same (the narrower tabs of a key with passkeys).
  const QString reads = scene::imageText(normalImage);
  // Without this, an image with no text would match the first visible button that has none either.
  if (reads.isEmpty()) return nullptr;
  for (scene::Button* button : nodesOf<scene::Button>()) {
    if (scene::imageText(button->normalTextureName()) == reads && button->isVisible()) return button;
  }
  return nullptr;
}

std::vector<scene::Button*> Driver::buttons() const { return nodesOf<scene::Button>(); }

scene::Button* Driver::addFingerprintButton() const {
  for (scene::Button* button : buttons()) {
    if (button->normalTextureName().isEmpty() && button->accessibleName() == QStringLiteral("Add fingerprint")) {
      return button;
    }
  }
  return nullptr;
}

scene::Button* Driver::deleteButton(int row) const {
  for (scene::Button* button : buttons()) {
    if (button->normalTextureName() == img::kDeleteNormal212 && button->tag() == row) return button;
  }
  return nullptr;
}

bool Driver::enrolmentPromptShown() const {
  scene::Sprite* prompt = findSprite(img::kEnrolledContinueQuestion244);
  if (prompt == nullptr) prompt = findSprite(img::kEnrolledLast243);
  // The second image is looked up only when the first is not in the scene. A prompt that is
  // present but still partly transparent does not count as shown.
  return prompt != nullptr && prompt->opacity() == 255;
}

void Driver::clickAt(double x, double y) {
  QGraphicsView& view = scene::Director::instance().view();
  // Design points count y upwards from the bottom, the scene downwards from the top: with a design
  // height of 600, y = 100 would become scene y 500.
  const QPoint point = view.mapFromScene(QPointF(x, scene::kDesignHeight - y));
  QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, point);
  run(0);
}

bool Driver::click(scene::Node* node) {
  if (node == nullptr) return false;
  const QPointF centre = node->sceneBoundingRect().center();
  // clickAt() flips y again, so the two flips cancel out and the click lands on the scene centre.
  // True means that the click was sent, not that the node reacted to it.
  clickAt(centre.x(), scene::kDesignHeight - centre.y());
  return true;
}

void Driver::wheelAt(double x, double y, int notches) {
  QGraphicsView& view = scene::Director::instance().view();
  const QPointF point = view.mapFromScene(QPointF(x, scene::kDesignHeight - y));
  // Qt counts 120 per notch, so 2 notches give 240 and -1 gives -120.
  const QPoint angle(0, notches * QWheelEvent::DefaultDeltasPerStep);
  QWheelEvent wheel(point, view.viewport()->mapToGlobal(point), QPoint(), angle, Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(view.viewport(), &wheel);
  run(0);
}

// One key press per character, carrying the character as its text, so that characters no key
// of a US layout produces (non-ASCII ones) arrive as a keyboard with that layout sends them.
void Driver::type(const QString& text) {
  QWidget* focused = QApplication::focusWidget();
  if (focused == nullptr) return;
  // Going by code points keeps a character outside the 16-bit range, two QChars long, in one key
  // press.
  for (char32_t codePoint : text.toUcs4()) {
    const QString character = QString::fromUcs4(&codePoint, 1);
    // Qt's key codes for ASCII letters and digits equal their upper-case characters, so "a" is
    // sent as Key_A with the text "a". Other characters are carried by their text alone.
    const auto key = codePoint < 0x80 && character.at(0).isLetterOrNumber()
                         ? static_cast<Qt::Key>(character.toUpper().at(0).unicode())
                         : Qt::Key_unknown;
    QTest::sendKeyEvent(QTest::Press, focused, key, character, Qt::NoModifier);
    QTest::sendKeyEvent(QTest::Release, focused, key, character, Qt::NoModifier);
  }
  run(0);
}

void Driver::pressKey(int key, Qt::KeyboardModifiers modifiers) {
  QWidget* focused = QApplication::focusWidget();
  if (focused == nullptr) return;
  QTest::keyClick(focused, static_cast<Qt::Key>(key), modifiers);
  run(0);
}

QString Driver::screenshot(const QString& name) {
  // A "/" (as parameterised test names have) would point into a folder that does not exist.
  QString fileName = name;
  fileName.replace(u'/', u'-');
  if (!QDir().mkpath(screenshotFolder_)) return {};
  const QString path = QDir(screenshotFolder_).filePath(fileName + ".png");
  if (!scene::Director::instance().view().grab().save(path)) return {};
  return path;
}

}  // namespace guidriver

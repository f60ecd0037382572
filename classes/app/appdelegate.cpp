#include "appdelegate.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <utility>

#include "navigation.h"
#include "screens.h"
#include "uithread.h"
#include "window.h"

namespace {

AppDelegate* theInstance = nullptr;

constexpr int kPollIntervalMs = 10;

}  // namespace

AppDelegate::AppDelegate(std::vector<std::string> devicePaths)
    : work_(std::make_shared<SharedState>()),
      devicePaths_(std::move(devicePaths)),
      uiReceiver_(std::make_unique<QObject>()) {
  theInstance = this;
  registerScreens();
  uithread::start();
  setWindowSide(this);
  pollTimer_.setInterval(kPollIntervalMs);
  QObject::connect(&pollTimer_, &QTimer::timeout, uiReceiver_.get(), [this] { pollOnce(); });
  state().setPostListener([] {
    uithread::run([] {
      if (AppDelegate* app = AppDelegate::getInstance()) app->wakePoll();
    });
  });
}

AppDelegate::~AppDelegate() {
  state().setPostListener(nullptr);
  pollTimer_.stop();
  setWindowSide(nullptr);
  uithread::stop();
  notifiers_.clear();
  monitor_.reset();
  window::close();
  theInstance = nullptr;
}

AppDelegate* AppDelegate::getInstance() { return theInstance; }

bool AppDelegate::applicationDidFinishLaunching() {
  window::open("Quorvex2");
  runStartScreen();
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, uiReceiver_.get(),
                   [this] { onWindowDestroyed(); });
  // The start screen is drawn first; the key is asked from another thread meanwhile.
  QTimer::singleShot(0, uiReceiver_.get(), [this] { findKeyAndStartWork(); });
  return true;
}

void AppDelegate::findKeyAndStartWork() {
  // Watching starts first, so a key pulled out while it is first probed is seen as removed.
  startDeviceMonitor();
  discoverKeys([this] {
    state().dropPosted();
    pollEnabled_ = true;
    state().productId.clear();
  });
}

void AppDelegate::discoverKeys(std::function<void()> afterwards) {
  discovering_ = true;
  afterDiscovery_ = std::move(afterwards);
  removedWhileDiscovering_.clear();
  arrivalWhileDiscovering_ = false;
  work_.startDiscovery(devicePaths_, [this](const std::string& foundPath) { onKeysDiscovered(foundPath); });
}

void AppDelegate::onKeysDiscovered(const std::string& foundPath) {
  discovering_ = false;
  if (afterDiscovery_) std::exchange(afterDiscovery_, nullptr)();
  if (!foundPath.empty()) state().keyPath = foundPath;
  const bool removedMeanwhile = std::find(removedWhileDiscovering_.begin(), removedWhileDiscovering_.end(),
                                          foundPath) != removedWhileDiscovering_.end();
  if (removedMeanwhile) state().keyPresent = false;
  if (state().keyPresent.load()) {
    startWorkIfSupported();
  } else if (arrivalWhileDiscovering_ || removedMeanwhile) {
    // A device came (or went and may have come back) while the keys were listed: list again.
    discoverKeys(nullptr);
  }
}

void AppDelegate::startWorkIfSupported() {
  if (!work_.describeHandledKey()) return;
  state().keyConnected = 1;
  startTemplateRefresh();
}

void AppDelegate::wakePoll() {
  if (pollEnabled_ && !pollTimer_.isActive()) pollTimer_.start();
}

void AppDelegate::pollOnce() {
  pollWorkerResult();
  // Nothing waits: the poll sleeps until the next post wakes it.
  if (!state().workerPosted.load(std::memory_order_acquire)) pollTimer_.stop();
}

void AppDelegate::startDeviceMonitor() {
  monitor_ = std::make_unique<platform::DeviceMonitor>(devicePaths_);
  for (int fd : monitor_->fileDescriptors()) {
    auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, uiReceiver_.get(), [this, fd] {
      for (const platform::DeviceEvent& event : monitor_->readEvents(fd)) {
        if (event.kind == platform::DeviceEvent::Kind::Arrival) {
          onDeviceArrival(event);
        } else {
          onDeviceRemoval(event.path);
        }
      }
    });
    notifiers_.push_back(std::move(notifier));
  }
}

void AppDelegate::onKeyRemoved() {
  state().keyConnected = 0;
  showKeyGone();
}

// A device of any vendor may be a key this program manages; a second key while one is handled
// is ignored.
void AppDelegate::onDeviceArrival(const platform::DeviceEvent&) {
  if (discovering_) {
    arrivalWhileDiscovering_ = true;
    return;
  }
  // A key already handled keeps its place; beside a key this program does not manage, or one
  // without fingerprints, the keys are listed again (the newcomer may be one it manages, or one
  // with fingerprints, which comes first).
  if (state().keyPresent.load() && state().keyConnected.load() != 0 && state().keyOffer().fingerprints) return;
  discoverKeys(nullptr);
}

void AppDelegate::onDeviceRemoval(const std::string& path) {
  if (discovering_) removedWhileDiscovering_.push_back(path);
  if (path != state().keyPath) return;
  state().dropPosted();
  state().dropPinSession();
  window::stopRunningScreen();
  onKeyRemoved();
  state().keyPresent = false;
}

void AppDelegate::onWindowDestroyed() { work_.cancelAndWait(); }

void AppDelegate::askPinToReleaseMatching() { goToPin(0); }

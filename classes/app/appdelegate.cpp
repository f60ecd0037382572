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
  } else {
    // The chosen key did not answer: the keys are shown again to choose from.
    showKeysChanged();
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

// A device of any vendor may be a key this program manages. Beside a handled key (or keys the
// user is choosing among) a newcomer joins the keys to choose from, and the handled key's screen,
// session and list stay as they are; with none handled, the keys are listed again.
void AppDelegate::onDeviceArrival(const platform::DeviceEvent&) {
  if (discovering_) {
    arrivalWhileDiscovering_ = true;
    return;
  }
  const bool keyHandled = state().keyPresent.load() && state().keyConnected.load() != 0;
  if (keyHandled || awaitingChoice_) {
    listArrivedKeys();
    return;
  }
  discoverKeys(nullptr);
}

void AppDelegate::listArrivedKeys() {
  if (listingArrivals_) {
    arrivalWhileListing_ = true;
    return;
  }
  listingArrivals_ = true;
  arrivalWhileListing_ = false;
  removedWhileListing_.clear();
  work_.startArrivalCheck(devicePaths_, [this](bool) {
    listingArrivals_ = false;
    // A newcomer that went again while it was being asked leaves the list again.
    for (const std::string& path : removedWhileListing_) {
      if (path != state().chosenKeyPath()) state().forgetKey(path);
    }
    showKeysChanged();
    if (arrivalWhileListing_) listArrivedKeys();
  });
}

void AppDelegate::onDeviceRemoval(const std::string& path) {
  if (discovering_) removedWhileDiscovering_.push_back(path);
  if (listingArrivals_) removedWhileListing_.push_back(path);
  if (path != state().keyPath) {
    if (!state().forgetKey(path)) return;
    // Of the keys to choose from one is left: it is taken up.
    if (awaitingChoice_ && state().keyPaths().size() == 1) {
      takeUpChosenKey(state().keyPaths().front());
      return;
    }
    showKeysChanged();
    return;
  }
  forgetHandledKeyWork();
  window::stopRunningScreen();
  state().forgetKey(path);
  state().keyPresent = false;
  takeUpKeysLeft();
}

// After the handled key went: the one key left is taken up; among several the user chooses;
// with none, the start screen says so.
void AppDelegate::takeUpKeysLeft() {
  const std::vector<std::string> keysLeft = state().keyPaths();
  if (keysLeft.size() == 1 && !discovering_) {
    takeUpChosenKey(keysLeft.front());
    return;
  }
  if (keysLeft.size() > 1) {
    state().keyConnected = 0;
    awaitingChoice_ = true;
    goToKeys(0);
    return;
  }
  onKeyRemoved();
}

void AppDelegate::takeUpChosenKey(const std::string& path) {
  if (discovering_) return;
  awaitingChoice_ = false;
  forgetHandledKeyWork();
  state().keyConnected = 0;
  discovering_ = true;
  afterDiscovery_ = nullptr;
  removedWhileDiscovering_.clear();
  arrivalWhileDiscovering_ = false;
  work_.startKeySwitch(path, [this](const std::string& foundPath) { onKeysDiscovered(foundPath); });
}

// What was done with the key handled before belongs to it alone: its results, its sessions,
// the PINs typed for it and the passkey screen's request.
void AppDelegate::forgetHandledKeyWork() {
  SharedState& shared = state();
  shared.dropPosted();
  shared.dropPinSession();
  shared.setCurrentPin({});
  shared.setNewPin({});
  shared.setOpenEnrolment({});
  shared.tokenTakenBack = false;
  shared.pendingPasskeyRequest = PasskeyRequest{};
  shared.pinForPasskeys = false;
  shared.passkeyPinFinding.reset();
}

void AppDelegate::onWindowDestroyed() { work_.cancelAndWait(); }

void AppDelegate::askPinToReleaseMatching() { goToPin(0); }

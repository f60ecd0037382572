/*
 * Runs the window's side of the program: it shows the start screen, then, from the event loop,
 * watches for devices, probes the key and polls for worker results. Window and workers share one
 * SharedState, in which keyPresent means a key was found and answered its probe, and keyConnected
 * that work with it has begun. A key of the supported model leads to a cancel and a template
 * refresh; its removal leads back to the start screen.
 */
#include "appdelegate.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

#include "authn/authnmanager.h"
#include "helloworldscene.h"
#include "navigation.h"
#include "quorvex/buildconstants.h"
#include "scene/director.h"
#include "timingreport.h"
#include "uithread.h"

namespace {

AppDelegate* theInstance = nullptr;

constexpr double kPollIntervalSeconds = 0.01;

// The content scale factor the window's height asks for; every screen sets 1.0 again.
double contentScaleForHeight(double frameHeight) {
  // The smaller ratio wins, so the design fits both ways: above 768 min(2.56, 4.096) gives 2.56,
  // from there down to just above 320 min(1.28, 2.048) gives 1.28, and below min(0.533, 0.96)
  // gives 0.533.
  if (frameHeight > 768) return std::min(1536.0 / 600, 2048.0 / 500);
  if (frameHeight > 320) return std::min(768.0 / 600, 1024.0 / 500);
  return std::min(320.0 / 600, 480.0 / 500);
}

bool isSupportedModel(const CTAPCommand& entry) {
  return entry.vendorId() == buildconstants::kVendorId &&
         entry.productId() == buildconstants::kProductId;
}

std::string productIdText(const CTAPCommand& entry) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04X", entry.productId());
  return digits;
}

}  // namespace

AppDelegate::AppDelegate(std::vector<std::string> devicePaths)
    : state_(std::make_shared<SharedState>()), devicePaths_(std::move(devicePaths)),
      uiReceiver_(std::make_unique<QObject>()) {
  theInstance = this;
  uithread::start();
}

AppDelegate::~AppDelegate() {
  uithread::stop();
  // The notifiers go before the monitor, because their handlers read events from it.
  notifiers_.clear();
  monitor_.reset();
  scene::Director::instance().shutdown();
  theInstance = nullptr;
}

AppDelegate* AppDelegate::getInstance() { return theInstance; }

bool AppDelegate::applicationDidFinishLaunching() {
  scene::Director& director = scene::Director::instance();
  director.createWindow("Quorvex2");
  director.setContentScaleFactor(contentScaleForHeight(scene::kDesignHeight));
  timingreport::watchFirstFrame(director.view().viewport());
  director.view().show();
  director.runWithScene(createScreen<HelloWorld>());
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                   uiReceiver_.get(), [this] { onWindowDestroyed(); });
  // The start screen is drawn first; talking to the key blocks the window meanwhile.
  QTimer::singleShot(0, uiReceiver_.get(), [this] { findKeyAndStartWork(); });
  return true;
}

void AppDelegate::findKeyAndStartWork() {
  // Watching starts first, so a key pulled out while it is first probed is seen as removed.
  startDeviceMonitor();
  refreshKeyList();
  state_->workerPosted = false;
  scene::Director::instance().schedule(pollWorkerResult, kPollIntervalSeconds);
  state_->productId.clear();
  if (state_->keyPresent.load()) startWorkIfSupported();
}

void AppDelegate::startWorkIfSupported() {
  const std::vector<CTAPCommand> keys = state_->keyList();
  if (keys.empty() || !isSupportedModel(keys.front())) return;
  state_->productId = productIdText(keys.front());
  start(cancelWorker);
  state_->keyConnected = 1;
  startTemplateRefresh();
}

void AppDelegate::startDeviceMonitor() {
  monitor_ = std::make_unique<platform::DeviceMonitor>(devicePaths_);
  for (int fd : monitor_->fileDescriptors()) {
    auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, uiReceiver_.get(), [this, fd] {
      // One wake-up may bring several events, which are handled in the order they were read.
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

void AppDelegate::refreshKeyList() {
  std::vector<CTAPCommand> keys = state_->keyList();
  // The work is done on a copy, so a failed enumeration leaves the shared list, keyPath and
  // keyPresent as they were.
  if (EnumerateDevices(keys, devicePaths_) < 0) return;
  if (!keys.empty() && keys.front().devicePath()) {
    state_->keyPath = *keys.front().devicePath();
    state_->keyPresent = true;
  }
  // Stored before the probe, since probeKey is given nothing but the shared state.
  state_->setKeyList(std::move(keys));
  if (state_->keyPresent.load()) {
    state_->pinMode = probeKey(kProbeOnly);
    // onDeviceArrival ignores newcomers while keyPresent is set, so clearing it lets a later
    // arrival be tried.
    if (state_->pinMode.load() < 0) state_->keyPresent = false;
  }
}

void AppDelegate::startTemplateRefresh() {
  state_->workerTask = kTaskRefresh;
  state_->workerStatus = kResultRefreshed;
  start(templateRefreshWorker);
}

void AppDelegate::onKeyRemoved() {
  state_->keyConnected = 0;
  // On the start screen the hint is enough; from another screen, or none, the start screen is
  // brought up.
  scene::Scene* running = scene::Director::instance().runningScene();
  if (running != nullptr && running->tag() == kTagStart) {
    if (auto* start = dynamic_cast<HelloWorld*>(running)) start->showInsertHint();
    return;
  }
  goToStart();
}

// Only a device of the supported vendor counts; a second key while one is handled is ignored.
void AppDelegate::onDeviceArrival(const platform::DeviceEvent& arrival) {
  if (arrival.vendorId != buildconstants::kVendorId) return;
  if (state_->keyPresent.load()) return;
  refreshKeyList();
  if (state_->keyPresent.load()) startWorkIfSupported();
}

void AppDelegate::onDeviceRemoval(const std::string& path) {
  if (path != state_->keyPath) return;
  // A result posted for the key that went must not be acted on, and a delayed action of the
  // running screen, such as the refresh after an alert, must not start without a key.
  state_->workerPosted = false;
  if (scene::Scene* running = scene::Director::instance().runningScene()) running->stopAllActions();
  onKeyRemoved();
  state_->keyPresent = false;
}

// Runs on this thread while the application is quitting, so the cancel is sent before the event
// loop returns.
void AppDelegate::onWindowDestroyed() { cancelNow(); }

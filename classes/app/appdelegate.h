// The application: the window and its first screen, the key monitor, the poll of worker
// results, and the state shared with the workers.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devicemonitor.h"
#include "keywork.h"
#include "workers.h"

class AppDelegate : public WindowSide {
 public:
  // devicePaths: HID nodes given on the command line, used as attached devices.
  explicit AppDelegate(std::vector<std::string> devicePaths);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The one instance while it exists, else null.
  static AppDelegate* getInstance();

  SharedState& state() { return work_.state(); }
  const std::shared_ptr<SharedState>& sharedState() const { return work_.sharedState(); }

  // Builds the window and the start screen, then finds the key and starts the monitor, the
  // poll and the first workers once the event loop runs. Always true.
  bool applicationDidFinishLaunching();

  void startTemplateRefresh() { work_.startTemplateRefresh(); }
  void onKeyRemoved();

  // The key monitor.
  void onDeviceArrival(const platform::DeviceEvent& arrival);
  void onDeviceRemoval(const std::string& path);
  void onWindowDestroyed();

  // A worker posted a result: the poll runs until nothing waits any more.
  void wakePoll();
  bool pollRunning() const { return pollTimer_.isActive(); }

  // What the workers hand over, and the user's choice of key.
  void askPinToReleaseMatching() override;
  void takeUpChosenKey(const std::string& path) override;

 private:
  void findKeyAndStartWork();
  void startDeviceMonitor();
  // Finds and probes the keys off the window's thread; then, on the window's thread, runs
  // afterwards and starts the work of a key found.
  void discoverKeys(std::function<void()> afterwards);
  void onKeysDiscovered(const std::string& foundPath);
  // Starts the first refresh when the first key is of a kind this program manages.
  void startWorkIfSupported();
  // Keys plugged in beside the listed ones join the list, off the window's thread.
  void listArrivedKeys();
  void takeUpKeysLeft();
  void forgetHandledKeyWork();
  void pollOnce();

  KeyWork work_;
  std::vector<std::string> devicePaths_;
  std::unique_ptr<platform::DeviceMonitor> monitor_;
  std::vector<std::unique_ptr<QSocketNotifier>> notifiers_;
  std::unique_ptr<QObject> uiReceiver_;
  // Every 10 ms while a posted result may wait; stopped while the window stands idle.
  QTimer pollTimer_;
  bool pollEnabled_ = false;
  // A discovery runs: what the key monitor saw meanwhile is acted on when it ends.
  bool discovering_ = false;
  std::function<void()> afterDiscovery_;
  std::vector<std::string> removedWhileDiscovering_;
  bool arrivalWhileDiscovering_ = false;
  // Keys that arrived beside the listed ones are being asked what they are.
  bool listingArrivals_ = false;
  bool arrivalWhileListing_ = false;
  std::vector<std::string> removedWhileListing_;
  // The handled key went and several are left: the user chooses one.
  bool awaitingChoice_ = false;
};

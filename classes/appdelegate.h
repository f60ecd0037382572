// The application: the window and its first screen, the key monitor, the poll of worker
// results, and the state shared with the workers.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>
#include <string>
#include <vector>

#include "platform/devicemonitor.h"
#include "sharedstate.h"
#include "workers.h"

class AppDelegate {
 public:
  // devicePaths: HID nodes given on the command line, used as attached devices.
  explicit AppDelegate(std::vector<std::string> devicePaths);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The one instance while it exists, else null.
  static AppDelegate* getInstance();

  SharedState& state() { return *state_; }
  const std::shared_ptr<SharedState>& sharedState() const { return state_; }

  // Builds the window and the start screen, then finds the key and starts the monitor, the
  // poll and the first workers once the event loop runs. Always true.
  bool applicationDidFinishLaunching();

  void refreshKeyList();
  int probeKey(int operation) { return ::probeKey(*state_, operation); }
  void startTemplateRefresh();
  void onKeyRemoved();
  void start(Worker worker) { startWorker(worker, state_); }
  // The cancel, sent on the calling thread.
  void cancelNow() { cancelWorker(state_); }

  // The key monitor.
  void onDeviceArrival(const platform::DeviceEvent& arrival);
  void onDeviceRemoval(const std::string& path);
  void onWindowDestroyed();

 private:
  void findKeyAndStartWork();
  void startDeviceMonitor();
  // Starts the cancel and the first refresh when the first key is the supported model.
  void startWorkIfSupported();

  std::shared_ptr<SharedState> state_;
  std::vector<std::string> devicePaths_;
  std::unique_ptr<platform::DeviceMonitor> monitor_;
  std::vector<std::unique_ptr<QSocketNotifier>> notifiers_;
  std::unique_ptr<QObject> uiReceiver_;
};

/*
 * Passes the entry point's lock and access questions to the platform layer, and puts the Qt
 * application and its delegate together around the event loop.
 */
#include "launch.h"

#include <QApplication>

#include <utility>

#include "access.h"
#include "appdelegate.h"
#include "instancelock.h"

namespace launch {

InstanceLock::InstanceLock(const std::string& name) : lock_(std::make_unique<platform::InstanceLock>(name)) {}

InstanceLock::~InstanceLock() = default;

bool InstanceLock::acquired() const { return lock_->acquired(); }

bool InstanceLock::heldElsewhere() const { return lock_->state() == platform::InstanceLock::State::HeldElsewhere; }

const std::string& InstanceLock::problem() const { return lock_->problem(); }

std::vector<std::string> fidoAccessProblems(const std::vector<std::string>& devicePaths) {
  return platform::fidoAccessProblems(devicePaths);
}

int runApplication(int& argc, char** argv, std::vector<std::string> devicePaths) {
  // Made before the delegate, whose timers and window need it; locals are destroyed in reverse
  // order, so the delegate also goes first.
  QApplication application(argc, argv);
  AppDelegate delegate(std::move(devicePaths));
  delegate.applicationDidFinishLaunching();
  return QApplication::exec();
}

}  // namespace launch

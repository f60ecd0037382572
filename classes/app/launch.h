// What the entry point asks of the application: the one-instance lock, the access check, and
// the Qt application with the window and the key manager behind it. Nothing below the
// application shows here, so the entry point includes this folder's headers and no other.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {
class InstanceLock;
}

namespace launch {

// The user's one-instance lock, taken when made and held while this lives.
class InstanceLock {
 public:
  explicit InstanceLock(const std::string& name);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool acquired() const;
  // Another process holds it: another instance runs.
  bool heldElsewhere() const;
  // Neither acquired nor held elsewhere: why no lock could be had, in one line.
  const std::string& problem() const;

 private:
  std::unique_ptr<platform::InstanceLock> lock_;
};

// One line for each FIDO device of the machine, and each of devicePaths, that this user may not
// open, naming it and how to get access.
std::vector<std::string> fidoAccessProblems(const std::vector<std::string>& devicePaths);

// Makes the Qt application (which takes its own options out of argc and argv), the window and
// the key manager for devicePaths, and runs the event loop; returns its exit code.
int runApplication(int& argc, char** argv, std::vector<std::string> devicePaths);

}  // namespace launch

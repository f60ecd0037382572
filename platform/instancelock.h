// One running instance per user: an exclusive lock on a file named after the program's mutex
// name in $XDG_RUNTIME_DIR (else /tmp), held for the life of the process.
#pragma once

#include <string>

namespace platform {

class InstanceLock {
 public:
  explicit InstanceLock(const std::string& name);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // False when another process holds the lock.
  bool acquired() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace platform

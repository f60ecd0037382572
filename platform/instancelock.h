// One running instance per user: an exclusive lock on a file named after the program's mutex
// name in $XDG_RUNTIME_DIR, held for the life of the process. Where that folder is unset or
// cannot hold the file, the lock file is /tmp/<name>-<uid>.lock instead.
#pragma once

#include <string>

namespace platform {

class InstanceLock {
 public:
  enum class State {
    Acquired,       // this process holds the lock
    HeldElsewhere,  // another process holds it: another instance runs
    Unavailable,    // no lock could be had at all; problem() says why
  };

  // The lock in $XDG_RUNTIME_DIR, else in /tmp.
  explicit InstanceLock(const std::string& name);
  // The lock in runtimeDirectory (unused when empty or not absolute), else in sharedDirectory,
  // where the file name carries the user's id so that users of one machine do not lock each
  // other out.
  InstanceLock(const std::string& name, const std::string& runtimeDirectory, const std::string& sharedDirectory);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  State state() const { return state_; }
  bool acquired() const { return state_ == State::Acquired; }
  // The lock file in use, or the last one tried.
  const std::string& path() const { return path_; }
  // Unavailable: why, in one line, each lock file tried with what went wrong with it.
  const std::string& problem() const { return problem_; }

 private:
  std::string path_;
  std::string problem_;
  State state_ = State::Unavailable;
  int fd_ = -1;
};

}  // namespace platform

#include "instancelock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace platform {
namespace {

std::string ownerName(uid_t uid) {
  const std::string number = std::to_string(uid);
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? number + " (" + entry->pw_name + ")" : number;
}

// Why a file is no lock file of this user's: empty for a regular file this user owns.
std::string notOurs(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (S_ISDIR(st.st_mode)) return "it is a folder";
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO";
  if (S_ISSOCK(st.st_mode)) return "it is a socket";
  if (!S_ISREG(st.st_mode)) return "it is a device node";
  if (st.st_uid != ::geteuid()) return "it belongs to user " + ownerName(st.st_uid);
  return {};
}

std::string notOursLine(const std::string& path, const std::string& why) {
  return "the lock file " + path + " is not yours: " + why;
}

}  // namespace

InstanceLock::InstanceLock(const std::string& name)
    : InstanceLock(
          name,
          [] {
            const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            return std::string(runtime != nullptr ? runtime : "");
          }(),
          "/tmp") {}

InstanceLock::InstanceLock(const std::string& name, const std::string& runtimeDirectory,
                           const std::string& sharedDirectory) {
  std::vector<std::string> candidates;
  if (!runtimeDirectory.empty() && runtimeDirectory[0] == '/')
    candidates.push_back(runtimeDirectory + "/" + name + ".lock");
  candidates.push_back(sharedDirectory + "/" + name + "-" + std::to_string(::geteuid()) + ".lock");

  std::vector<std::string> failures;
  for (const std::string& candidate : candidates) {
    path_ = candidate;
    // In a shared folder anyone may have put something under the name first. O_NOFOLLOW: a
    // link must not redirect the open; O_NONBLOCK: a FIFO must not hold the start-up up. What
    // was actually opened is then checked, not the name.
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
      const int error = errno;
      // Only to word the message: the open has failed already, whatever is there now.
      struct stat st;
      const std::string why = ::lstat(candidate.c_str(), &st) == 0 ? notOurs(st) : "";
      failures.push_back(why.empty() ? candidate + ": " + std::strerror(error) : notOursLine(candidate, why));
      continue;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      failures.push_back(candidate + ": " + std::strerror(errno));
      ::close(fd);
      continue;
    }
    // Someone else's file must not pass for a running instance, nor be ours to lock.
    if (const std::string why = notOurs(st); !why.empty()) {
      failures.push_back(notOursLine(candidate, why));
      ::close(fd);
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      state_ = State::Acquired;
      return;
    }
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      state_ = State::HeldElsewhere;
      return;
    }
    failures.push_back(candidate + ": cannot lock: " + std::strerror(error));
  }
  for (const std::string& failure : failures) problem_ += (problem_.empty() ? "" : "; ") + failure;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform

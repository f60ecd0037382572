// The single-instance lock: where its file goes, a second holder, and files under the lock's
// name in the shared folder that are not the user's (they must neither pass for a running
// instance nor be taken over).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "instancelock.h"

namespace {

namespace fs = std::filesystem;
using platform::InstanceLock;
using testing::AllOf;
using testing::HasSubstr;

// Takes the lock in a temporary tree with a runtime and a shared folder, and checks the state,
// path and problem text that InstanceLock reports. The plain tests hold locks side by side in one
// process and rely on scope or reset() to let them go. The squatter tests first plant something
// under the name from sharedLockFile(), then ask for the lock with a missing runtime folder, so
// that the shared one is used. One further test forks and gives up root, to meet the refusal an
// ordinary user gets.
constexpr char kName[] = "quorvex2-lock-test";
constexpr uid_t kNobody = 65534;

class InstanceLockTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvex2-lock.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    runtime_ = root_ / "runtime";
    shared_ = root_ / "shared";
    fs::create_directories(runtime_);
    fs::create_directories(shared_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Ends in the caller's effective user id, so for root the file is quorvex2-lock-test-0.lock.
  fs::path sharedLockFile() const {
    return shared_ / (std::string(kName) + "-" + std::to_string(::geteuid()) + ".lock");
  }

  fs::path root_;
  fs::path runtime_;
  fs::path shared_;
};

TEST_F(InstanceLockTest, TakesTheRuntimeFolderElseFallsBackToTheSharedOne) {
  {
    const InstanceLock lock(kName, runtime_.string(), shared_.string());
    EXPECT_EQ(lock.state(), InstanceLock::State::Acquired);
    EXPECT_EQ(lock.path(), (runtime_ / (std::string(kName) + ".lock")).string());
    EXPECT_FALSE(fs::exists(sharedLockFile()));
  }
  // Unset, relative, or a folder that is not there: the shared folder, with the user's id.
  for (const std::string& runtime : {std::string(), std::string("relative/run"), (root_ / "missing").string()}) {
    SCOPED_TRACE("runtime folder \"" + runtime + "\"");
    // Let go at the end of each round; the next round needs the same shared file.
    const InstanceLock lock(kName, runtime, shared_.string());
    EXPECT_EQ(lock.state(), InstanceLock::State::Acquired) << lock.problem();
    EXPECT_EQ(lock.path(), sharedLockFile().string());
  }
}

TEST_F(InstanceLockTest, ASecondHolderFindsItHeldUntilTheFirstLetsGo) {
  for (const fs::path& runtime : {runtime_, root_ / "missing"}) {
    SCOPED_TRACE(runtime.string());
    // Held by pointer so that it can be let go while second still exists: an instance that was
    // refused must not keep the lock from third.
    auto first = std::make_unique<InstanceLock>(kName, runtime.string(), shared_.string());
    ASSERT_TRUE(first->acquired()) << first->problem();
    const InstanceLock second(kName, runtime.string(), shared_.string());
    EXPECT_EQ(second.state(), InstanceLock::State::HeldElsewhere);
    // Another holder is an ordinary outcome, so it comes without a problem text.
    EXPECT_EQ(second.problem(), "");
    first.reset();
    const InstanceLock third(kName, runtime.string(), shared_.string());
    EXPECT_TRUE(third.acquired()) << third.problem();
  }
}

TEST_F(InstanceLockTest, WithoutAnyFolderToHoldItSaysWhyForEach) {
  const fs::path noRuntime = root_ / "no-runtime";
  const fs::path noShared = root_ / "no-shared";
  const InstanceLock lock(kName, noRuntime.string(), noShared.string());
  EXPECT_EQ(lock.state(), InstanceLock::State::Unavailable);
  // The runtime file's name has no user id and the shared one's does, so the second path is
  // matched only up to the dash.
  EXPECT_THAT(lock.problem(), AllOf(HasSubstr((noRuntime / kName).string() + ".lock: No such file or directory"),
                                    HasSubstr((noShared / kName).string() + "-"), HasSubstr("; ")));
  EXPECT_EQ(lock.problem().find('\n'), std::string::npos);
}

// Something already under the lock's name in the shared folder.
struct Squatter {
  const char* name;
  // A plain function pointer, which the table's lambdas convert to because they capture nothing;
  // scratch is a folder outside the shared one for helper files.
  void (*plant)(const fs::path& lockFile, const fs::path& scratch);
  const char* why;
  bool needsRoot;
  friend void PrintTo(const Squatter& squatter, std::ostream* out) { *out << squatter.name; }
};

const Squatter kSquatters[] = {
    {"AnotherUsersFile",
     [](const fs::path& lockFile, const fs::path&) {
       std::ofstream(lockFile) << "";
       ASSERT_EQ(::chown(lockFile.c_str(), kNobody, kNobody), 0);
       ::chmod(lockFile.c_str(), 0644);
     },
     "it belongs to user 65534", true},
    // Followed, it would lock (and let someone else watch) a file of the user's choosing.
    {"SymlinkToAFileOfOurs",
     [](const fs::path& lockFile, const fs::path& scratch) {
       // The target belongs to the user, so a check of the owner that followed the link would find
       // nothing foreign.
       std::ofstream(scratch / "ours") << "";
       fs::create_symlink(scratch / "ours", lockFile);
     },
     "it is a symbolic link", false},
    {"Fifo", [](const fs::path& lockFile, const fs::path&) { ASSERT_EQ(::mkfifo(lockFile.c_str(), 0666), 0); },
     "it is a FIFO", false},
    {"Folder", [](const fs::path& lockFile, const fs::path&) { fs::create_directory(lockFile); }, "it is a folder",
     false},
};

class SquatterTest : public InstanceLockTest, public testing::WithParamInterface<Squatter> {};

TEST_P(SquatterTest, IsNotTakenForARunningInstanceButNamedAsNotTheUsers) {
  if (GetParam().needsRoot && ::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const fs::path lockFile = sharedLockFile();
  GetParam().plant(lockFile, root_);
  // An ASSERT in plant returns from the lambda only, so the test has to stop itself.
  if (HasFatalFailure()) return;
  // Whoever planted it may hold a lock on it too: that still is no instance of ours.
  const int holder = ::open(lockFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Without O_NONBLOCK the open above would wait for a writer on the FIFO. A failed open or flock
  // is let pass, since the expected state is the same with or without a lock.
  if (holder >= 0) ::flock(holder, LOCK_EX | LOCK_NB);

  const InstanceLock lock(kName, (root_ / "missing").string(), shared_.string());
  EXPECT_EQ(lock.state(), InstanceLock::State::Unavailable);
  EXPECT_THAT(lock.problem(), HasSubstr("the lock file " + lockFile.string() + " is not yours: " + GetParam().why));
  // Closed only now, so that the planted lock, if taken, is in force while InstanceLock looks.
  if (holder >= 0) ::close(holder);
}

// As an ordinary user, someone else's file is not even opened (O_CREAT of a file of another
// user's fails); the message is the same.
TEST_F(InstanceLockTest, AnotherUsersFileThatThisUserMayNotOpenIsNamedToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can become another user";
  ::chmod(root_.c_str(), 0755);
  ::chmod(shared_.c_str(), 01777);
  // Named with the id the child will have; sharedLockFile() would give root's, as this process is
  // still root. mkdtemp made the root folder for its owner alone, hence the wider modes above.
  const fs::path lockFile = shared_ / (std::string(kName) + "-" + std::to_string(kNobody) + ".lock");
  std::ofstream(lockFile) << "";
  ::chmod(lockFile.c_str(), 0600);

  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    const InstanceLock lock(kName, "", shared_.string());
    // State number and problem text travel as one string, so the parent can check both with one
    // comparison.
    const std::string out = std::to_string(static_cast<int>(lock.state())) + lock.problem();
    ::_exit(::write(channel[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(channel[1]);
  std::string out;
  char buffer[512];
  // Ends when the child has exited and so closed its write end; the parent closed its own above.
  for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(got));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged lock did not finish";
  EXPECT_EQ(out, std::to_string(static_cast<int>(InstanceLock::State::Unavailable)) + "the lock file " +
                     lockFile.string() + " is not yours: it belongs to user 0 (root)");
}

INSTANTIATE_TEST_SUITE_P(SharedFolder, SquatterTest, testing::ValuesIn(kSquatters),
                         [](const testing::TestParamInfo<Squatter>& info) { return info.param.name; });

}  // namespace

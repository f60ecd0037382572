// Serves a one-file FUSE file system whose file behaves like a Linux hidraw device node. One loop
// thread takes the kernel's requests and passes them to the HidrawFile kept as the session's user
// data. A client's write goes out through onOutputReport_; deliver() brings reports back, into a
// waiting read or else into the handle's queue. lock_ guards the handles, presence and generation
// that the loop thread shares with callers. A handle works only while the device is present and in
// the generation it was opened in, so unplugging ends it for good.
#define FUSE_USE_VERSION 312
#include "hidrawfile.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace virtualkey {

namespace {

// Inode 1 is FUSE_ROOT_ID, the directory, so the file takes the next number.
constexpr fuse_ino_t kFileInode = 2;
constexpr const char* kFileName = "hidraw";
// Also the mount's source name, by which cleanStaleMounts() recognises mounts of this program.
constexpr const char* kFsName = "virtual-key";
// Unread input reports kept per handle; the oldest beyond go. hidraw keeps 64, but a USB key
// hands over its reports at the host's polling pace while this one sends a whole answer at
// once, so the queue holds the longest answer (129 reports) with room for keep-alives.
constexpr std::size_t kQueuedReports = 256;

// FIDO HID report descriptor: usage page 0xF1D0, usage 1 (CTAPHID), 64-byte input and output reports.
constexpr std::uint8_t kReportDescriptor[] = {
    0x06, 0xD0, 0xF1,  // Usage Page (FIDO Alliance)
    0x09, 0x01,        // Usage (CTAPHID)
    0xA1, 0x01,        // Collection (Application)
    0x09, 0x20,        //   Usage (Input Report Data)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x40,        //   Report Count (64)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x09, 0x21,        //   Usage (Output Report Data)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x40,        //   Report Count (64)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};

// The pointer is the one mount() hands to fuse_session_new, so the object must outlive the
// session.
HidrawFile* self(fuse_req_t req) { return static_cast<HidrawFile*>(fuse_req_userdata(req)); }

// The size stays 0 although reads return data; this works because onOpen sets direct_io, which
// sends reads here whatever the size says.
void fillAttributes(fuse_ino_t ino, struct stat& st) {
  std::memset(&st, 0, sizeof st);
  st.st_ino = ino;
  st.st_uid = getuid();
  st.st_gid = getgid();
  if (ino == FUSE_ROOT_ID) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | 0666;
    st.st_nlink = 1;
  }
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent != FUSE_ROOT_ID || std::strcmp(name, kFileName) != 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_entry_param entry{};
  entry.ino = kFileInode;
  // The kernel may keep the name and attributes for one second before it asks again; neither
  // changes while mounted.
  entry.attr_timeout = 1.0;
  entry.entry_timeout = 1.0;
  fillAttributes(kFileInode, entry.attr);
  fuse_reply_entry(req, &entry);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID && ino != kFileInode) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st;
  fillAttributes(ino, st);
  fuse_reply_attr(req, &st, 1.0);
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  std::vector<char> buffer(size);
  std::size_t used = 0;
  const char* names[] = {".", "..", kFileName};
  const fuse_ino_t inodes[] = {FUSE_ROOT_ID, FUSE_ROOT_ID, kFileInode};
  // Each entry carries the offset of the one after it, so a listing cut short by a small buffer
  // resumes in the right place: after "." and ".." the kernel returns with off 2 and gets only the
  // file. With off 3 the loop adds nothing, and the empty reply ends the listing.
  for (off_t i = off; i < 3; ++i) {
    struct stat st;
    fillAttributes(inodes[i], st);
    const std::size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, names[i], &st, i + 1);
    // fuse_add_direntry returns the space an entry needs even when it does not fit, and writes
    // nothing then; the entry waits for the next call.
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (ino != kFileInode) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  self(req)->onOpen(req, fi);
}
void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { self(req)->onRelease(req, fi); }
void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info* fi) { self(req)->onRead(req, size, fi); }
void opWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t, fuse_file_info* fi) {
  self(req)->onWrite(req, buf, size, fi);
}
void opPoll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph) { self(req)->onPoll(req, fi, ph); }
void opIoctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void*, fuse_file_info* fi, unsigned, const void*, size_t,
             size_t outSize) {
  self(req)->onIoctl(req, cmd, fi, outSize);
}
// Here data is the pointer given to fuse_req_interrupt_func in onRead, not the session's user
// data.
void interrupted(fuse_req_t req, void* data) { static_cast<HidrawFile*>(data)->onInterrupt(req); }

// Built once, on first use. Operations not set here stay null and are left to libfuse's own
// handling.
const fuse_lowlevel_ops& operations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.lookup = opLookup;
    o.getattr = opGetattr;
    o.readdir = opReaddir;
    o.open = opOpen;
    o.release = opRelease;
    o.read = opRead;
    o.write = opWrite;
    o.poll = opPoll;
    o.ioctl = opIoctl;
    return o;
  }();
  return ops;
}

// The process serving a mount writes its id next to it. Another key's mount point is never
// stat'ed to see whether it is stale: a server that is stopping answers nothing, and the
// stat would wait for it while it waits for its unmount.
std::string serverPidFile(const std::string& mountDir) {
  // For a mount at /run/k/mnt this gives /run/k/server.pid, outside the mount, so reading it never
  // asks the mount's server for anything.
  return std::filesystem::path(mountDir).parent_path().string() + "/server.pid";
}

// Signal 0 delivers nothing and only tests whether the process exists; EPERM means that it does
// but belongs to another user. A missing or unreadable id counts as alive, so cleanStaleMounts()
// leaves such a mount in place.
bool serverAlive(const std::string& mountDir) {
  std::ifstream in(serverPidFile(mountDir));
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return true;  // not ours to judge
  return kill(pid, 0) == 0 || errno == EPERM;
}

void lazyUnmount(const std::string& dir) {
  // MNT_DETACH takes the mount out of the tree at once, even with files still open on it, and the
  // kernel finishes when the last user lets go.
  if (umount2(dir.c_str(), MNT_DETACH) == 0) return;
  // Not allowed to unmount directly: let the set-uid helper do it.
  const std::string command = "fusermount3 -u -z '" + dir + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    // Nothing more to try; the mount stays until the next clean-up.
  }
}

// Shared by every HidrawFile in the process. mount() reads it once, so a change affects later
// mounts only.
std::atomic<bool> openToOtherUsers{false};

// Compares whole lines after trimming blanks and tabs, so "  user_allow_other " matches while
// "#user_allow_other" does not. A file that cannot be opened has no lines and gives false.
bool hasLine(const std::string& file, const std::string& wanted) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t");
    const auto last = line.find_last_not_of(" \t");
    // A blank line has no first character to compare; the npos test must come first, or compare
    // would throw for a position past the end.
    if (first != std::string::npos && line.compare(first, last - first + 1, wanted) == 0) return true;
  }
  return false;
}

// libfuse runs /usr/bin/fusermount3, else the first one on the PATH.
std::string findHelper() {
  std::vector<std::string> folders = {"/usr/bin"};
  const char* path = std::getenv("PATH");
  std::istringstream in(path != nullptr ? path : "");
  for (std::string folder; std::getline(in, folder, ':');) {
    if (!folder.empty()) folders.push_back(folder);
  }
  // The order of folders decides which helper is inspected, so it has to follow the order libfuse
  // uses. When none is executable the result is empty, which inspectFuseSetup() reads as not
  // installed.
  for (const auto& folder : folders) {
    const std::string candidate = folder + "/fusermount3";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

std::string fuseMountOptions(bool asRoot, bool otherUsers) {
  std::string options = std::string("fsname=") + kFsName + ",subtype=" + kFsName;
  // Without allow_other, FUSE admits only the user who mounted, so a key run by root would be
  // closed to ordinary users' programs.
  if (asRoot || otherUsers) options += ",allow_other";
  // auto_unmount has the mount removed when this process ends without reaching unmount().
  return options + ",auto_unmount";
}

FuseSetup inspectFuseSetup() {
  FuseSetup setup;
  struct stat st;
  // stat tells a missing device from one that exists but refuses this user; if both tests pass,
  // device keeps its default value.
  if (stat("/dev/fuse", &st) != 0)
    setup.device = FuseSetup::Device::Missing;
  else if (access("/dev/fuse", R_OK | W_OK) != 0)
    setup.device = FuseSetup::Device::Closed;
  const std::string helper = findHelper();
  setup.helperInstalled = !helper.empty();
  // The set-uid bit helps only if the file belongs to root, since the helper then runs with its
  // owner's rights. The && chain keeps st from being read unless this stat has filled it.
  setup.helperSetUid =
      setup.helperInstalled && stat(helper.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & S_ISUID);
  setup.userAllowOther = hasLine("/etc/fuse.conf", "user_allow_other");
  return setup;
}

// Names the first cause that applies, from the most basic up: device, helper, the helper's rights,
// then configuration. Root skips the last two, as it can mount without a set-uid helper and needs
// no user_allow_other. When nothing fits, the general advice at the end is returned.
std::string mountFailureAdvice(const FuseSetup& setup, bool asRoot, bool otherUsers) {
  if (setup.device == FuseSetup::Device::Missing) {
    return "there is no /dev/fuse: FUSE is not available here; load its kernel module (modprobe fuse)";
  }
  if (setup.device == FuseSetup::Device::Closed) {
    return "FUSE is not available to this user: /dev/fuse is not open to it (Debian leaves it open to "
           "everyone, mode 0666); ask the administrator";
  }
  if (!setup.helperInstalled) return "fusermount3 is missing: install the package fuse3 (apt-get install fuse3)";
  if (!asRoot && !setup.helperSetUid) {
    return "fusermount3 is not set-uid root, so this user may not mount: reinstall the package fuse3";
  }
  if (!asRoot && otherUsers && !setup.userAllowOther) {
    return "other users may reach an ordinary user's key (allow_other) only with the line user_allow_other in "
           "/etc/fuse.conf: ask the administrator to add it, or do without";
  }
  return "FUSE refused the mount (see the message above): check that the package fuse3 is installed and that "
         "/dev/fuse is open to this user";
}

void HidrawFile::setOpenToOtherUsers(bool open) { openToOtherUsers = open; }

HidrawFile::HidrawFile(std::uint16_t vendorId, std::uint16_t productId,
                       std::function<void(const Report&)> onOutputReport, std::string productName)
    : vendorId_(vendorId),
      productId_(productId),
      productName_(std::move(productName)),
      onOutputReport_(std::move(onOutputReport)) {}

HidrawFile::~HidrawFile() { unmount(); }

void HidrawFile::cleanStaleMounts() {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  std::vector<std::string> stale;
  while (std::getline(mountinfo, line)) {
    // ... mount-point ... - fstype source options
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    // The number of optional fields before " - " varies, so the text is split there: type and
    // source are counted from the separator, the mount point as the fifth field from the start. In
    // "36 25 0:40 / /run/k/mnt rw - fuse.virtual-key virtual-key rw" the source is virtual-key and
    // the mount point /run/k/mnt.
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype, source;
    tail >> fstype >> source;
    if (source != kFsName) continue;
    std::istringstream head(line.substr(0, dash));
    std::string field, mountPoint;
    for (int i = 0; i < 5 && head >> field; ++i) {
      if (i == 4) mountPoint = field;
    }
    if (!mountPoint.empty() && !serverAlive(mountPoint)) stale.push_back(mountPoint);
  }
  // Unmounting waits until the list has been read, because each unmount changes the very file
  // being read.
  for (const auto& dir : stale) lazyUnmount(dir);
}

// On failure session_ is null again and error is filled in, so unmount() and the destructor then
// do nothing.
bool HidrawFile::mount(const std::string& mountDir, std::string& error) {
  mountDir_ = mountDir;
  const bool asRoot = geteuid() == 0;
  const bool otherUsers = openToOtherUsers;
  const std::string options = fuseMountOptions(asRoot, otherUsers);
  const char* argv[] = {"virtual-key", "-o", options.c_str()};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  // The this pointer becomes the user data that self() returns for each request.
  session_ = fuse_session_new(&args, &operations(), sizeof(fuse_lowlevel_ops), this);
  fuse_opt_free_args(&args);
  if (!session_) {
    error = "fuse_session_new failed";
    return false;
  }
  if (fuse_session_mount(session_, mountDir.c_str()) != 0) {
    fuse_session_destroy(session_);
    session_ = nullptr;
    error = "cannot mount FUSE on " + mountDir + ": " + mountFailureAdvice(inspectFuseSetup(), asRoot, otherUsers);
    return false;
  }
  // Written before requests are served, so that another key's clean-up finds a living process
  // behind this mount.
  std::ofstream(serverPidFile(mountDir)) << getpid() << '\n';
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
    fuse_session_unmount(session_);
    fuse_session_destroy(session_);
    session_ = nullptr;
    error = std::string("pipe2: ") + std::strerror(errno);
    return false;
  }
  // One thread serves every request: none of them blocks (a read without a report is answered
  // later, from the key's thread), so a waiting reader never holds up another handle. The loop
  // watches a stop pipe, so stopping never depends on the kernel waking a blocked read.
  loop_ = std::thread([this] {
    // libfuse allocates the buffer's memory on the first receive and reuses it for later ones; it
    // is freed once, after the loop.
    fuse_buf buffer{};
    while (!fuse_session_exited(session_)) {
      pollfd fds[2] = {{fuse_session_fd(session_), POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Checked before the session, so a stop takes effect even when more requests are waiting.
      if (fds[1].revents) break;
      const int received = fuse_session_receive_buf(session_, &buffer);
      if (received == -EINTR || received == -EAGAIN) continue;
      // Zero means the session has ended, for instance because the file system was unmounted from
      // outside; other negative values are errors that end the loop.
      if (received <= 0) break;
      fuse_session_process_buf(session_, &buffer);
    }
    std::free(buffer.mem);
  });
  return true;
}

// The order matters: refuse new work and answer waiting reads, stop and join the loop, unmount,
// then free what is left. It must not be called from onOutputReport_, which runs on the loop
// thread and would have that thread join itself. A second call finds session_ null and returns.
void HidrawFile::unmount() {
  if (!session_) return;
  {
    std::lock_guard lock(lock_);
    // Cleared under the same lock as the reads are failed, so a read arriving before the loop
    // stops gets ENODEV instead of waiting with nobody to answer it.
    present_ = false;
    for (auto& [id, handle] : handles_) failHandle(handle, ENODEV);
  }
  if (write(stopPipe_[1], "x", 1) != 1) {
    // A pipe that was just made cannot be full.
  }
  if (loop_.joinable()) loop_.join();
  fuse_session_unmount(session_);
  {
    std::lock_guard lock(lock_);
    for (auto& [id, handle] : handles_) {
      // Poll handles refer to the session, so they have to go before fuse_session_destroy.
      if (handle.poll) fuse_pollhandle_destroy(handle.poll);
      handle.poll = nullptr;
    }
    handles_.clear();
  }
  fuse_session_destroy(session_);
  session_ = nullptr;
  close(stopPipe_[0]);
  close(stopPipe_[1]);
  stopPipe_[0] = stopPipe_[1] = -1;
  struct stat st;
  // ENOTCONN means the mount point is still attached but has no server behind it, so it is
  // detached here.
  if (stat(mountDir_.c_str(), &st) != 0 && errno == ENOTCONN) lazyUnmount(mountDir_);
  std::remove(serverPidFile(mountDir_).c_str());
}

void HidrawFile::setPresent(bool present) {
  std::lock_guard lock(lock_);
  // Repeating the current state must not end handles that are in use.
  if (present_ == present) return;
  present_ = present;
  if (!present) {
    for (auto& [id, handle] : handles_) failHandle(handle, ENODEV);
    // Handles opened before the removal keep their old number. One opened in generation 3 stays
    // dead when the device returns in generation 4, and its client has to open the file again, as
    // with a replugged device.
    ++generation_;
  }
}

// The caller holds lock_. Every waiting read gets its one reply here, and unread reports are
// dropped. The poll notification makes the kernel ask again, upon which onPoll reports the error
// if the handle is no longer live.
void HidrawFile::failHandle(Handle& handle, int error) {
  for (const auto& read : handle.reads) fuse_reply_err(read.req, error);
  handle.reads.clear();
  handle.reports.clear();
  if (handle.poll) {
    fuse_lowlevel_notify_poll(handle.poll);
    fuse_pollhandle_destroy(handle.poll);
    handle.poll = nullptr;
  }
}

// The caller holds lock_ and may use the pointer only while holding it, since onRelease erases the
// entry.
HidrawFile::Handle* HidrawFile::liveHandle(std::uint64_t id) {
  auto found = handles_.find(id);
  if (found == handles_.end() || !present_ || found->second.generation != generation_) return nullptr;
  return &found->second;
}

int HidrawFile::openHandles() const {
  std::lock_guard lock(lock_);
  int count = 0;
  // Handles of earlier generations remain in the map until their clients close them, but do not
  // count as open on the present device.
  for (const auto& [id, handle] : handles_) count += handle.generation == generation_ ? 1 : 0;
  return count;
}

void HidrawFile::deliver(const Report& report) {
  std::lock_guard lock(lock_);
  if (!present_) return;
  // Every live handle gets its own copy of the report, as with several readers of one hidraw node.
  for (auto& [id, handle] : handles_) {
    if (handle.generation != generation_) continue;
    // A read waits only when the handle's queue is empty, so giving the new report to the oldest
    // waiting read keeps reports in order.
    if (!handle.reads.empty()) {
      const PendingRead read = handle.reads.front();
      handle.reads.pop_front();
      // A read shorter than the report gets its beginning and loses the rest: with size 16, the
      // other 48 bytes are not kept for the next read.
      fuse_reply_buf(read.req, reinterpret_cast<const char*>(report.data()), std::min(read.size, report.size()));
      continue;
    }
    if (handle.reports.size() == kQueuedReports) handle.reports.pop_front();
    handle.reports.push_back(report);
    // A poll handle serves for one notification; the next poll brings a new one.
    if (handle.poll) {
      fuse_lowlevel_notify_poll(handle.poll);
      fuse_pollhandle_destroy(handle.poll);
      handle.poll = nullptr;
    }
  }
}

void HidrawFile::onOpen(fuse_req_t req, fuse_file_info* fi) {
  std::lock_guard lock(lock_);
  if (!present_) {
    fuse_reply_err(req, ENODEV);
    return;
  }
  // Numbers are never reused, so a late request cannot reach a handle opened after its own was
  // closed.
  const std::uint64_t id = nextHandle_++;
  handles_[id].generation = generation_;
  fi->fh = id;
  // Bypasses the page cache, so each read arrives with the caller's own size and takes a fresh
  // report.
  fi->direct_io = 1;
  fi->nonseekable = 1;
  fuse_reply_open(req, fi);
}

void HidrawFile::onRelease(fuse_req_t req, fuse_file_info* fi) {
  {
    std::lock_guard lock(lock_);
    auto found = handles_.find(fi->fh);
    if (found != handles_.end()) {
      // Reads still waiting on this handle must be answered before it is erased, or their requests
      // would never be completed.
      failHandle(found->second, EBADF);
      handles_.erase(found);
    }
  }
  fuse_reply_err(req, 0);
}

void HidrawFile::onRead(fuse_req_t req, std::size_t size, fuse_file_info* fi) {
  {
    std::lock_guard lock(lock_);
    // Marks the request as not yet waiting anywhere. An interrupt that comes before the second
    // lock finds the mark and is noted in interruptedInSetup_; otherwise it would find no such
    // read and be lost, and the read would wait on.
    readsInSetup_.insert(req);
  }
  // May call onInterrupt at once; it must not run while lock_ is held here.
  fuse_req_interrupt_func(req, interrupted, this);
  std::lock_guard lock(lock_);
  readsInSetup_.erase(req);
  if (interruptedInSetup_.erase(req)) {
    fuse_reply_err(req, EINTR);
    return;
  }
  Handle* handle = liveHandle(fi->fh);
  if (!handle) {
    fuse_reply_err(req, ENODEV);
    return;
  }
  if (!handle->reports.empty()) {
    const Report report = handle->reports.front();
    handle->reports.pop_front();
    fuse_reply_buf(req, reinterpret_cast<const char*>(report.data()), std::min(size, report.size()));
    return;
  }
  // Tested only once the queue is known to be empty, so a non-blocking reader still gets any
  // report already there.
  if (fi->flags & O_NONBLOCK) {
    fuse_reply_err(req, EAGAIN);
    return;
  }
  // The reply comes later from deliver(), onInterrupt() or failHandle(); each removes the entry,
  // so the request is answered exactly once.
  handle->reads.push_back(PendingRead{req, size});
}

void HidrawFile::onInterrupt(fuse_req_t req) {
  std::lock_guard lock(lock_);
  if (readsInSetup_.count(req)) {
    interruptedInSetup_.insert(req);
    return;
  }
  // If no handle holds the request, it has already been answered and the interrupt has nothing
  // left to do.
  for (auto& [id, handle] : handles_) {
    for (auto read = handle.reads.begin(); read != handle.reads.end(); ++read) {
      if (read->req == req) {
        // Erasing invalidates the iterator, so the search has to end here.
        handle.reads.erase(read);
        fuse_reply_err(req, EINTR);
        return;
      }
    }
  }
}

void HidrawFile::onWrite(fuse_req_t req, const char* buf, std::size_t size, fuse_file_info* fi) {
  {
    std::lock_guard lock(lock_);
    // The lock is released before onOutputReport_ runs, so the receiver may call deliver(), which
    // takes lock_ itself.
    if (!liveHandle(fi->fh)) {
      fuse_reply_err(req, ENODEV);
      return;
    }
  }
  // As hidraw: the first byte is the report ID (0, the key has no numbered reports), the rest
  // the report, which a short write leaves zero-padded.
  if (size < 2 || size > 65 || buf[0] != 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  Report report{};
  // A full write of 65 bytes fills all 64 bytes of the report; one of 9 bytes fills 8 and leaves
  // 56 zeros. The reply still counts the report ID, as the caller passed it.
  std::memcpy(report.data(), buf + 1, size - 1);
  onOutputReport_(report);
  fuse_reply_write(req, size);
}

void HidrawFile::onPoll(fuse_req_t req, fuse_file_info* fi, fuse_pollhandle* ph) {
  unsigned events = 0;
  {
    std::lock_guard lock(lock_);
    Handle* handle = liveHandle(fi->fh);
    if (!handle) {
      events = POLLERR | POLLHUP;
      // This handle will not be stored, so it is freed here.
      if (ph) fuse_pollhandle_destroy(ph);
    } else {
      // Always writable, because a write is passed on at once and never waits.
      events = POLLOUT | POLLWRNORM;
      // The queue is examined and ph stored under one lock, so deliver() cannot add a report
      // between the two without the poller being told.
      if (!handle->reports.empty()) events |= POLLIN | POLLRDNORM;
      if (ph) {
        // Only the newest poll handle is kept; the one it replaces has to be freed.
        if (handle->poll) fuse_pollhandle_destroy(handle->poll);
        handle->poll = ph;
      }
    }
  }
  fuse_reply_poll(req, events);
}

void HidrawFile::onIoctl(fuse_req_t req, unsigned int cmd, fuse_file_info* fi, std::size_t outSize) {
  {
    std::lock_guard lock(lock_);
    if (!liveHandle(fi->fh)) {
      fuse_reply_err(req, ENODEV);
      return;
    }
  }
  if (cmd == HIDIOCGRAWINFO && outSize >= sizeof(hidraw_devinfo)) {
    hidraw_devinfo info{};
    info.bustype = BUS_USB;
    // The kernel's structure holds signed 16-bit fields, so an id such as 0xF1D0 appears as -3632
    // until the reader casts it back to unsigned.
    info.vendor = static_cast<__s16>(vendorId_);
    info.product = static_cast<__s16>(productId_);
    fuse_reply_ioctl(req, 0, &info, sizeof info);
  } else if (cmd == HIDIOCGRDESCSIZE && outSize >= sizeof(int)) {
    const int size = sizeof kReportDescriptor;
    fuse_reply_ioctl(req, 0, &size, sizeof size);
  } else if (cmd == HIDIOCGRDESC && outSize >= sizeof(std::uint32_t) + sizeof kReportDescriptor) {
    // Only the size field and the descriptor go back, as the kernel copies only those.
    std::vector<std::uint8_t> out(sizeof(std::uint32_t) + sizeof kReportDescriptor);
    const std::uint32_t size = sizeof kReportDescriptor;
    std::memcpy(out.data(), &size, sizeof size);
    std::memcpy(out.data() + sizeof size, kReportDescriptor, sizeof kReportDescriptor);
    // The descriptor has 34 bytes, so with the 4-byte size field the reply is 38 bytes long.
    fuse_reply_ioctl(req, 0, out.data(), out.size());
  } else if (!productName_.empty() && _IOC_TYPE(cmd) == 'H' && _IOC_NR(cmd) == _IOC_NR(HIDIOCGRAWNAME(0)) &&
             _IOC_DIR(cmd) == _IOC_READ) {
    // The name with its terminating zero, cut to the caller's buffer; the length is the result.
    const std::size_t length = std::min(productName_.size() + 1, outSize);
    // The caller's buffer length is part of the command number, so the test above compares type,
    // number and direction instead of the whole value. A three-letter name gives 4 with a large
    // buffer; with a buffer of 2 it gives two letters, no terminating zero, and the result 2.
    fuse_reply_ioctl(req, static_cast<int>(length), productName_.c_str(), length);
  } else {
    // Also the answer for a known command whose buffer is too small, and for the name when none
    // was given.
    fuse_reply_err(req, ENOTTY);
  }
}

}  // namespace virtualkey

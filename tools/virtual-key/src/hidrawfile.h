// A FUSE file that behaves like a Linux hidraw node of a FIDO key: one output report per
// write, one input report per read (blocking unless O_NONBLOCK), poll, the hidraw info and
// report-descriptor ioctls, and a queue of input reports per open handle.
#pragma once

#include "engine.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

struct fuse_session;
struct fuse_req;
struct fuse_pollhandle;
struct fuse_file_info;

namespace virtualkey {

// The options the key's file system is mounted with: its name, and auto_unmount (a helper
// unmounts when the serving process dies, however it dies). FUSE keeps a mount to the user who
// made it unless it carries allow_other, which it grants to root only, or to everyone when
// /etc/fuse.conf says user_allow_other. So root's key is open to every user (tests run as root
// may hand it to a program run as another user); anyone else's key is that user's alone (the
// program that uses it runs as the same user) unless otherUsers asks for allow_other.
std::string fuseMountOptions(bool asRoot, bool otherUsers);

// What a mount depends on, as far as this process can see.
struct FuseSetup {
  enum class Device { Usable, Missing, Closed };
  Device device = Device::Usable;  // /dev/fuse, for this user
  bool helperInstalled = true;     // fusermount3, which makes (and with auto_unmount watches) every mount
  bool helperSetUid = true;        // owned by root and set-uid, as an ordinary user needs it
  bool userAllowOther = false;     // user_allow_other in /etc/fuse.conf
};
FuseSetup inspectFuseSetup();
// After a failed mount: the likely cause and what to do about it, in one line.
std::string mountFailureAdvice(const FuseSetup& setup, bool asRoot, bool otherUsers);

class HidrawFile {
 public:
  // productName: what HIDIOCGRAWNAME answers; empty: that request is refused like any unknown one.
  HidrawFile(std::uint16_t vendorId, std::uint16_t productId, std::function<void(const Report&)> onOutputReport,
             std::string productName = "");
  ~HidrawFile();
  HidrawFile(const HidrawFile&) = delete;
  HidrawFile& operator=(const HidrawFile&) = delete;

  // Mounts on mountDir (which must exist) and serves the file "hidraw" in it; see
  // fuseMountOptions for who may open it.
  bool mount(const std::string& mountDir, std::string& error);
  // Asks every later mount of this process to be open to other users as well (allow_other).
  static void setOpenToOtherUsers(bool open);
  void unmount();
  std::string path() const { return mountDir_ + "/hidraw"; }

  // Present: opens succeed and handles work. Absent: every open handle is dead for good (its
  // pending and later I/O fails with ENODEV) and new opens fail until it is present again.
  void setPresent(bool present);
  // Queues an input report for every live handle.
  void deliver(const Report& report);
  int openHandles() const;

  // Unmounts mounts of earlier keys whose server has died.
  static void cleanStaleMounts();

  // FUSE callbacks (public for the C operation table).
  void onOpen(fuse_req* req, ::fuse_file_info* fi);
  void onRelease(fuse_req* req, ::fuse_file_info* fi);
  void onRead(fuse_req* req, std::size_t size, ::fuse_file_info* fi);
  void onWrite(fuse_req* req, const char* buf, std::size_t size, ::fuse_file_info* fi);
  void onPoll(fuse_req* req, ::fuse_file_info* fi, fuse_pollhandle* ph);
  void onIoctl(fuse_req* req, unsigned int cmd, ::fuse_file_info* fi, std::size_t outSize);
  void onInterrupt(fuse_req* req);

 private:
  struct PendingRead {
    fuse_req* req;
    std::size_t size;
  };
  struct Handle {
    std::uint64_t generation = 0;
    std::deque<Report> reports;
    std::deque<PendingRead> reads;
    fuse_pollhandle* poll = nullptr;
  };
  // Callers hold lock_.
  Handle* liveHandle(std::uint64_t id);
  void failHandle(Handle& handle, int error);

  std::uint16_t vendorId_;
  std::uint16_t productId_;
  std::string productName_;
  std::function<void(const Report&)> onOutputReport_;
  std::string mountDir_;
  fuse_session* session_ = nullptr;
  std::thread loop_;
  int stopPipe_[2] = {-1, -1};

  mutable std::mutex lock_;
  std::map<std::uint64_t, Handle> handles_;
  std::uint64_t nextHandle_ = 1;
  std::uint64_t generation_ = 1;
  bool present_ = false;
  // Reads being set up, and those of them interrupted meanwhile.
  std::set<fuse_req*> readsInSetup_;
  std::set<fuse_req*> interruptedInSetup_;
};

}  // namespace virtualkey

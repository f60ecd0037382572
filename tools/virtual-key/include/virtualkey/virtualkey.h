// Starting, driving and stopping virtual keys from tests, demos and the virtual-key tool.
//
//   auto key = virtualkey::VirtualKey::start({});          // mounted in a new temporary directory, plugged
//   program.open(key->devicePath());                        // the path the program gets with --device
//   key->autoFinger(50, {0, 3, 0, 0, 0, 0});                // samples: good, refused (3), then good
//   auto state = virtualkey::Json::parse(key->stateJson()); // (*state)["authenticator"]["pinRetries"]
//
// VirtualKey runs the key in this process; VirtualKeyProcess runs the virtual-key executable as
// a child that dies with its parent. Both are driven through the same commands (see README.md)
// and both serve a control socket for `virtual-key ctl`. The FUSE mount is always removed: on
// destruction, by a helper that unmounts when the serving process dies, and by the clean-up of
// stale mounts at every start.
#pragma once

#include "virtualkey/config.h"
#include "virtualkey/json.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace virtualkey {

struct Options {
  KeyConfig config;
  // Where the key lives (mount point "mnt", control socket "control.sock"); empty: a new
  // temporary directory under $TMPDIR or /tmp, removed when the key stops.
  std::string directory;
  // The symlink that is the plugged key; empty: "<directory>/fido-key".
  std::string linkPath;
  // Trace of every request and answer, one JSON object per line; empty: no trace.
  std::string tracePath;
  bool startPlugged = true;
};

// A passkey to store on the key (KeyControl::addPasskey). Names left empty (nullopt) are absent,
// which is not the same as an empty name.
struct PasskeyPreset {
  std::string rpId{};
  std::optional<std::string> rpName{};
  std::vector<std::uint8_t> userId{};  // 1 to 64 bytes
  std::optional<std::string> userName{};
  std::optional<std::string> displayName{};
  // 16 to 128 bytes; empty: the key draws 16 random bytes.
  std::vector<std::uint8_t> credentialId{};
};

struct Reply {
  bool ok = false;
  std::string text;
  explicit operator bool() const { return ok; }
};

class KeyControl {
 public:
  virtual ~KeyControl() = default;
  // One command of the control language; the reply text follows "ok " or "error ".
  virtual Reply command(const std::string& line) = 0;

  const std::string& devicePath() const { return devicePath_; }
  const std::string& controlSocket() const { return controlSocket_; }
  const std::string& directory() const { return directory_; }

  bool touch() { return command("touch").ok; }
  // 0 good, 1 to 9 refused, 10 and up failed.
  bool finger(int sampleStatus) { return command("finger " + std::to_string(sampleStatus)).ok; }
  // A refused sample (1 to 9) answered with its status byte alone, without a body: the
  // enrolment stays open and what remains is unchanged.
  bool refusedFingerBare(int sampleStatus) {
    return command("finger refused " + std::to_string(sampleStatus) + " bare").ok;
  }
  bool autoTouch(int delayMs) { return command("auto-touch " + std::to_string(delayMs)).ok; }
  // Every finger wait is answered after delayMs with the next status of the list; the last repeats.
  bool autoFinger(int delayMs, const std::vector<int>& statuses = {0});
  bool autoOff() { return command("auto-touch off").ok && command("auto-finger off").ok; }
  bool plug() { return command("plug").ok; }
  bool unplug() { return command("unplug").ok; }
  bool powerCycle() { return command("power-cycle").ok; }
  bool setPin(const std::string& pin) { return command("pin set " + pin).ok; }
  bool setPinRetries(int retries) { return command("pin-retries " + std::to_string(retries)).ok; }
  bool setUvRetries(int retries) { return command("uv-retries " + std::to_string(retries)).ok; }
  bool addTemplate(const std::string& name) { return command("template add " + name).ok; }
  // Stores a passkey ("passkey add JSON"); its credential id in lower-case hex, or nothing when
  // the key refuses it (full, the credential id taken, or the site has one for that user id).
  std::optional<std::string> addPasskey(const PasskeyPreset& passkey);
  // How many passkeys the key has room for ("passkey capacity N").
  bool setPasskeyCapacity(int capacity) { return command("passkey capacity " + std::to_string(capacity)).ok; }
  bool clearPasskeys() { return command("passkey clear").ok; }
  // "delay MS", "silence", "hid-error CODE", "wrong-channel", "garbage", "status BYTE", "unplug",
  // "drop-token", "clear"; then " any" to hit INIT, PING and WINK answers too, and " after N" to
  // let N answers pass first. An error (CTAPHID or status) refuses a request the key has not
  // started yet; drop-token ends the PIN token before the key handles the request.
  bool fault(const std::string& what) { return command("fault " + what).ok; }
  // A PIN token authorises nothing once older than ms (0: no lifetime), counted from its grant.
  bool setTokenLifetime(int ms) { return command("token lifetime " + std::to_string(ms)).ok; }
  // A PIN token is gone after authorising this many requests (0: no limit); the held one too.
  bool setTokenUses(int uses) { return command("token uses " + std::to_string(uses)).ok; }
  // Ends the PIN token now, as a power cycle does.
  bool dropToken() { return command("token drop").ok; }
  // The standard profiles' policies; false on a key that has none.
  bool setForcePinChange(bool on) { return command(std::string("force-pin-change ") + (on ? "on" : "off")).ok; }
  bool setAlwaysUv(bool on) { return command(std::string("always-uv ") + (on ? "on" : "off")).ok; }
  bool trace(const std::string& path) { return command("trace " + path).ok; }
  std::string stateJson() { return command("state").text; }
  // Waits until the key waits for "touch" or "finger", or is "idle".
  bool waitFor(const std::string& what, int timeoutMs) {
    return command("wait " + what + " " + std::to_string(timeoutMs)).ok;
  }

 protected:
  std::string devicePath_;
  std::string controlSocket_;
  std::string directory_;
};

class VirtualKey : public KeyControl {
 public:
  static std::unique_ptr<VirtualKey> start(const Options& options, std::string* error = nullptr);
  ~VirtualKey() override;
  Reply command(const std::string& line) override;
  // The FUSE file itself (the symlink points here).
  std::string hidrawPath() const;
  // Blocks until a "quit" command arrives or requestQuit() is called.
  void waitForQuit();
  void requestQuit();

  struct Impl;

 private:
  explicit VirtualKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class VirtualKeyProcess : public KeyControl {
 public:
  // executable empty: $VIRTUAL_KEY_EXECUTABLE, else the virtual-key built with this library.
  static std::unique_ptr<VirtualKeyProcess> start(const Options& options, std::string* error = nullptr,
                                                  const std::string& executable = "");
  ~VirtualKeyProcess() override;
  Reply command(const std::string& line) override;
  pid_t pid() const { return pid_; }

 private:
  VirtualKeyProcess() = default;
  pid_t pid_ = -1;
  bool temporaryDirectory_ = false;
};

// The command line of `virtual-key run` for these options.
std::vector<std::string> runArguments(const Options& options);
// Sends one command line to a control socket and returns the reply.
Reply sendControl(const std::string& socketPath, const std::string& line, int timeoutMs = 60000);

}  // namespace virtualkey

/*
 * Runs the virtual key as a child process and steers it over a Unix stream socket. start turns
 * Options into command-line arguments, forks and executes the program, then polls until the child
 * answers "state" on the socket. After that, command opens a connection, sends a line and reads a
 * line back. A positive pid_ means a child is still to be ended and reaped, which the destructor
 * does before it clears the mount point and a directory made by start.
 */
#include "virtualkey/virtualkey.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace virtualkey {

namespace {

std::string hex4(std::uint16_t value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", value);
  return buf;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

}  // namespace

// Flags and values are separate elements because execv takes them without a shell, so a product
// name with spaces needs no quoting. Optional settings add their flag only when set.
std::vector<std::string> runArguments(const Options& options) {
  const KeyConfig& c = options.config;
  std::vector<std::string> args = {"run", "--dir", options.directory, "--profile", ProfileTraits::of(c.profile).name};
  if (!options.linkPath.empty()) args.insert(args.end(), {"--link", options.linkPath});
  if (!options.tracePath.empty()) args.insert(args.end(), {"--trace", options.tracePath});
  if (!options.startPlugged) args.push_back("--unplugged");
  std::string aaguid;
  for (auto b : c.identity.aaguid) {
    char buf[4];
    // Two digits for each byte keep leading zeros, so 0x0c becomes "0c" and the text stays a fixed
    // width.
    std::snprintf(buf, sizeof buf, "%02x", b);
    aaguid += buf;
  }
  const auto& v = c.identity.deviceVersion;
  // Lists travel as one comma-separated argument and the version as three dotted numbers: {2, 1,
  // 0} becomes "2.1.0", and vendor 0x1209 becomes "1209".
  args.insert(args.end(), {"--vid",
                           hex4(c.identity.vendorId),
                           "--pid",
                           hex4(c.identity.productId),
                           "--aaguid",
                           aaguid,
                           "--versions",
                           joined(c.identity.versions),
                           "--extensions",
                           joined(c.identity.extensions),
                           "--device-version",
                           std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]),
                           "--capacity",
                           std::to_string(c.templateCapacity),
                           "--samples",
                           std::to_string(c.samplesPerEnrollment),
                           "--passkey-capacity",
                           std::to_string(c.passkeyCapacity),
                           "--max-msg",
                           std::to_string(c.maxMsgSize),
                           "--user-timeout",
                           std::to_string(c.userActionTimeoutMs),
                           "--message-timeout",
                           std::to_string(c.messageTimeoutMs)});
  args.insert(args.end(), {"--product", c.identity.productName});
  for (const auto& [name, value] : c.identity.options) args.insert(args.end(), {"--option", name + "=" + value});
  // The window travels only when the reset restriction is on, so this one flag carries both
  // settings.
  if (c.resetOnlyAfterPowerUp) args.insert(args.end(), {"--reset-window-ms", std::to_string(c.resetWindowMs)});
  if (c.passkeyPreview) args.push_back("--passkey-preview");
  if (c.tokenLifetimeMs) args.insert(args.end(), {"--token-lifetime", std::to_string(c.tokenLifetimeMs)});
  if (c.tokenUses) args.insert(args.end(), {"--token-uses", std::to_string(c.tokenUses)});
  if (c.forcePinChange) args.push_back("--force-pin-change");
  if (c.alwaysUv) args.push_back("--always-uv");
  return args;
}

// Sends one line on a fresh connection and returns the first line of the answer. Local failures
// come back as a Reply with ok false and a reason, just like a refusal by the key. timeoutMs
// bounds the wait for the answer.
Reply sendControl(const std::string& socketPath, const std::string& line, int timeoutMs) {
  sockaddr_un address{};
  // A path exactly as long as the field is refused too, which leaves room for the terminating zero
  // that the cleared address supplies.
  if (socketPath.size() >= sizeof address.sun_path) return Reply{false, "socket path too long"};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Reply{false, std::strerror(errno)};
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The text is built before close, which could overwrite errno.
    Reply reply{false, std::string("cannot connect to ") + socketPath + ": " + std::strerror(errno)};
    close(fd);
    return reply;
  }
  const std::string request = line + "\n";
  // MSG_NOSIGNAL turns a peer that has gone into an error instead of a SIGPIPE that would end the
  // calling program. A short send skips the wait and reports that no answer came.
  bool sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string answer;
  // One deadline for the whole answer: an answer arriving in several chunks does not get the full
  // timeout again for each.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (sent && answer.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd pfd{fd, POLLIN, 0};
    if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  const auto newline = answer.find('\n');
  if (newline == std::string::npos) return Reply{false, "no answer from " + socketPath};
  answer.resize(newline);
  // The status word and its space are cut off: "ok abc" gives "abc", and a plain "ok" gives an
  // empty text.
  if (answer.rfind("ok", 0) == 0) return Reply{true, answer.size() > 3 ? answer.substr(3) : ""};
  // "error " takes six characters. A shorter answer, such as a bare "error", is passed on whole so
  // that the caller still gets some text.
  return Reply{false, answer.size() > 6 ? answer.substr(6) : answer};
}

// Returns null on failure, with the reason in *error when the caller gave one. The program is the
// executable argument, else a non-empty VIRTUAL_KEY_EXECUTABLE from the environment, else the
// built-in path.
std::unique_ptr<VirtualKeyProcess> VirtualKeyProcess::start(const Options& given, std::string* error,
                                                            const std::string& executable) {
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return nullptr;
  };
  std::string program = executable;
  if (program.empty()) {
    const char* fromEnvironment = std::getenv("VIRTUAL_KEY_EXECUTABLE");
    program = fromEnvironment && *fromEnvironment ? fromEnvironment : VIRTUALKEY_EXECUTABLE;
  }
  Options options = given;
  // Created before the directory and the child, so that a later failure return runs the
  // destructor, which ends the child and removes the temporary directory.
  std::unique_ptr<VirtualKeyProcess> key(new VirtualKeyProcess());
  if (options.directory.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/virtual-key-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable,
    // zero-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return fail(std::string("mkdtemp: ") + std::strerror(errno));
    options.directory = buffer.data();
    key->temporaryDirectory_ = true;
  }
  if (options.linkPath.empty()) options.linkPath = options.directory + "/fido-key";
  key->directory_ = options.directory;
  key->devicePath_ = options.linkPath;
  // Must be the same name that VirtualKey::start derives from its directory.
  key->controlSocket_ = options.directory + "/control.sock";

  std::vector<std::string> args = runArguments(options);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not change between here and execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // The key dies with the test that started it; its SIGTERM handler unmounts.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever come. A changed parent
    // process ID reveals that case.
    if (getppid() != parent) _exit(1);
    // The key announces its paths on stdout; the parent knows them already.
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
    execv(program.c_str(), argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  key->pid_ = pid;

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The child is already reaped, so its number may be given to another process; -1 keeps the
      // destructor from signalling it.
      key->pid_ = -1;
      // This is the raw wait status, not the exit code: exit code 127 from a failed execv shows as
      // 32512, which is 127 * 256.
      return fail(program + " exited early with status " + std::to_string(status));
    }
    struct stat st;
    // Up means answering on the control socket and, when it starts plugged, plugged in.
    const bool plugged = !options.startPlugged || lstat(options.linkPath.c_str(), &st) == 0;
    // A socket file exists from bind on, before anyone listens, so its presence is just a cheap
    // first test. The "ok" to "state" is what counts.
    if (plugged && stat(key->controlSocket_.c_str(), &st) == 0 && sendControl(key->controlSocket_, "state", 2000).ok) {
      return key;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("the virtual key did not come up in time");
}

// Asks the child to end with SIGTERM, gives it ten seconds to unmount, then kills it. Waiting also
// reaps the child, so no zombie is left.
VirtualKeyProcess::~VirtualKeyProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() < until) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  // The child's auto-unmount helper normally has unmounted already; make sure.
  const std::string mountDir = directory_ + "/mnt";
  struct stat st;
  // ENOTCONN is what stat reports for a FUSE mount whose serving process has gone. The lazy
  // unmount detaches it even if something still holds it open.
  if (stat(mountDir.c_str(), &st) != 0 && errno == ENOTCONN) {
    const std::string command = "fusermount3 -u -z '" + mountDir + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      // Left for the stale-mount clean-up of the next start.
    }
  }
  // A key that was killed leaves its mount point behind; an unmount may take a moment to finish.
  for (int attempt = 0; attempt < 200 && rmdir(mountDir.c_str()) != 0 && errno == EBUSY; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Only a directory made by start is deleted, and only once the mount point is really gone;
  // otherwise remove_all could descend into a mounted file system.
  if (temporaryDirectory_ && stat(mountDir.c_str(), &st) != 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::remove_all(directory_, ec);
  }
}

Reply VirtualKeyProcess::command(const std::string& line) { return sendControl(controlSocket_, line); }

}  // namespace virtualkey

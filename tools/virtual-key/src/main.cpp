// virtual-key: runs a software FIDO key with a fingerprint sensor as a hidraw-like FUSE file,
// or sends one control command to a running key.
#include "virtualkey/virtualkey.h"

#include "hidrawfile.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

// The control commands listed here are not checked in this program's argument handling; they
// travel as text to the running key, which answers whether it accepts them.
const char kUsage[] =
    "usage: virtual-key run [--dir DIR] [--link PATH] [--trace FILE] [--unplugged] [--allow-other]\n"
    "                       [--profile prototype|standard|standard-preview] [--product TEXT]\n"
    "                       [--vid HEX] [--pid HEX] [--aaguid HEX32] [--versions A,B] [--extensions A,B]\n"
    "                       [--option NAME=true|false|absent]... [--device-version X.Y.Z]\n"
    "                       [--capacity N] [--samples N] [--passkey-capacity N] [--passkey-preview]\n"
    "                       [--max-msg N] [--user-timeout MS] [--message-timeout MS] [--reset-window]\n"
    "                       [--reset-window-ms MS] [--token-lifetime MS] [--token-uses N]\n"
    "                       [--force-pin-change] [--always-uv]\n"
    "                       [--pin PIN] [--template NAME]... [--passkey JSON]... [--pin-retries N] [--uv-retries N]\n"
    "                       [--auto-touch MS] [--auto-finger MS[:S1,S2,...]] [--delay-clientpin MS]\n"
    "       virtual-key ctl SOCKET COMMAND [ARG]...\n"
    "Commands: touch | finger good|refused N [bare]|failed N|N|FEEDBACK | auto-touch MS|off\n"
    "          auto-finger MS [S,...]|off (S: a status or a FEEDBACK name)\n"
    "          plug | unplug | power-cycle | pin set PIN|clear | pin-retries N | uv-retries N\n"
    "          template add NAME|add-id HEX NAME|clear | passkey add JSON|capacity N|clear\n"
    "          fault delay MS|silence|hid-error CODE|wrong-channel|\n"
    "          garbage|status BYTE|unplug|drop-token|clear [any] [after N] | delay clientpin MS|off\n"
    "          token lifetime MS|off | token uses N|off | token drop | force-pin-change on|off\n"
    "          always-uv on|off | state | trace FILE|off\n"
    "          wait touch|finger|idle MS | quit\n";

// Empty text gives no items at all, not one empty item. An empty item in the middle is kept, one
// after a final separator is not: "A,,B" gives three items and "A," gives one.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, separator)) out.push_back(item);
  return out;
}

// The whole text must be a number no larger than max. An overflowing number makes strtoul return
// its largest value, which is above the limits used here and so is refused. value is overwritten
// even when the result is false.
bool parseHex(const std::string& text, unsigned long& value, unsigned long max) {
  char* end = nullptr;
  value = std::strtoul(text.c_str(), &end, 16);
  return !text.empty() && *end == '\0' && value <= max;
}

// The minus sign is refused by hand because strtoul accepts it and wraps the number round to a
// large unsigned one.
bool parseDecimal(const std::string& text, unsigned long& value, unsigned long max) {
  char* end = nullptr;
  value = std::strtoul(text.c_str(), &end, 10);
  return !text.empty() && text[0] != '-' && *end == '\0' && value <= max;
}

// Reads the options, starts the key, replays the setup commands on it, then waits until a control
// command or a signal ends it. Returns 2 for bad usage, 1 when the key cannot be started or set
// up, and 0 after a normal end.
int runKey(int argc, char** argv) {
  virtualkey::Options options;
  std::vector<std::string> setup;
  // The profile comes first wherever it stands: it sets the defaults the other options change.
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--profile") != 0) continue;
    const auto profile = virtualkey::ProfileTraits::named(argv[i + 1]);
    if (!profile) {
      std::fprintf(stderr, "virtual-key: unknown profile %s (prototype, standard, standard-preview)\n", argv[i + 1]);
      return 2;
    }
    // Replaces the whole configuration, which is why it needs a pass of its own: with "--capacity
    // 5 --profile standard" a single pass would lose the 5. A final --profile without a value is
    // left to the loop below, which reports it.
    options.config = virtualkey::KeyConfig::forProfile(*profile);
  }
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves the loop index past it, so it must be called exactly once
    // per option that has a value. Exiting directly is possible because no key has been started
    // yet.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "virtual-key: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    // Does not return, so the code after a failed check can rely on a valid value.
    auto bad = [&](const std::string& v) {
      std::fprintf(stderr, "virtual-key: bad value for %s: %s\n", arg.c_str(), v.c_str());
      std::exit(2);
    };
    auto& c = options.config;
    unsigned long n = 0;
    if (arg == "--profile")
      value();  // taken above
    else if (arg == "--product")
      c.identity.productName = value();
    else if (arg == "--dir")
      options.directory = value();
    else if (arg == "--link")
      options.linkPath = value();
    else if (arg == "--trace")
      options.tracePath = value();
    else if (arg == "--unplugged")
      options.startPlugged = false;
    else if (arg == "--allow-other")
      virtualkey::HidrawFile::setOpenToOtherUsers(true);
    else if (arg == "--vid" || arg == "--pid") {
      const std::string v = value();
      if (!parseHex(v, n, 0xFFFF)) bad(v);
      (arg == "--vid" ? c.identity.vendorId : c.identity.productId) = static_cast<std::uint16_t>(n);
    } else if (arg == "--aaguid") {
      std::string v = value();
      std::string digits;
      // Dashes are dropped, so both the plain 32 digits and the usual dashed UUID form are
      // accepted.
      for (char ch : v)
        if (ch != '-') digits.push_back(ch);
      if (digits.size() != 32) bad(v);
      // Two digits make one byte, in the order written: digits 0 and 1 fill byte 0, digits 30 and
      // 31 fill byte 15.
      for (std::size_t b = 0; b < 16; ++b) {
        if (!parseHex(digits.substr(2 * b, 2), n, 0xFF)) bad(v);
        c.identity.aaguid[b] = static_cast<std::uint8_t>(n);
      }
    } else if (arg == "--versions")
      c.identity.versions = split(value(), ',');
    else if (arg == "--extensions")
      c.identity.extensions = split(value(), ',');
    else if (arg == "--option") {
      const std::string v = value();
      // The name ends at the first equals sign. The setting stays text because it has three
      // states: "absent" differs from "false". A name given twice keeps its last setting.
      const auto eq = v.find('=');
      if (eq == std::string::npos) bad(v);
      const std::string setting = v.substr(eq + 1);
      if (setting != "true" && setting != "false" && setting != "absent") bad(v);
      c.identity.options[v.substr(0, eq)] = setting;
    } else if (arg == "--device-version") {
      const std::string v = value();
      auto parts = split(v, '.');
      if (parts.size() != 3) bad(v);
      for (int p = 0; p < 3; ++p)
        c.identity.deviceVersion[static_cast<std::size_t>(p)] =
            static_cast<std::uint8_t>(std::atoi(parts[static_cast<std::size_t>(p)].c_str()));
    } else if (arg == "--capacity")
      c.templateCapacity = std::atoi(value().c_str());
    else if (arg == "--samples")
      c.samplesPerEnrollment = std::atoi(value().c_str());
    else if (arg == "--passkey-capacity")
      c.passkeyCapacity = std::atoi(value().c_str());
    else if (arg == "--passkey-preview")
      c.passkeyPreview = true;
    else if (arg == "--max-msg")
      c.maxMsgSize = static_cast<std::uint16_t>(std::atoi(value().c_str()));
    else if (arg == "--user-timeout")
      c.userActionTimeoutMs = static_cast<std::uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
    else if (arg == "--message-timeout")
      c.messageTimeoutMs = static_cast<std::uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
    else if (arg == "--reset-window")
      c.resetOnlyAfterPowerUp = true;
    else if (arg == "--reset-window-ms") {
      // Giving a window length also turns the rule on, so --reset-window is not needed beside it.
      c.resetOnlyAfterPowerUp = true;
      c.resetWindowMs = static_cast<std::uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
    } else if (arg == "--token-lifetime" || arg == "--token-uses") {
      const std::string v = value();
      // The limit is the largest 32-bit signed number, so the value fits the int that holds the
      // token uses as well as the unsigned lifetime.
      if (!parseDecimal(v, n, 0x7FFFFFFF)) bad(v);
      if (arg == "--token-lifetime")
        c.tokenLifetimeMs = static_cast<std::uint32_t>(n);
      else
        c.tokenUses = static_cast<int>(n);
    } else if (arg == "--force-pin-change")
      c.forcePinChange = true;
    else if (arg == "--always-uv")
      c.alwaysUv = true;
    else if (arg == "--pin")
      setup.push_back("pin set " + value());
    else if (arg == "--template")
      setup.push_back("template add " + value());
    else if (arg == "--passkey")
      setup.push_back("passkey add " + value());
    else if (arg == "--pin-retries")
      setup.push_back("pin-retries " + value());
    else if (arg == "--uv-retries")
      setup.push_back("uv-retries " + value());
    else if (arg == "--delay-clientpin")
      setup.push_back("delay clientpin " + value());
    else if (arg == "--auto-touch")
      setup.push_back("auto-touch " + value());
    else if (arg == "--auto-finger") {
      std::string v = value();
      const auto colon = v.find(':');
      // The command wants a space where the option has a colon: "300:1,2" becomes "auto-finger 300
      // 1,2", and "300" alone is passed on unchanged.
      setup.push_back("auto-finger " +
                      (colon == std::string::npos ? v : v.substr(0, colon) + " " + v.substr(colon + 1)));
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // Checked after the loop, so it covers the profile's defaults too. atoi turns text without a
  // number into 0, so "--samples abc" is refused here.
  if (options.config.templateCapacity < 0 || options.config.samplesPerEnrollment < 1 ||
      options.config.passkeyCapacity < 0) {
    std::fputs("virtual-key: --capacity and --passkey-capacity must be 0 or more and --samples 1 or more\n", stderr);
    return 2;
  }

  // Signals are taken by one thread only, so that the key always unmounts on SIGTERM.
  sigset_t signals;
  sigemptyset(&signals);
  // SIGUSR1 is in the set as a private wake-up for the signal thread. Unblocked, its default
  // action would end the process.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&signals, s);
  // Must come before the key starts: new threads inherit the mask of the thread that creates them,
  // and one without it could receive SIGTERM and end the process before the unmount.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string error;
  auto key = virtualkey::VirtualKey::start(options, &error);
  if (!key) {
    std::fprintf(stderr, "virtual-key: %s\n", error.c_str());
    return 1;
  }
  // The first refused command ends the program, so a key is not left running half set up.
  for (const auto& line : setup) {
    auto reply = key->command(line);
    if (!reply.ok) {
      std::fprintf(stderr, "virtual-key: %s: %s\n", line.c_str(), reply.text.c_str());
      return 1;
    }
  }
  // Printed only after the setup commands have succeeded, so a program that waits for these lines
  // finds the key configured.
  std::printf("device %s\ncontrol %s\nhidraw %s\n", key->devicePath().c_str(), key->controlSocket().c_str(),
              key->hidrawPath().c_str());
  // Output to a pipe is buffered, and without the flush a waiting reader would see nothing while
  // the key runs.
  std::fflush(stdout);

  std::atomic<bool> signalled{false};
  std::thread signalThread([&] {
    int received = 0;
    sigwait(&signals, &received);
    if (received == SIGUSR1) return;
    // Set before the quit request, so that when the request wakes the main thread it sees the flag
    // and sends no wake-up.
    signalled = true;
    key->requestQuit();
  });
  key->waitForQuit();
  // The key was told to quit by other means, so the thread is still in sigwait and the join below
  // would hang without this signal.
  if (!signalled) pthread_kill(signalThread.native_handle(), SIGUSR1);
  signalThread.join();
  // Only after the join, because the signal thread uses the key until it ends.
  key.reset();
  return 0;
}

// Sends one command and prints the reply. The socket path and at least one command word are
// required; a refused command goes to stderr with exit code 1.
int control(int argc, char** argv) {
  if (argc < 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string line;
  // The words are joined with single spaces into one line: pin, set and 1234 become "pin set
  // 1234". Quoting from the shell is lost, but spaces inside an argument remain.
  for (int i = 3; i < argc; ++i) line += (i > 3 ? " " : "") + std::string(argv[i]);
  const auto reply = virtualkey::sendControl(argv[2], line);
  if (!reply.ok) {
    std::fprintf(stderr, "virtual-key: %s\n", reply.text.c_str());
    return 1;
  }
  if (!reply.text.empty()) std::printf("%s\n", reply.text.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "run") == 0) return runKey(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) return control(argc, argv);
  // Help that was asked for goes to stdout with exit code 0; a missing or unknown subcommand gets
  // the same text on stderr with code 2.
  std::fputs(kUsage, argc >= 2 && std::strcmp(argv[1], "--help") == 0 ? stdout : stderr);
  return argc >= 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
}

/*
 * Runs a virtual FIDO key inside the calling process and steers it by lines of text. Reports pass
 * from the HidrawFile to the Engine and back through two callbacks set up in start. Commands,
 * whether from VirtualKey::command or from a connection on the control socket, end in
 * Impl::execute, which hands work on the key to the engine's thread and waits for it. plugLock
 * orders plugging and unplugging between threads. Shutting down ends the socket first, then
 * pending fault unplugs, the device file and last the engine.
 */
#include "virtualkey/virtualkey.h"

#include "engine.h"
#include "hidrawfile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

namespace virtualkey {

namespace {

// Splits at any run of white space. A blank line gives an empty list, which execute must reject
// before it looks at the first word.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

// The rest of the line after the first n words.
std::string restAfter(const std::string& line, int n) {
  // Works on the raw line so that inner spaces survive, which words would lose. For "template add
  // Left  thumb" and n = 2 the position goes to 8, then 12, then on to 13, and the result is "Left
  // thumb".
  std::size_t position = 0;
  for (int i = 0; i < n; ++i) {
    position = line.find_first_not_of(" \t", position);
    position = line.find_first_of(" \t", position);
    if (position == std::string::npos) return "";
  }
  position = line.find_first_not_of(" \t", position);
  return position == std::string::npos ? "" : line.substr(position);
}

// Base 0 accepts decimal, 0x and leading-zero octal: "0x1F" is 31 and "010" is 8. Text after the
// number and overflow are refused. Negative numbers pass, so callers check the range.
std::optional<long> number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtol reports overflow only through errno and does not clear it, so an old value would look
  // like a failure.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 0);
  if (*end != '\0' || errno) return std::nullopt;
  return value;
}

// Two digits make a byte, so "3fdc" gives 0x3F, 0xDC and an odd length is refused. An empty text
// gives an empty list, not a failure; callers that need bytes must check for that.
std::optional<std::vector<std::uint8_t>> hexBytes(const std::string& text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto byte = number("0x" + text.substr(i, 2));
    if (!byte || *byte < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*byte));
  }
  return out;
}

// The feedback a fingerprint sensor gives about a sample, by name: "good" and the refusals and
// failures 1 to 14 (0x0A merge failure, 0x0B exists, 0x0C database full, 0x0D no user
// activity, 0x0E no up transition); a number stands for itself.
std::optional<long> sampleStatus(const std::string& text) {
  static const char* const kFeedback[] = {"good",          "too-high",         "too-low",         "too-left",
                                          "too-right",     "too-fast",         "too-slow",        "poor-quality",
                                          "too-skewed",    "too-short",        "merge-failure",   "exists",
                                          "database-full", "no-user-activity", "no-up-transition"};
  // The position in the table is the status code: "too-high" is 1, "poor-quality" 7,
  // "merge-failure" 10. A name inserted in the middle would shift the codes after it.
  for (long code = 0; code < static_cast<long>(std::size(kFeedback)); ++code)
    if (text == kFeedback[code]) return code;
  return number(text);
}

// The length of a UTF-8 sequence by its first byte; 0 for a byte no sequence starts with.
std::size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 would lead beyond
  // U+10FFFF, so they count as no start at all.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool wellFormedUtf8(const std::string& text) {
  // The smallest code point that needs a sequence of each length, indexed by that length. Entry 0
  // is a filler, because length 0 returns before the lookup.
  static const std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8Length(lead);
    // The length is checked against the end of the text before the following bytes are read, so a
    // sequence cut short is refused.
    if (length == 0 || i + length > text.size()) return false;
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 A9 that is 3, then 3 * 64 + 0x29 = 0xE9.
    std::uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // No overlong forms, no surrogates, nothing beyond U+10FFFF.
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// "passkey add" takes one JSON object: rpId, userId (hex) and, when present, rpName, userName,
// displayName (text or null) and credentialId (hex). Names may hold any UTF-8.
std::optional<Passkey> passkeyFromJson(const std::string& text, std::string& why) {
  const auto json = Json::parse(text);
  if (!json || json->type() != Json::Type::Object) {
    why = "passkey add {\"rpId\":TEXT,\"userId\":HEX[,\"rpName\",\"userName\",\"displayName\":TEXT]"
          "[,\"credentialId\":HEX]}";
    return std::nullopt;
  }
  // Checks names and types before any value is used. An unknown field is an error, so a misspelt
  // optional one is not silently dropped. Null is accepted for the optional fields only.
  for (const auto& [name, value] : json->members()) {
    static const char* const kKnown[] = {"rpId", "rpName", "userId", "userName", "displayName", "credentialId"};
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) {
      why = "unknown passkey field " + name;
      return std::nullopt;
    }
    if (value.type() != Json::Type::String && !(value.isNull() && name != "rpId" && name != "userId")) {
      why = name + " must be a string";
      return std::nullopt;
    }
    if (value.type() == Json::Type::String && !wellFormedUtf8(value.asString())) {
      why = name + " is not UTF-8";
      return std::nullopt;
    }
  }
  // Null becomes "no value", so an optional name stays unset instead of turning into an empty
  // text.
  auto field = [&](const char* name) -> std::optional<std::string> {
    const Json& value = (*json)[name];
    if (value.isNull()) return std::nullopt;
    return value.asString();
  };
  Passkey passkey;
  passkey.rpId = field("rpId").value_or("");
  if (passkey.rpId.empty()) {
    why = "a passkey needs an rpId";
    return std::nullopt;
  }
  passkey.rpName = field("rpName");
  passkey.userName = field("userName");
  passkey.displayName = field("displayName");
  // A userId without a value decodes to zero bytes, and the size test then refuses it along with
  // bad hex.
  auto userId = hexBytes(field("userId").value_or(""));
  if (!userId || userId->empty() || userId->size() > 64) {
    why = "userId: 1 to 64 bytes in hex";
    return std::nullopt;
  }
  passkey.userId = *userId;
  // The limits count decoded bytes, so the text has 32 to 256 hex digits. Without the field,
  // passkey.credentialId stays empty.
  if (auto id = field("credentialId")) {
    auto bytes = hexBytes(*id);
    if (!bytes || bytes->size() < 16 || bytes->size() > 128) {
      why = "credentialId: 16 to 128 bytes in hex";
      return std::nullopt;
    }
    passkey.credentialId = *bytes;
  }
  for (const auto* field : {&passkey.rpName, &passkey.userName, &passkey.displayName}) {
    // The limit is in bytes, not characters: 256 two-byte letters already reach it.
    if (*field && (*field)->size() > 512) {
      why = "names have at most 512 bytes";
      return std::nullopt;
    }
  }
  if (passkey.rpId.size() > 512) {
    why = "an rpId has at most 512 bytes";
    return std::nullopt;
  }
  return passkey;
}

Reply ok(std::string text = "") { return Reply{true, std::move(text)}; }
Reply error(std::string text) { return Reply{false, std::move(text)}; }

// An empty result means failure; VirtualKey::start then takes the reason from errno.
std::string makeTemporaryDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/virtual-key-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return "";
  return buffer.data();
}

}  // namespace

// Builds the JSON that passkeyFromJson reads and sends it through command, so it needs nothing
// else from the key. The result is the credential ID in hex, or no value if the key refused.
std::optional<std::string> KeyControl::addPasskey(const PasskeyPreset& passkey) {
  auto optionalText = [](const std::optional<std::string>& text) {
    return text ? cbor::jsonString(*text) : std::string("null");
  };
  std::string json = "{\"rpId\":" + cbor::jsonString(passkey.rpId) + ",\"rpName\":" + optionalText(passkey.rpName) +
                     ",\"userId\":\"" + cbor::hex(passkey.userId) + "\",\"userName\":" + optionalText(passkey.userName) +
                     ",\"displayName\":" + optionalText(passkey.displayName);
  // An empty ID is left out rather than sent as "", which the parser would refuse for having fewer
  // than 16 bytes.
  if (!passkey.credentialId.empty()) json += ",\"credentialId\":\"" + cbor::hex(passkey.credentialId) + "\"";
  const Reply reply = command("passkey add " + json + "}");
  if (!reply.ok) return std::nullopt;
  return reply.text;
}

// A delay of 200 with statuses {0, 7} becomes "auto-finger 200 0,7". Without statuses the third
// word is dropped, a form that execute accepts as well.
bool KeyControl::autoFinger(int delayMs, const std::vector<int>& statuses) {
  std::string list;
  for (std::size_t i = 0; i < statuses.size(); ++i) list += (i ? "," : "") + std::to_string(statuses[i]);
  return command("auto-finger " + std::to_string(delayMs) + (list.empty() ? "" : " " + list)).ok;
}

// ---- the in-process key ----

struct VirtualKey::Impl {
  Options options;
  // Set when start made the directory itself; the destructor deletes the directory only then.
  bool temporaryDirectory = false;
  std::string mountDir;
  // The file and the engine call each other through callbacks that look them up here, so both must
  // exist before the mount and the file must stop serving before the engine goes.
  std::unique_ptr<HidrawFile> file;
  std::unique_ptr<Engine> engine;
  // Guards plugged and is held through a whole plug or unplug, which may come from connection
  // threads, fault threads or the owner.
  std::mutex plugLock;
  bool plugged = false;
  // Unplugs asked for by the key itself (an unplug fault); joined when the key stops.
  std::mutex faultUnplugsLock;
  std::vector<std::thread> faultUnplugs;
  bool stopping = false;  // guarded by faultUnplugsLock; no further fault unplugs start

  int listenFd = -1;
  // A byte written to the second end wakes the accept thread from its endless poll.
  int stopPipe[2] = {-1, -1};
  std::thread acceptThread;
  std::mutex connectionsLock;
  // A list, because each connection's thread keeps a reference to its own entry and a list does
  // not move its elements. A descriptor of -1 marks a finished connection whose thread is still to
  // be joined.
  std::list<std::pair<int, std::thread>> connections;

  std::mutex quitLock;
  std::condition_variable quitSignal;
  bool quit = false;

  Reply execute(const std::string& line);
  // "token lifetime MS|off", "token uses N|off", "token drop".
  Reply tokenCommand(const std::vector<std::string>& w);
  void signalQuit() {
    {
      // The flag changes under the lock, so waitForQuit cannot miss the change between its test
      // and its sleep.
      std::lock_guard lock(quitLock);
      quit = true;
    }
    quitSignal.notify_all();
  }
  Reply plug();
  Reply unplug();
  bool startControlSocket(const std::string& path, std::string& error);
  void stopControlSocket();
  void serve(int fd);
};

Reply VirtualKey::Impl::plug() {
  std::lock_guard lock(plugLock);
  // Plugging in a plugged key is a success, not an error, and unplug treats an absent key the same
  // way.
  if (plugged) return ok();
  // The engine is powered before the file becomes present, and the link comes last, so a program
  // that finds the link meets a key that is ready.
  engine->run([&] { engine->powerOn(); });
  file->setPresent(true);
  std::error_code ignored;
  // symlink does not replace an existing name, so a link left by an earlier run must go first.
  std::filesystem::remove(options.linkPath, ignored);
  if (symlink(file->path().c_str(), options.linkPath.c_str()) != 0) {
    return error("cannot create " + options.linkPath + ": " + std::strerror(errno));
  }
  plugged = true;
  return ok();
}

Reply VirtualKey::Impl::unplug() {
  std::lock_guard lock(plugLock);
  if (!plugged) return ok();
  // The reverse order of plug: no new program finds the key, then the file goes absent, and only
  // then does the engine lose power. The wait for the engine's thread happens with plugLock held,
  // so this must not be called on that thread.
  unlink(options.linkPath.c_str());
  file->setPresent(false);
  engine->run([&] { engine->powerOff(); });
  plugged = false;
  return ok();
}

Reply VirtualKey::Impl::execute(const std::string& line) {
  // The branches compare the number of words as well as the verb, so a command with too many or
  // too few words ends in a usage text or as unknown.
  const auto w = words(line);
  if (w.empty()) return error("empty command");
  const std::string& verb = w[0];
  Reply reply = ok();
  // Waits until the task has run, so tasks may write to local variables by reference and the
  // branch reads them afterwards. If the engine has stopped, reply becomes an error and those
  // variables keep their starting values.
  auto onKey = [&](const std::function<void()>& task) {
    if (!engine->run(task)) reply = error("the key has stopped");
    return reply;
  };

  if (verb == "touch" && w.size() == 1) return onKey([&] { engine->userAction(WaitKind::Touch, 0); });
  if (verb == "finger" && w.size() >= 2) {
    std::optional<long> sample;
    // "finger refused N bare": the refusal as the answer's status byte, without a body.
    const bool bare = w[1] == "refused" && w.size() == 4 && w[3] == "bare";
    if ((w[1] == "refused" || w[1] == "failed") && (w.size() == 3 || bare))
      sample = sampleStatus(w[2]);
    else if (w.size() == 2)
      sample = sampleStatus(w[1]);
    // Names and numbers mean the same here: "finger poor-quality" equals "finger 7", and "finger
    // refused too-fast" gives status 5.
    if (!sample || *sample < 0 || *sample > 255)
      return error("finger good | refused 1-9 [bare] | failed 10-255 | STATUS | FEEDBACK");
    // "refused" and "failed" split the codes between them, 1 to 9 and 10 to 255, so the word and
    // the number cannot contradict each other.
    if (w[1] == "refused" && (*sample < 1 || *sample > 9)) return error("a refused sample has status 1 to 9");
    if (w[1] == "failed" && *sample < 10) return error("a failed sample has status 10 or more");
    return onKey([&] { engine->userAction(WaitKind::Finger, static_cast<int>(*sample), bare); });
  }
  if (verb == "auto-touch" && w.size() == 2) {
    if (w[1] == "off") return onKey([&] { engine->setAutoTouch(std::nullopt); });
    auto delay = number(w[1]);
    if (!delay || *delay < 0) return error("auto-touch MS | off");
    return onKey([&] { engine->setAutoTouch(static_cast<std::uint32_t>(*delay)); });
  }
  if (verb == "auto-finger" && (w.size() == 2 || w.size() == 3)) {
    if (w[1] == "off" && w.size() == 2) return onKey([&] { engine->setAutoFinger(std::nullopt, {}); });
    auto delay = number(w[1]);
    std::vector<int> statuses;
    if (w.size() == 3) {
      // The statuses are a single word split at commas, so "good,too-fast" gives 0 and 5. One bad
      // item refuses the command before anything is changed.
      std::istringstream list(w[2]);
      std::string item;
      while (std::getline(list, item, ',')) {
        auto s = sampleStatus(item);
        if (!s || *s < 0 || *s > 255) return error("bad sample status " + item);
        statuses.push_back(static_cast<int>(*s));
      }
    }
    if (!delay || *delay < 0) return error("auto-finger MS [STATUS,...] | off");
    return onKey([&] { engine->setAutoFinger(static_cast<std::uint32_t>(*delay), statuses); });
  }
  if (verb == "plug" && w.size() == 1) return plug();
  if (verb == "unplug" && w.size() == 1) return unplug();
  if (verb == "power-cycle" && w.size() == 1) {
    if (auto r = unplug(); !r.ok) return r;
    return plug();
  }
  if (verb == "pin" && w.size() >= 2) {
    if (w[1] == "clear" && w.size() == 2) return onKey([&] { engine->authenticator().clearPin(); });
    if (w[1] == "set" && w.size() == 3) {
      // Receives the verdict of the key. The PIN is a single word of the line, so one with spaces
      // cannot be set here.
      bool accepted = false;
      onKey([&] { accepted = engine->authenticator().presetPin(w[2]); });
      return accepted ? reply : error("a PIN has 4 to 63 bytes");
    }
    return error("pin set PIN | pin clear");
  }
  if ((verb == "pin-retries" || verb == "uv-retries") && w.size() == 2) {
    auto n = number(w[1]);
    if (!n || *n < 0 || *n > 255) return error(verb + " N");
    if (verb == "pin-retries") return onKey([&] { engine->authenticator().setPinRetries(static_cast<int>(*n)); });
    return onKey([&] { engine->authenticator().setUvRetries(static_cast<int>(*n)); });
  }
  if (verb == "template" && w.size() >= 2) {
    if (w[1] == "clear" && w.size() == 2) return onKey([&] { engine->authenticator().clearTemplates(); });
    std::vector<std::uint8_t> id;
    std::string name;
    // The name comes from the raw line and may hold spaces. "add" passes an empty id, while
    // "add-id" takes it from the third word and so skips one word more.
    if (w[1] == "add") {
      name = restAfter(line, 2);
    } else if (w[1] == "add-id" && w.size() >= 3) {
      auto bytes = hexBytes(w[2]);
      if (!bytes || bytes->empty()) return error("template add-id HEX NAME");
      id = *bytes;
      name = restAfter(line, 3);
    } else {
      return error("template add NAME | template add-id HEX NAME | template clear");
    }
    bool added = false;
    onKey([&] { added = engine->authenticator().addTemplate(name, id); });
    return added ? reply : error("no room for another template, or the id is taken");
  }
  if (verb == "passkey" && w.size() >= 2) {
    if (w[1] == "clear" && w.size() == 2) return onKey([&] { engine->authenticator().clearPasskeys(); });
    if (w[1] == "capacity" && w.size() == 3) {
      auto n = number(w[2]);
      if (!n || *n < 0 || *n > 100000) return error("passkey capacity N");
      return onKey([&] { engine->authenticator().setPasskeyCapacity(static_cast<int>(*n)); });
    }
    if (w[1] == "add") {
      std::string why;
      // The JSON is cut from the raw line, since spaces inside its strings must survive.
      auto passkey = passkeyFromJson(restAfter(line, 2), why);
      if (!passkey) return error(why);
      std::optional<std::vector<std::uint8_t>> id;
      onKey([&] { id = engine->authenticator().addPasskey(std::move(*passkey), why); });
      // Tested before id, because a stopped engine leaves id empty too and why would then hold no
      // reason.
      if (!reply.ok) return reply;
      return id ? ok(cbor::hex(*id)) : error(why);
    }
    return error("passkey add JSON | passkey capacity N | passkey clear");
  }
  if (verb == "fault" && w.size() >= 2) {
    Fault fault;
    // Counts the words already understood, and the fault is set only if that reaches the end of
    // the line. For "fault delay 500 any after 2" it goes from 3 to 4 for "any" and to 6 for
    // "after 2".
    std::size_t used = 2;
    // Nothing to fill in: the default Fault is handed to the engine in place of the current one.
    if (w[1] == "clear") {
    } else if (w[1] == "silence") {
      fault.kind = Fault::Kind::Silence;
    } else if (w[1] == "wrong-channel") {
      fault.kind = Fault::Kind::WrongChannel;
    } else if (w[1] == "garbage") {
      fault.kind = Fault::Kind::Garbage;
    } else if (w[1] == "unplug") {
      fault.kind = Fault::Kind::Unplug;
    } else if (w[1] == "drop-token") {
      fault.kind = Fault::Kind::DropToken;
    } else if ((w[1] == "delay" || w[1] == "hid-error" || w[1] == "status") && w.size() >= 3) {
      auto v = number(w[2]);
      // The delay is in milliseconds and may be large; the other two values are single bytes on
      // the wire, so they end at 255.
      if (!v || *v < 0 || (w[1] != "delay" && *v > 255)) return error("bad fault value " + w[2]);
      fault.kind = w[1] == "delay"       ? Fault::Kind::Delay
                   : w[1] == "hid-error" ? Fault::Kind::HidError
                                         : Fault::Kind::Status;
      fault.value = static_cast<std::uint32_t>(*v);
      used = 3;
    } else {
      return error(
          "fault delay MS | silence | hid-error CODE | wrong-channel | garbage | status BYTE | unplug | drop-token"
          " | clear [any] [after N]");
    }
    if (used < w.size() && w[used] == "any") {
      fault.anyCommand = true;
      ++used;
    }
    // The exact count guarantees that a number follows "after" and that nothing comes behind it.
    if (used + 2 == w.size() && w[used] == "after") {
      auto skip = number(w[used + 1]);
      if (!skip || *skip < 0) return error("bad answer count " + w[used + 1]);
      fault.skip = static_cast<std::uint32_t>(*skip);
      used += 2;
    }
    if (used != w.size()) return error("unexpected words after the fault");
    return onKey([&] { engine->setFault(fault); });
  }
  if (verb == "token" && w.size() >= 2) return tokenCommand(w);
  if ((verb == "force-pin-change" || verb == "always-uv") && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    bool accepted = false;
    onKey([&] {
      auto& authenticator = engine->authenticator();
      accepted =
          verb == "always-uv" ? authenticator.setAlwaysUv(w[1] == "on") : authenticator.setForcePinChange(w[1] == "on");
    });
    // Checked first, so that a stopped key is not reported as a kind without the setting.
    if (!reply.ok) return reply;
    return accepted ? reply : error("a " + std::string(engine->authenticator().traits().name) + " key has no " + verb);
  }
  if (verb == "delay" && w.size() == 3 && w[1] == "clientpin") {
    if (w[2] == "off") return onKey([&] { engine->setClientPinDelay(0); });
    auto delay = number(w[2]);
    // The delay may be at most 600000 ms, which is ten minutes; 0 has the same effect as "off".
    if (!delay || *delay < 0 || *delay > 600000) return error("delay clientpin MS | off");
    return onKey([&] { engine->setClientPinDelay(static_cast<std::uint32_t>(*delay)); });
  }
  if (verb == "state" && w.size() == 1) {
    std::string json;
    onKey([&] { json = engine->stateJson(); });
    if (!reply.ok) return reply;
    std::lock_guard lock(plugLock);
    // The plug state, link path and open handles belong to this side, not to the engine, so they
    // are put in right after the opening brace at position 0. The closing comma joins them to the
    // engine's own fields.
    json.insert(1, "\"plugged\":" + std::string(plugged ? "true" : "false") +
                       ",\"devicePath\":" + cbor::jsonString(options.linkPath) +
                       ",\"openHandles\":" + std::to_string(file->openHandles()) + ",");
    return ok(json);
  }
  if (verb == "trace" && w.size() == 2) {
    bool opened = false;
    const std::string path = w[1] == "off" ? "" : w[1];
    onKey([&] { opened = engine->setTrace(path); });
    return opened ? reply : error("cannot open " + path);
  }
  if (verb == "wait" && w.size() == 3) {
    auto timeout = number(w[2]);
    WaitKind wanted = WaitKind::None;
    if (w[1] == "touch")
      wanted = WaitKind::Touch;
    else if (w[1] == "finger")
      wanted = WaitKind::Finger;
    else if (w[1] != "idle")
      return error("wait touch|finger|idle MS");
    if (!timeout || *timeout < 0) return error("wait touch|finger|idle MS");
    // Looks at the engine every 5 ms instead of blocking on its thread, so commands from other
    // connections can still bring about the awaited state. The state is tested before the
    // deadline, so a timeout of 0 still gets one look.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeout);
    for (;;) {
      WaitKind now = WaitKind::None;
      if (!engine->run([&] { now = engine->waitingFor(); })) return error("the key has stopped");
      if (now == wanted) return ok();
      if (std::chrono::steady_clock::now() >= until) return error("timed out waiting for " + w[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (verb == "quit" && w.size() == 1) {
    signalQuit();
    return ok();
  }
  return error("unknown command: " + line);
}

Reply VirtualKey::Impl::tokenCommand(const std::vector<std::string>& w) {
  const char* const usage = "token lifetime MS|off | token uses N|off | token drop";
  Reply reply = ok();
  auto onKey = [&](const std::function<void()>& task) {
    if (!engine->run(task)) reply = error("the key has stopped");
    return reply;
  };
  if (w[1] == "drop" && w.size() == 2) return onKey([&] { engine->dropToken(); });
  if ((w[1] != "lifetime" && w[1] != "uses") || w.size() != 3) return error(usage);
  // "off" is the same as 0: no limit.
  auto limit = w[2] == "off" ? std::optional<long>(0) : number(w[2]);
  // The upper limit is the largest 32-bit int, because the number of uses is passed on as an int.
  if (!limit || *limit < 0 || *limit > 0x7FFFFFFF) return error(usage);
  if (w[1] == "lifetime")
    return onKey([&] { engine->authenticator().setTokenLifetime(static_cast<std::uint32_t>(*limit)); });
  return onKey([&] { engine->authenticator().setTokenUses(static_cast<int>(*limit)); });
}

// On failure, descriptors that were already opened stay in the fields, and stopControlSocket
// closes them when the key is destroyed.
bool VirtualKey::Impl::startControlSocket(const std::string& path, std::string& error) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    error = "control socket path too long: " + path;
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  // bind refuses a path that exists, so a socket file left by an earlier run is removed first.
  unlink(path.c_str());
  listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd, 16) != 0 || pipe2(stopPipe, O_CLOEXEC) != 0) {
    error = std::string("control socket: ") + std::strerror(errno);
    return false;
  }
  acceptThread = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop pipe is looked at before the listening socket, so a waiting connection does not
      // delay the end.
      if (fds[1].revents) return;
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(connectionsLock);
      // Finished connections are joined here, so the list does not grow.
      for (auto it = connections.begin(); it != connections.end();) {
        if (it->first < 0) {
          // Does not block for long: the entry was marked while its thread held connectionsLock,
          // so that thread has nothing left but to return.
          it->second.join();
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
      // The entry goes in without a thread because the thread needs a reference to it.
      // connectionsLock stays held until the thread is stored, so even a connection that ends at
      // once cannot mark its entry before that.
      connections.emplace_back(fd, std::thread());
      auto& entry = connections.back();
      entry.second = std::thread([this, &entry, fd] {
        serve(fd);
        // Closing and marking happen under one lock. Otherwise stopControlSocket could shut down a
        // number that the system had already given to another descriptor.
        std::lock_guard inner(connectionsLock);
        close(fd);
        entry.first = -1;
      });
    }
  });
  return true;
}

// Serves one connection until the peer closes it or the key stops. The buffer carries partial
// lines over to the next recv, and several lines that arrive together are answered in order before
// more is read.
void VirtualKey::Impl::serve(int fd) {
  std::string buffer;
  char chunk[512];
  for (;;) {
    const auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      const std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      // Quitting closes every connection, so this one answers before it asks for it.
      const bool quitting = words(line) == std::vector<std::string>{"quit"};
      const Reply reply = quitting ? ok() : execute(line);
      std::string text = std::string(reply.ok ? "ok" : "error") + (reply.text.empty() ? "" : " " + reply.text) + "\n";
      // send may take only part of a long answer, so the rest follows in further rounds. A peer
      // that has gone ends the connection.
      for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
      if (quitting) signalQuit();
      continue;
    }
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// The accept thread ends first, so no connection can be added while the others are being closed.
void VirtualKey::Impl::stopControlSocket() {
  if (acceptThread.joinable()) {
    if (write(stopPipe[1], "x", 1) != 1) {
      // The pipe cannot be full; the accept thread ends either way once the socket closes.
    }
    acceptThread.join();
  }
  {
    std::lock_guard lock(connectionsLock);
    for (auto& [fd, thread] : connections) {
      // shutdown wakes a thread blocked in recv but leaves the descriptor open, since its own
      // thread closes it.
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
  }
  // Joined without connectionsLock, because each thread takes that lock on its way out.
  for (auto& [fd, thread] : connections) thread.join();
  connections.clear();
  for (int fd : {listenFd, stopPipe[0], stopPipe[1]}) {
    if (fd >= 0) close(fd);
  }
  // With the fields back at -1 and the threads gone, a second call has nothing to do.
  listenFd = stopPipe[0] = stopPipe[1] = -1;
}

VirtualKey::VirtualKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Sets up the directory, the file and engine pair, the trace, the mount, the control socket and
// finally the plug. The first failure fills failure, which skips the later steps and makes the
// result null.
std::unique_ptr<VirtualKey> VirtualKey::start(const Options& options, std::string* error) {
  // The policies exist on the standard kinds of key only; a key of another kind that is asked
  // for them would not be the key the caller believes it runs.
  const ProfileTraits traits = ProfileTraits::of(options.config);
  if ((options.config.forcePinChange || options.config.alwaysUv) && !traits.pinUvPolicies) {
    if (error) *error = std::string("a ") + traits.name + " key has no forcePinChange or alwaysUv";
    return nullptr;
  }
  std::string failure;
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  HidrawFile::cleanStaleMounts();

  if (impl->options.directory.empty()) {
    impl->options.directory = makeTemporaryDirectory();
    impl->temporaryDirectory = true;
    if (impl->options.directory.empty())
      failure = std::string("cannot create a temporary directory: ") + std::strerror(errno);
  } else {
    std::error_code ec;
    std::filesystem::create_directories(impl->options.directory, ec);
  }
  if (impl->options.linkPath.empty()) impl->options.linkPath = impl->options.directory + "/fido-key";
  impl->mountDir = impl->options.directory + "/mnt";

  // The key owns the Impl before anything is mounted or started, so a failure return runs the
  // destructor, which undoes the steps already taken.
  std::unique_ptr<VirtualKey> key(new VirtualKey(std::move(impl)));
  // The callbacks below keep this reference; the Impl lives on the heap and does not move when the
  // key is handed to the caller.
  Impl& k = *key->impl_;
  key->directory_ = k.options.directory;
  key->devicePath_ = k.options.linkPath;
  key->controlSocket_ = k.options.directory + "/control.sock";

  if (failure.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(k.mountDir, ec);
    // The callback uses k.engine, which is created just after it. No report can arrive in between,
    // since the mount comes later.
    k.file = std::make_unique<HidrawFile>(
        k.options.config.identity.vendorId, k.options.config.identity.productId,
        [&k](const Report& report) { k.engine->receiveReport(report); }, k.options.config.identity.productName);
    k.engine = std::make_unique<Engine>(k.options.config, [&k](const Report& report) { k.file->deliver(report); });
    // The key's thread cannot wait for itself, so the device is taken away from another one.
    k.engine->setUnplugHandler([&k] {
      std::lock_guard lock(k.faultUnplugsLock);
      if (!k.stopping) k.faultUnplugs.emplace_back([&k] { k.unplug(); });
    });
    // Opened before the mount, so the trace is ready for the first report.
    if (!k.options.tracePath.empty() && !key->trace(k.options.tracePath))
      failure = "cannot open " + k.options.tracePath;
  }
  if (failure.empty()) k.file->mount(k.mountDir, failure);
  if (failure.empty()) k.startControlSocket(key->controlSocket_, failure);
  // Plugged in last, so the control socket is already listening when the device link appears.
  if (failure.empty() && k.options.startPlugged) {
    if (auto r = k.plug(); !r.ok) failure = r.text;
  }
  if (!failure.empty()) {
    if (error) *error = failure;
    return nullptr;
  }
  return key;
}

VirtualKey::~VirtualKey() {
  Impl& k = *impl_;
  // Comes first, so that no connection can run a command on parts that are about to go.
  k.stopControlSocket();
  std::vector<std::thread> faultUnplugs;
  {
    std::lock_guard lock(k.faultUnplugsLock);
    // The flag is set and the list taken under one lock, so a fault unplug either is in the list
    // joined below or never starts.
    k.stopping = true;
    faultUnplugs.swap(k.faultUnplugs);
  }
  // Joined without the lock: an unplug waits for the key's thread, which may want the lock.
  for (auto& thread : faultUnplugs) thread.join();
  // Both are missing when start failed early. If a fault has already unplugged the key, this does
  // nothing.
  if (k.file && k.engine) k.unplug();
  // No FUSE callback may reach the engine once it is gone, so the file stops serving first;
  // the engine may still hand it reports, which an absent file drops.
  if (k.file) k.file->unmount();
  k.engine.reset();
  k.file.reset();
  std::error_code ec;
  // The unmount helper may finish a moment after it returns.
  for (int attempt = 0; attempt < 200 && rmdir(k.mountDir.c_str()) != 0 && errno == EBUSY; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::filesystem::remove(controlSocket_, ec);
  if (k.temporaryDirectory) {
    // Only once nothing is mounted below it any more.
    struct stat st;
    if (stat(k.mountDir.c_str(), &st) != 0 && errno == ENOENT) std::filesystem::remove_all(k.options.directory, ec);
  }
}

Reply VirtualKey::command(const std::string& line) { return impl_->execute(line); }

std::string VirtualKey::hidrawPath() const { return impl_->file->path(); }

// The condition is tested before sleeping, so a quit that came earlier returns at once. The flag
// is not reset, so later calls return immediately as well.
void VirtualKey::waitForQuit() {
  std::unique_lock lock(impl_->quitLock);
  impl_->quitSignal.wait(lock, [&] { return impl_->quit; });
}

// Takes the same path as a "quit" command and only wakes waitForQuit. The key goes on running
// until its owner destroys it.
void VirtualKey::requestQuit() { impl_->execute("quit"); }

}  // namespace virtualkey

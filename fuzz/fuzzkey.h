// What the fuzz targets share: the in-memory key that plays the fuzzer's bytes as its answers,
// the reader that splits an input into those answers, and the key-agreement answer that gives
// a session its shared secret.
//
// Input layout of the command targets:
//   byte 0            which kind of key answers (Kind below, taken modulo kKindCount)
//   byte 1            which operation runs (taken modulo the target's operation count)
//   then per answer   two bytes: bit 15 sends a CTAPHID_KEEPALIVE before the answer, bits 0-14
//                     are the answer's length (cut to what is left), then the answer itself:
//                     the status byte and the CBOR body, exactly as the key would send it.
// When the answers run out the key stays silent and the command sees its time limit pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "authnclientpin.h"
#include "ctapcommand.h"
#include "fakehid.h"

namespace fuzzkey {

// The channel the in-memory key hands out.
inline constexpr ctaphid::ChannelId kChannel = {0x51, 0x56, 0x32, 0x46};
inline constexpr char kDevicePath[] = "/dev/fuzz-key";

// A fuzz target's own check failed: print why and abort, so libFuzzer keeps the input.
[[noreturn]] void fail(const char* what);
inline void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

// Reads an input front to back; every read past the end yields nothing.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return offset_ >= size_; }
  std::size_t remaining() const { return size_ - offset_; }
  // The next byte, or 0 at the end.
  std::uint8_t byte();
  // The next count bytes, fewer at the end.
  fakehid::Bytes bytes(std::size_t count);

  struct Answer {
    bool keepAliveFirst = false;
    fakehid::Bytes statusAndBody;
  };
  // The next answer in the layout above; nothing once the input is used up.
  std::optional<Answer> answer();

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

// The in-memory key of one fuzz run, installed as the HID backend for its lifetime.
class Key {
 public:
  Key();
  // Queues every remaining answer of input, in order.
  void queueAnswers(Input& input);
  // Queues one answer of the input, if any is left; false when none was.
  bool queueAnswer(Input& input);
  fakehid::FakeHidBackend& backend() { return backend_; }

 private:
  fakehid::FakeHidBackend backend_;
};

// The kinds of key the command targets play, each with the rows and facts discovery gives it
// (see makeEntry). The first three are the virtual key's profiles, so its answers seed them.
enum class Kind : std::uint8_t {
  kSupportedModel,  // command 0x40 with the vendor sub-commands, PIN protocol one, getPinToken
  kStandard,        // bioEnroll 0x09, passkeys 0x0A, PIN protocol two, tokens with permissions
  kOtherPrototype,  // another maker's userVerificationMgmtPreview key: 0x40 with the standard
                    // sub-commands, passkeys 0x41, PIN protocol two, tokens with permissions
  kOlderPrototype,  // the same key of an older firmware: PIN protocol one only, getPinToken
};
inline constexpr int kKindCount = 4;
inline Kind kindOf(std::uint8_t byte) { return static_cast<Kind>(byte % kKindCount); }

// The USB IDs discovery would see for a kind: the supported model's, or another maker's.
std::uint16_t vendorIdOf(Kind kind);
std::uint16_t productIdOf(Kind kind);

// A device-list entry for the in-memory key, with its channel allocated. Without a kind it is
// the bare entry discovery starts from; with one it carries that kind's USB IDs, rows (its
// KeyCapabilities) and getInfo facts (PIN protocol, tokens with permissions, a PIN set), as
// EnumerateDevices sets them.
CTAPCommand makeEntry();
CTAPCommand makeEntry(Kind kind);

// The key's answer to getKeyAgreement with a valid P-256 point (the curve's base point), so a
// session built with it holds a shared secret.
fakehid::Bytes keyAgreementAnswer();

// A PIN session of a kind's entry with a key agreement, made once per kind (under the kind's
// PIN protocol); each run works on a copy, so the expensive agreement is not repeated.
const AuthNClientPin& sessionWithSecret(Kind kind);

// The same session with a token as well: whatever the base-point secret decrypts a fixed answer
// to (32 bytes, with an IV in front under protocol two), which is as good a token as any for
// the requests' pinAuth.
const AuthNClientPin& sessionWithToken(Kind kind);

}  // namespace fuzzkey

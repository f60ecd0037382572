// How a typed PIN becomes the bytes the key gets: the UTF-8 of the text in Unicode
// normalisation form C, the form browsers send, so that a PIN typed here and one typed in a
// browser (or composed with a dead key instead of a precomposed letter) are the same PIN.
#pragma once

#include <QByteArray>

#include <string.h>

#include <array>
#include <cstdint>
#include <string>

// A PIN as it is kept for the key: up to 256 bytes and the length in use. Every copy is wiped
// when it goes, in a way the compiler may not drop as a dead store.
struct PinBytes {
  std::array<std::uint8_t, 256> bytes{};
  int length = 0;
  ~PinBytes() { explicit_bzero(bytes.data(), bytes.size()); }
};

namespace pintext {

// The shortest PIN in Unicode code points, and the longest in UTF-8 bytes, a key accepts.
inline constexpr int kMinCodePoints = 4;
inline constexpr int kMaxBytes = 63;

// The PIN bytes of a text given as UTF-8.
QByteArray encode(const std::string& text);

// The same bytes in the 256-byte field, cut at a whole character when they would not fit with
// a terminating zero; the length is the number of bytes stored.
PinBytes pinBytesOf(const std::string& text);

// What a text amounts to as a PIN: code points and bytes of its normalised form.
struct Size {
  int codePoints = 0;
  int bytes = 0;
  bool tooShort() const { return codePoints < kMinCodePoints; }
  bool tooLong() const { return bytes > kMaxBytes; }
};
Size sizeOf(const std::string& text);

}  // namespace pintext

// How a typed PIN becomes the bytes the key gets: the UTF-8 of the text in Unicode
// normalisation form C, the form browsers send, so that a PIN typed here and one typed in a
// browser (or composed with a dead key instead of a precomposed letter) are the same PIN.
#pragma once

#include <QByteArray>

#include <string>

namespace pintext {

// The shortest PIN in Unicode code points, and the longest in UTF-8 bytes, a key accepts.
inline constexpr int kMinCodePoints = 4;
inline constexpr int kMaxBytes = 63;

// The PIN bytes of a text given as UTF-8.
QByteArray encode(const std::string& text);

// What a text amounts to as a PIN: code points and bytes of its normalised form.
struct Size {
  int codePoints = 0;
  int bytes = 0;
  bool tooShort() const { return codePoints < kMinCodePoints; }
  bool tooLong() const { return bytes > kMaxBytes; }
};
Size sizeOf(const std::string& text);

}  // namespace pintext

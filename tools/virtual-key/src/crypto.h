// The PIN protocol one building blocks on the key's side (Crypto++).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace virtualkey::crypto {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> sha256(const std::uint8_t* data, std::size_t length);
std::array<std::uint8_t, 32> hmacSha256(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* data,
                                        std::size_t length);
// AES-256-CBC with a zero IV and no padding; length must be a multiple of 16.
Bytes aes256CbcEncrypt(const std::array<std::uint8_t, 32>& key, const Bytes& input);
Bytes aes256CbcDecrypt(const std::array<std::uint8_t, 32>& key, const Bytes& input);
bool constantTimeEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t length);
Bytes randomBytes(std::size_t count);

// The key-agreement key pair on P-256.
class KeyAgreement {
 public:
  KeyAgreement();
  void regenerate();
  const std::array<std::uint8_t, 32>& x() const { return x_; }
  const std::array<std::uint8_t, 32>& y() const { return y_; }
  // SHA-256 of the x-coordinate of the shared point, or nothing when the peer's point is not
  // a valid point of the curve.
  std::optional<std::array<std::uint8_t, 32>> sharedSecret(const Bytes& peerX, const Bytes& peerY) const;

 private:
  Bytes privateKey_;
  std::array<std::uint8_t, 32> x_{};
  std::array<std::uint8_t, 32> y_{};
};

}  // namespace virtualkey::crypto

// The building blocks of PIN protocols one and two on the key's side (Crypto++).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace virtualkey::crypto {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> sha256(const std::uint8_t* data, std::size_t length);
std::array<std::uint8_t, 32> hmacSha256(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* data,
                                        std::size_t length);
// AES-256-CBC with a zero IV and no padding; length must be a multiple of 16.
Bytes aes256CbcEncrypt(const std::array<std::uint8_t, 32>& key, const Bytes& input);
Bytes aes256CbcDecrypt(const std::array<std::uint8_t, 32>& key, const Bytes& input);
// The same with the given 16-byte IV.
Bytes aes256CbcEncrypt(const std::array<std::uint8_t, 32>& key, const std::uint8_t* iv, const Bytes& input);
Bytes aes256CbcDecrypt(const std::array<std::uint8_t, 32>& key, const std::uint8_t* iv, const Bytes& input);
// HKDF with SHA-256, 32 bytes of output.
std::array<std::uint8_t, 32> hkdfSha256(const Bytes& secret, const Bytes& salt, const std::string& info);
bool constantTimeEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t length);
Bytes randomBytes(std::size_t count);

// The key-agreement key pair on P-256.
class KeyAgreement {
 public:
  KeyAgreement();
  void regenerate();
  const std::array<std::uint8_t, 32>& x() const { return x_; }
  const std::array<std::uint8_t, 32>& y() const { return y_; }
  // The x-coordinate of the shared point, or nothing when the peer's point is not a valid
  // point of the curve.
  std::optional<Bytes> sharedPoint(const Bytes& peerX, const Bytes& peerY) const;

 private:
  Bytes privateKey_;
  std::array<std::uint8_t, 32> x_{};
  std::array<std::uint8_t, 32> y_{};
};

// The public point of a new P-256 key pair, as a passkey's credential public key. The private
// half is dropped: this key makes no signatures with its passkeys.
struct P256Point {
  std::array<std::uint8_t, 32> x{};
  std::array<std::uint8_t, 32> y{};
};
P256Point newP256PublicKey();

// The keys a PIN protocol derives from the shared point. Protocol one: both are SHA-256 of
// it. Protocol two: HKDF-SHA-256 with 32 zero bytes of salt, info "CTAP2 HMAC key" and
// "CTAP2 AES key".
struct PinSecret {
  int protocol = 1;
  std::array<std::uint8_t, 32> hmacKey{};
  std::array<std::uint8_t, 32> aesKey{};
};
PinSecret derivePinSecret(int protocol, const Bytes& sharedPoint);

// Protocol one: AES-256-CBC with a zero IV. Protocol two: a random IV, sent in front.
Bytes pinEncrypt(const PinSecret& secret, const Bytes& plaintext);
// Nothing when the input is no whole number of blocks (or, in protocol two, has no IV).
std::optional<Bytes> pinDecrypt(const PinSecret& secret, const Bytes& ciphertext);
// Whether param is the protocol's HMAC-SHA-256 of message under key: the first 16 bytes in
// protocol one, all 32 in protocol two.
bool pinVerify(int protocol, const std::uint8_t* key, std::size_t keyLength, const Bytes& message, const Bytes& param);

}  // namespace virtualkey::crypto

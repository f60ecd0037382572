// The two PIN/UV auth protocols of authenticatorClientPIN, as one value type chosen by its
// number: the key agreement with the key's P-256 point, the encryption of PINs, PIN hashes and
// tokens under the shared secret, and the MAC (pinAuth / pinUvAuthParam) that proves the
// platform holds the secret or a token.
//
//                    protocol one                    protocol two
//   shared secret    SHA-256(Z.x), 32 bytes          HKDF-SHA-256(Z.x, "CTAP2 HMAC key")
//                                                    || HKDF-SHA-256(Z.x, "CTAP2 AES key"),
//                                                    64 bytes, salt 32 zero bytes each
//   encryption       AES-256-CBC, zero IV            AES-256-CBC under the AES half (bytes
//                                                    32..63), a random IV sent before the
//                                                    ciphertext
//   MAC              HMAC-SHA-256 under the whole    HMAC-SHA-256 under the key's first 32
//                    key, first 16 bytes             bytes, all 32 bytes
//   token            16 or 32 bytes                  32 bytes
//
// The MAC takes the key a request is authorised with, as given: the shared secret (setPin,
// changePin) or the pinUvAuthToken (everything after getPinToken). Under protocol two the first
// 32 bytes of the 64-byte secret are its HMAC half, and a 32-byte token is used whole, so
// "the first 32 bytes" covers both, as python-fido2's PinProtocolV2.authenticate does (key[:32]).
//
// No PIN bytes, secrets or tokens are logged; those this class hands back are in SecByteBlocks,
// which wipe themselves.
//
// Every operation returns 0, or -1 when its input cannot be used (wrong sizes, a point off the
// curve); none throws.
#pragma once

#include <cryptopp/secblock.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cn_cbor.h"

class PinProtocol {
 public:
  using Bytes = std::span<const std::uint8_t>;

  static constexpr std::int64_t kVersionOne = 1;
  static constexpr std::int64_t kVersionTwo = 2;

  static constexpr std::size_t kCoordinateSize = 32;
  static constexpr std::size_t kPrivateKeySize = 32;
  static constexpr std::size_t kBlockSize = 16;  // of AES, and the IV of protocol two
  static constexpr std::size_t kHalfSecretSize = 32;

  // The COSE key both protocols send as the platform's keyAgreement: EC2, P-256, and the
  // algorithm ECDH-ES+HKDF-256 (-25) whichever protocol is in use: python-fido2 0.9.1 sends
  // -25 with protocol one as well as two. The value names the family, not the derivation
  // actually used. The supported model has always been sent -7 (ES256) there with protocol
  // one, and still is: the caller names the algorithm.
  static constexpr std::int64_t kCoseKeyType = 1;
  static constexpr std::int64_t kCoseAlgorithm = 3;
  static constexpr std::int64_t kCoseCurve = -1;
  static constexpr std::int64_t kCoseX = -2;
  static constexpr std::int64_t kCoseY = -3;
  static constexpr std::int64_t kCoseKeyTypeEc2 = 2;
  static constexpr std::int64_t kCoseAlgorithmEcdhEsHkdf256 = -25;
  static constexpr std::int64_t kCoseAlgorithmEs256 = -7;
  static constexpr std::int64_t kCoseCurveP256 = 1;

  // The PIN hash getPinToken and changePin send (encrypted): the first 16 bytes of the PIN's
  // SHA-256, the same under both protocols.
  static constexpr std::size_t kPinHashSize = 16;

  // The platform's side of one key agreement: its public point, for the request, and the secret.
  struct KeyAgreement {
    std::array<std::uint8_t, kCoordinateSize> x{};
    std::array<std::uint8_t, kCoordinateSize> y{};
    CryptoPP::SecByteBlock sharedSecret;
  };

  // Protocol one or two; no protocol for any other number.
  static std::optional<PinProtocol> forVersion(std::int64_t version);

  std::int64_t version() const { return version_; }
  // 32 for protocol one, 64 for two.
  std::size_t sharedSecretSize() const;
  // 16 for protocol one, 32 for two.
  std::size_t pinAuthSize() const;

  // A fresh platform key pair and the secret it shares with the key's point (x, y, 32 bytes
  // each, as the key's COSE key carries them); -1 when the point is not on P-256.
  int encapsulate(Bytes keyX, Bytes keyY, KeyAgreement& agreement) const;
  // The same with a given platform private key (32 bytes, big-endian, 1 to n-1): for tests and
  // for replaying a recorded exchange.
  int encapsulate(Bytes keyX, Bytes keyY, Bytes platformPrivateKey, KeyAgreement& agreement) const;

  // Plaintext is a whole number of blocks. Protocol two draws a random IV.
  int encrypt(Bytes sharedSecret, Bytes plaintext, std::vector<std::uint8_t>& ciphertext) const;
  // The same with a given IV (16 bytes) under protocol two; protocol one has no IV to choose
  // and refuses one.
  int encrypt(Bytes sharedSecret, Bytes iv, Bytes plaintext, std::vector<std::uint8_t>& ciphertext) const;
  // -1 for a ciphertext that is not whole blocks, or (protocol two) has no IV.
  int decrypt(Bytes sharedSecret, Bytes ciphertext, CryptoPP::SecByteBlock& plaintext) const;
  // The pinUvAuthToken from a getPinToken answer: decrypt, then -1 unless the token is 32 bytes
  // (or 16 under protocol one).
  int decryptToken(Bytes sharedSecret, Bytes tokenEnc, CryptoPP::SecByteBlock& token) const;

  // The MAC over message under key: the shared secret or a token (see the top of this file).
  // Protocol one takes a 32-byte secret or a 16- or 32-byte token; two a 64-byte secret or a
  // 32-byte token.
  int authenticate(Bytes key, Bytes message, std::vector<std::uint8_t>& pinAuth) const;

  // The PIN hash of exactly the PIN's bytes (kPinHashSize bytes).
  static int pinHash(Bytes pin, CryptoPP::SecByteBlock& hash);

  // The platform's keyAgreement map {1: 2, 3: algorithm, -1: 1, -2: x, -3: y} (x and y 32
  // bytes each); null (logged) when no map can be made.
  static CnCborPtr coseKey(Bytes x, Bytes y, std::int64_t algorithm = kCoseAlgorithmEcdhEsHkdf256);
  static CnCborPtr coseKey(const KeyAgreement& agreement, std::int64_t algorithm = kCoseAlgorithmEcdhEsHkdf256);

 private:
  explicit PinProtocol(std::int64_t version) : version_(version) {}

  bool isTwo() const { return version_ == kVersionTwo; }
  // The AES key within the shared secret; empty when the secret has the wrong size.
  Bytes aesKey(Bytes sharedSecret) const;

  std::int64_t version_;
};

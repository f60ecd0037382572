#include "crypto.h"

#include <cryptopp/aes.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <mutex>
#include <stdexcept>

namespace virtualkey::crypto {

namespace {

using Domain = CryptoPP::ECDH<CryptoPP::ECP>::Domain;

CryptoPP::AutoSeededRandomPool& randomPool();

Domain& p256() {
  // One agreement right away: Crypto++ builds some shared objects lazily on first use, which
  // races with other Crypto++ users of the process (a client under test, say) unless it happens
  // here, under the thread-safe initialisation of this static.
  static Domain domain = [] {
    Domain d(CryptoPP::ASN1::secp256r1());
    CryptoPP::SecByteBlock priv(d.PrivateKeyLength()), pub(d.PublicKeyLength()), z(d.AgreedValueLength());
    d.GenerateKeyPair(randomPool(), priv, pub);
    if (!d.Agree(z, priv, pub)) throw std::logic_error("P-256 self-agreement failed");
    return d;
  }();
  return domain;
}

// Crypto++'s pool and the shared curve domain are not thread-safe; the key uses them rarely.
std::mutex& randomLock() {
  static std::mutex lock;
  return lock;
}

CryptoPP::AutoSeededRandomPool& randomPool() {
  static CryptoPP::AutoSeededRandomPool pool;
  return pool;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(const std::uint8_t* data, std::size_t length) {
  std::array<std::uint8_t, 32> digest{};
  CryptoPP::SHA256().CalculateDigest(digest.data(), data, length);
  return digest;
}

std::array<std::uint8_t, 32> hmacSha256(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* data,
                                        std::size_t length) {
  std::array<std::uint8_t, 32> mac{};
  CryptoPP::HMAC<CryptoPP::SHA256> hmac(key, keyLength);
  hmac.CalculateDigest(mac.data(), data, length);
  return mac;
}

Bytes aes256CbcEncrypt(const std::array<std::uint8_t, 32>& key, const Bytes& input) {
  if (input.size() % 16 != 0) throw std::invalid_argument("AES-CBC input is not whole blocks");
  const std::uint8_t iv[16] = {};
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key.data(), key.size(), iv);
  Bytes output(input.size());
  if (!input.empty()) cipher.ProcessData(output.data(), input.data(), input.size());
  return output;
}

Bytes aes256CbcDecrypt(const std::array<std::uint8_t, 32>& key, const Bytes& input) {
  if (input.size() % 16 != 0) throw std::invalid_argument("AES-CBC input is not whole blocks");
  const std::uint8_t iv[16] = {};
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(key.data(), key.size(), iv);
  Bytes output(input.size());
  if (!input.empty()) cipher.ProcessData(output.data(), input.data(), input.size());
  return output;
}

bool constantTimeEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < length; ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  std::lock_guard lock(randomLock());
  randomPool().GenerateBlock(out.data(), out.size());
  return out;
}

KeyAgreement::KeyAgreement() { regenerate(); }

void KeyAgreement::regenerate() {
  std::lock_guard lock(randomLock());
  Domain& domain = p256();
  CryptoPP::SecByteBlock priv(domain.PrivateKeyLength());
  CryptoPP::SecByteBlock pub(domain.PublicKeyLength());
  domain.GenerateKeyPair(randomPool(), priv, pub);
  // The public key is the uncompressed point 0x04 || x || y.
  privateKey_.assign(priv.begin(), priv.end());
  std::copy(pub.begin() + 1, pub.begin() + 33, x_.begin());
  std::copy(pub.begin() + 33, pub.begin() + 65, y_.begin());
}

std::optional<std::array<std::uint8_t, 32>> KeyAgreement::sharedSecret(const Bytes& peerX, const Bytes& peerY) const {
  if (peerX.size() != 32 || peerY.size() != 32) return std::nullopt;
  std::lock_guard lock(randomLock());
  Domain& domain = p256();
  CryptoPP::SecByteBlock peer(65);
  peer[0] = 0x04;
  std::copy(peerX.begin(), peerX.end(), peer.begin() + 1);
  std::copy(peerY.begin(), peerY.end(), peer.begin() + 33);
  CryptoPP::SecByteBlock z(domain.AgreedValueLength());
  bool agreed = false;
  try {
    agreed = domain.Agree(z, privateKey_.data(), peer, true);
  } catch (const CryptoPP::Exception&) {
    agreed = false;
  }
  if (!agreed) return std::nullopt;
  return sha256(z.data(), z.size());
}

}  // namespace virtualkey::crypto

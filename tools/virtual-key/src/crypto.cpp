/*
 * Wraps Crypto++ for hashing, AES-CBC, key derivation, random bytes and P-256 key agreement, and
 * builds the PIN protocol operations on top. A shared point from KeyAgreement goes through
 * derivePinSecret, whose keys then serve pinEncrypt and pinDecrypt, while pinVerify checks a MAC
 * under a key its caller passes. The random pool and the curve domain are shared by the whole
 * process, and each function that uses them from outside first takes the one lock.
 */
#include "crypto.h"

#include <cryptopp/aes.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/hkdf.h>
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

// Declared ahead because p256 draws from the pool during its own initialisation.
CryptoPP::AutoSeededRandomPool& randomPool();

// Callers hold randomLock, since even the first call uses the random pool.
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
  // Not recursive: a function holding it must not call randomBytes or another function here that
  // takes it.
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
  // No padding is added, so a partial block is a caller's mistake and throws. An empty input
  // passes and gives an empty output.
  if (input.size() % 16 != 0) throw std::invalid_argument("AES-CBC input is not whole blocks");
  const std::uint8_t iv[16] = {};
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key.data(), key.size(), iv);
  Bytes output(input.size());
  if (!input.empty()) cipher.ProcessData(output.data(), input.data(), input.size());
  return output;
}

Bytes aes256CbcDecrypt(const std::array<std::uint8_t, 32>& key, const Bytes& input) {
  // This throws, whereas pinDecrypt checks the length itself and returns nothing for input from
  // the other side.
  if (input.size() % 16 != 0) throw std::invalid_argument("AES-CBC input is not whole blocks");
  const std::uint8_t iv[16] = {};
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(key.data(), key.size(), iv);
  Bytes output(input.size());
  if (!input.empty()) cipher.ProcessData(output.data(), input.data(), input.size());
  return output;
}

// Exactly 16 bytes are read from iv. The result holds the ciphertext alone; pinEncrypt adds the
// IV.
Bytes aes256CbcEncrypt(const std::array<std::uint8_t, 32>& key, const std::uint8_t* iv, const Bytes& input) {
  if (input.size() % 16 != 0) throw std::invalid_argument("AES-CBC input is not whole blocks");
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key.data(), key.size(), iv);
  Bytes output(input.size());
  if (!input.empty()) cipher.ProcessData(output.data(), input.data(), input.size());
  return output;
}

Bytes aes256CbcDecrypt(const std::array<std::uint8_t, 32>& key, const std::uint8_t* iv, const Bytes& input) {
  if (input.size() % 16 != 0) throw std::invalid_argument("AES-CBC input is not whole blocks");
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(key.data(), key.size(), iv);
  Bytes output(input.size());
  if (!input.empty()) cipher.ProcessData(output.data(), input.data(), input.size());
  return output;
}

std::array<std::uint8_t, 32> hkdfSha256(const Bytes& secret, const Bytes& salt, const std::string& info) {
  std::array<std::uint8_t, 32> out{};
  CryptoPP::HKDF<CryptoPP::SHA256> hkdf;
  // The length of info is its character count without a terminating zero: "CTAP2 HMAC key"
  // contributes 14 bytes. Another length would derive another key.
  hkdf.DeriveKey(out.data(), out.size(), secret.data(), secret.size(), salt.data(), salt.size(),
                 reinterpret_cast<const CryptoPP::byte*>(info.data()), info.size());
  return out;
}

// Collects the differences of all bytes instead of stopping at the first, so the running time does
// not tell how many leading bytes matched. Both buffers must hold length bytes; a length of 0
// counts as equal.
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

// Generates at once, so that x, y and the private key belong together from the start.
KeyAgreement::KeyAgreement() { regenerate(); }

// Replaces the private key and both coordinates under the lock. A peer still using the old public
// point will no longer reach the same shared point.
void KeyAgreement::regenerate() {
  std::lock_guard lock(randomLock());
  Domain& domain = p256();
  CryptoPP::SecByteBlock priv(domain.PrivateKeyLength());
  CryptoPP::SecByteBlock pub(domain.PublicKeyLength());
  domain.GenerateKeyPair(randomPool(), priv, pub);
  // The public key is the uncompressed point 0x04 || x || y.
  privateKey_.assign(priv.begin(), priv.end());
  // Byte 0 is the 0x04 marker, so x fills bytes 1 to 32 and y bytes 33 to 64.
  std::copy(pub.begin() + 1, pub.begin() + 33, x_.begin());
  std::copy(pub.begin() + 33, pub.begin() + 65, y_.begin());
}

P256Point newP256PublicKey() {
  std::lock_guard lock(randomLock());
  Domain& domain = p256();
  // The private half lives only in this SecByteBlock, which wipes its memory when the function
  // returns.
  CryptoPP::SecByteBlock priv(domain.PrivateKeyLength());
  CryptoPP::SecByteBlock pub(domain.PublicKeyLength());
  domain.GenerateKeyPair(randomPool(), priv, pub);
  P256Point point;
  std::copy(pub.begin() + 1, pub.begin() + 33, point.x.begin());
  std::copy(pub.begin() + 33, pub.begin() + 65, point.y.begin());
  return point;
}

std::optional<Bytes> KeyAgreement::sharedPoint(const Bytes& peerX, const Bytes& peerY) const {
  if (peerX.size() != 32 || peerY.size() != 32) return std::nullopt;
  std::lock_guard lock(randomLock());
  Domain& domain = p256();
  // Rebuilds the 65-byte uncompressed form that Agree expects; the size check above guarantees
  // that both halves fill it exactly.
  CryptoPP::SecByteBlock peer(65);
  peer[0] = 0x04;
  std::copy(peerX.begin(), peerX.end(), peer.begin() + 1);
  std::copy(peerY.begin(), peerY.end(), peer.begin() + 33);
  CryptoPP::SecByteBlock z(domain.AgreedValueLength());
  bool agreed = false;
  try {
    // The last argument makes Crypto++ validate the peer's point. Without that check, a point off
    // the curve could reveal parts of the private key.
    agreed = domain.Agree(z, privateKey_.data(), peer, true);
  } catch (const CryptoPP::Exception&) {
    // An exception is treated like a refused agreement, so callers have one failure to handle.
    agreed = false;
  }
  if (!agreed) return std::nullopt;
  return Bytes(z.begin(), z.end());
}

// Any protocol number other than 2 is treated as protocol one, here as in the functions below.
PinSecret derivePinSecret(int protocol, const Bytes& sharedPoint) {
  PinSecret secret;
  secret.protocol = protocol;
  if (protocol == 2) {
    const Bytes salt(32, 0);
    // The differing info strings give two unrelated keys from the same shared point.
    secret.hmacKey = hkdfSha256(sharedPoint, salt, "CTAP2 HMAC key");
    secret.aesKey = hkdfSha256(sharedPoint, salt, "CTAP2 AES key");
  } else {
    secret.hmacKey = secret.aesKey = sha256(sharedPoint.data(), sharedPoint.size());
  }
  return secret;
}

Bytes pinEncrypt(const PinSecret& secret, const Bytes& plaintext) {
  if (secret.protocol != 2) return aes256CbcEncrypt(secret.aesKey, plaintext);
  // Starts as the IV and becomes the message: the IV is read from it for encryption before the
  // body is appended. A plaintext of 32 bytes gives 48.
  Bytes out = randomBytes(16);
  const Bytes body = aes256CbcEncrypt(secret.aesKey, out.data(), plaintext);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::optional<Bytes> pinDecrypt(const PinSecret& secret, const Bytes& ciphertext) {
  if (ciphertext.size() % 16 != 0) return std::nullopt;
  if (secret.protocol != 2) return aes256CbcDecrypt(secret.aesKey, ciphertext);
  // An empty input passes the block test above but has no IV to read. Sixteen bytes are an IV
  // alone and decrypt to an empty result.
  if (ciphertext.size() < 16) return std::nullopt;
  return aes256CbcDecrypt(secret.aesKey, ciphertext.data(), Bytes(ciphertext.begin() + 16, ciphertext.end()));
}

bool pinVerify(int protocol, const std::uint8_t* key, std::size_t keyLength, const Bytes& message, const Bytes& param) {
  const std::size_t length = protocol == 2 ? 32 : 16;
  // Checked before comparing, as constantTimeEqual reads length bytes from param.
  if (param.size() != length) return false;
  const auto mac = hmacSha256(key, keyLength, message.data(), message.size());
  return constantTimeEqual(mac.data(), param.data(), length);
}

}  // namespace virtualkey::crypto

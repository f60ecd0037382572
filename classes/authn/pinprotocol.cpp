/*
 * Carries out both protocols' cryptography with Crypto++, choosing between them by isTwo(). An
 * encapsulate call yields the platform's public point and the shared secret; coseKey puts the
 * point into a map for the request, and the caller passes the secret back in to encrypt, decrypt,
 * decryptToken or authenticate. A token from decryptToken can then be the key of authenticate. The
 * object holds nothing but its version number, so secrets and tokens travel through the arguments.
 * Crypto++ exceptions from the random pool, the key agreement, the cipher and the MAC are turned
 * into -1.
 */
#include "pinprotocol.h"

#include <cryptopp/aes.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/hkdf.h>
#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cstring>

#include "authnlog.h"
#include "requestmap.h"

static constexpr char kLogModule[] = "classes/authn/pinprotocol";

namespace {

using Bytes = PinProtocol::Bytes;
using Domain = CryptoPP::ECDH<CryptoPP::ECP>::Domain;

constexpr std::size_t kProtocolOneSecretSize = 32;
constexpr std::size_t kProtocolTwoSecretSize = 64;
constexpr std::size_t kProtocolOnePinAuthSize = 16;
constexpr std::size_t kProtocolTwoPinAuthSize = 32;
constexpr std::size_t kTokenSize = 32;
constexpr std::size_t kShortTokenSize = 16;  // protocol one only
constexpr std::uint8_t kUncompressedPoint = 0x04;
constexpr unsigned kRandomSeedSize = 32;

// The HKDF inputs of protocol two's two halves.
constexpr std::uint8_t kHkdfSalt[32] = {};
// The labels enter HKDF letter for letter: one changed character gives a different secret, and the
// two sides no longer agree.
constexpr char kHkdfInfoHmac[] = "CTAP2 HMAC key";
constexpr char kHkdfInfoAes[] = "CTAP2 AES key";

const std::uint8_t kZeroIv[PinProtocol::kBlockSize] = {};

// Zero counts as whole, so empty input passes; decrypt refuses it separately where an IV is due.
bool wholeBlocks(std::size_t length) { return length % PinProtocol::kBlockSize == 0; }

// HKDF-SHA-256 of the ECDH x-coordinate with the given info string, 32 bytes into output.
void hkdfHalf(const CryptoPP::SecByteBlock& z, const char* info, std::uint8_t* output) {
  CryptoPP::HKDF<CryptoPP::SHA256> hkdf;
  // strlen keeps the terminating zero of info out of the derivation. Output must have room for 32
  // bytes.
  hkdf.DeriveKey(output, PinProtocol::kHalfSecretSize, z.data(), z.size(), kHkdfSalt, sizeof kHkdfSalt,
                 reinterpret_cast<const std::uint8_t*>(info), std::strlen(info));
}

// A private key is an integer from 1 to the group order less one. Crypto++ takes any other
// without a word, and a zero key (whose public point is the point at infinity) crashes it.
bool validPrivateKey(const Domain& domain, Bytes privateKey) {
  // The size is settled first because the ECDH calls later take the key as a bare pointer, without
  // a length.
  if (privateKey.size() != PinProtocol::kPrivateKeySize) return false;
  const CryptoPP::Integer k(privateKey.data(), privateKey.size());
  // The bytes are read as an unsigned big-endian number, so IsPositive() only has zero left to
  // rule out.
  return k.IsPositive() && k < domain.GetGroupParameters().GetSubgroupOrder();
}

// AES-256-CBC without padding; input is whole blocks (checked by the callers).
void cbc(Bytes aesKey, const std::uint8_t* iv, Bytes input, std::uint8_t* output, bool encrypting) {
  // Empty input succeeds with nothing written; output is not touched and may then point at no
  // storage.
  if (input.empty()) return;
  if (encrypting) {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption(aesKey.data(), aesKey.size(), iv);
    encryption.ProcessData(output, input.data(), input.size());
  } else {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption(aesKey.data(), aesKey.size(), iv);
    decryption.ProcessData(output, input.data(), input.size());
  }
}

}  // namespace

std::optional<PinProtocol> PinProtocol::forVersion(std::int64_t version) {
  // The constructor is private, so this check is what lets the rest of the class take "not two" to
  // mean protocol one.
  if (version != kVersionOne && version != kVersionTwo) return std::nullopt;
  return PinProtocol(version);
}

std::size_t PinProtocol::sharedSecretSize() const { return isTwo() ? kProtocolTwoSecretSize : kProtocolOneSecretSize; }

std::size_t PinProtocol::pinAuthSize() const { return isTwo() ? kProtocolTwoPinAuthSize : kProtocolOnePinAuthSize; }

int PinProtocol::encapsulate(Bytes keyX, Bytes keyY, KeyAgreement& agreement) const {
  Domain domain(CryptoPP::ASN1::secp256r1());
  CryptoPP::SecByteBlock privateKey(domain.PrivateKeyLength());
  try {
    // Seeding from the system's random source can throw, so the pool is made inside the try.
    CryptoPP::AutoSeededRandomPool randomPool(false, kRandomSeedSize);
    domain.GeneratePrivateKey(randomPool, privateKey);
  } catch (const CryptoPP::Exception&) {
    return -1;
  }
  return encapsulate(keyX, keyY, Bytes(privateKey.data(), privateKey.size()), agreement);
}

// ECDH on P-256 with the key's point checked to lie on the curve; the agreed value is Z.x.
int PinProtocol::encapsulate(Bytes keyX, Bytes keyY, Bytes platformPrivateKey, KeyAgreement& agreement) const {
  // Emptied before any check, so a failed call cannot leave an earlier secret in agreement. The
  // coordinates are written only once the agreement has succeeded.
  agreement.sharedSecret.New(0);
  Domain domain(CryptoPP::ASN1::secp256r1());
  if (keyX.size() != kCoordinateSize || keyY.size() != kCoordinateSize ||
      !validPrivateKey(domain, platformPrivateKey)) {
    return -1;
  }
  std::uint8_t keyPoint[1 + 2 * kCoordinateSize];
  keyPoint[0] = kUncompressedPoint;
  std::copy(keyX.begin(), keyX.end(), keyPoint + 1);
  std::copy(keyY.begin(), keyY.end(), keyPoint + 1 + kCoordinateSize);

  std::uint8_t platformPoint[1 + 2 * kCoordinateSize];
  CryptoPP::SecByteBlock z(domain.AgreedValueLength());
  try {
    CryptoPP::AutoSeededRandomPool randomPool(false, kRandomSeedSize);
    // GeneratePublicKey is given no buffer size, so the length is compared first: 1 prefix byte
    // and two 32-byte coordinates, 65 in all.
    if (domain.PublicKeyLength() != sizeof platformPoint) return -1;
    domain.GeneratePublicKey(randomPool, platformPrivateKey.data(), platformPoint);
    // The last argument makes Crypto++ validate the key's point; a point off the curve makes Agree
    // return false.
    if (!domain.Agree(z, platformPrivateKey.data(), keyPoint, true)) return -1;
  } catch (const CryptoPP::Exception&) {
    return -1;
  }
  std::copy_n(platformPoint + 1, kCoordinateSize, agreement.x.begin());
  std::copy_n(platformPoint + 1 + kCoordinateSize, kCoordinateSize, agreement.y.begin());

  // Built aside and swapped in when complete. Under protocol two the HMAC half fills bytes 0 to 31
  // and the AES half bytes 32 to 63.
  CryptoPP::SecByteBlock secret(sharedSecretSize());
  if (isTwo()) {
    hkdfHalf(z, kHkdfInfoHmac, secret.data());
    hkdfHalf(z, kHkdfInfoAes, secret.data() + kHalfSecretSize);
  } else {
    CryptoPP::SHA256().CalculateDigest(secret.data(), z.data(), z.size());
  }
  agreement.sharedSecret.swap(secret);
  return 0;
}

// Protocol one encrypts under the whole secret, two under its second half.
Bytes PinProtocol::aesKey(Bytes sharedSecret) const {
  // The result is a view into sharedSecret, not a copy, so the secret must outlive its use. A
  // usable key has 32 bytes, which leaves empty free to mean failure.
  if (sharedSecret.size() != sharedSecretSize()) return {};
  return isTwo() ? sharedSecret.subspan(kHalfSecretSize) : sharedSecret;
}

int PinProtocol::encrypt(Bytes sharedSecret, Bytes plaintext, std::vector<std::uint8_t>& ciphertext) const {
  // Protocol one passes an empty IV, the only size the other overload accepts from it.
  if (!isTwo()) return encrypt(sharedSecret, {}, plaintext, ciphertext);
  std::uint8_t iv[kBlockSize];
  try {
    CryptoPP::AutoSeededRandomPool randomPool(false, kRandomSeedSize);
    randomPool.GenerateBlock(iv, sizeof iv);
  } catch (const CryptoPP::Exception&) {
    return -1;
  }
  return encrypt(sharedSecret, Bytes(iv, sizeof iv), plaintext, ciphertext);
}

// Protocol two's ciphertext is the IV followed by the blocks.
int PinProtocol::encrypt(Bytes sharedSecret, Bytes iv, Bytes plaintext, std::vector<std::uint8_t>& ciphertext) const {
  // Cleared before the inputs are read, so neither iv nor plaintext may be a view of ciphertext.
  ciphertext.clear();
  const Bytes key = aesKey(sharedSecret);
  if (key.empty() || !wholeBlocks(plaintext.size())) return -1;
  if (iv.size() != (isTwo() ? kBlockSize : 0)) return -1;
  ciphertext.assign(iv.begin(), iv.end());
  // A 64-byte plaintext gives 80 bytes under protocol two, the IV in 0 to 15 and the blocks from
  // 16 on; under protocol one it gives 64.
  ciphertext.resize(iv.size() + plaintext.size());
  try {
    cbc(key, isTwo() ? iv.data() : kZeroIv, plaintext, ciphertext.data() + iv.size(), true);
  } catch (const CryptoPP::Exception&) {
    ciphertext.clear();
    return -1;
  }
  return 0;
}

int PinProtocol::decrypt(Bytes sharedSecret, Bytes ciphertext, CryptoPP::SecByteBlock& plaintext) const {
  plaintext.New(0);
  const Bytes key = aesKey(sharedSecret);
  if (key.empty() || !wholeBlocks(ciphertext.size())) return -1;
  const std::uint8_t* iv = kZeroIv;
  if (isTwo()) {
    // Whole blocks are already certain, so only an empty ciphertext stops here. Without the test,
    // subspan would reach past its end.
    if (ciphertext.size() < kBlockSize) return -1;
    iv = ciphertext.data();
    ciphertext = ciphertext.subspan(kBlockSize);
  }
  // Sized after the IV is cut off: 48 bytes received under protocol two give 32 of plaintext.
  CryptoPP::SecByteBlock output(ciphertext.size());
  try {
    cbc(key, iv, ciphertext, output.data(), false);
  } catch (const CryptoPP::Exception&) {
    return -1;
  }
  plaintext.swap(output);
  return 0;
}

int PinProtocol::decryptToken(Bytes sharedSecret, Bytes tokenEnc, CryptoPP::SecByteBlock& token) const {
  CryptoPP::SecByteBlock decrypted;
  if (decrypt(sharedSecret, tokenEnc, decrypted) < 0) {
    token.New(0);
    return -1;
  }
  // Under protocol two, 48 encrypted bytes leave a 32-byte token and pass, while 32 leave 16 and
  // are refused. On either failure token ends up empty.
  if (decrypted.size() != kTokenSize && (isTwo() || decrypted.size() != kShortTokenSize)) {
    token.New(0);
    return -1;
  }
  token.swap(decrypted);
  return 0;
}

int PinProtocol::authenticate(Bytes key, Bytes message, std::vector<std::uint8_t>& pinAuth) const {
  pinAuth.clear();
  // The sizes of the secret and of the tokens this protocol has.
  const bool secret = key.size() == sharedSecretSize();
  // Under protocol one a 32-byte key fits both a secret and a token; the MAC is computed the same
  // way for each, so they need not be told apart.
  const bool token = key.size() == kTokenSize || (!isTwo() && key.size() == kShortTokenSize);
  if (!secret && !token) return -1;
  // first() needs at least 32 bytes, which holds because only 64 and 32 get past the check under
  // protocol two.
  if (isTwo()) key = key.first(kHalfSecretSize);
  std::uint8_t mac[CryptoPP::SHA256::DIGESTSIZE];
  try {
    CryptoPP::HMAC<CryptoPP::SHA256> hmac(key.data(), key.size());
    hmac.CalculateDigest(mac, message.data(), message.size());
  } catch (const CryptoPP::Exception&) {
    return -1;
  }
  // The HMAC has 32 bytes; protocol one keeps the first 16 and protocol two all of them.
  pinAuth.assign(mac, mac + pinAuthSize());
  return 0;
}

int PinProtocol::pinHash(Bytes pin, CryptoPP::SecByteBlock& hash) {
  std::uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
  CryptoPP::SHA256().CalculateDigest(digest, pin.data(), pin.size());
  hash.Assign(digest, kPinHashSize);
  // digest is a plain array that would otherwise leave the full PIN hash on the stack.
  CryptoPP::SecureWipeArray(digest, sizeof digest);
  return 0;
}

// Entries in the order 1, 3, -1, -2, -3, the canonical order of their encodings.
CnCborPtr PinProtocol::coseKey(Bytes x, Bytes y, std::int64_t algorithm) {
  if (x.size() != kCoordinateSize || y.size() != kCoordinateSize) {
    AUTHN_FAIL("the point's coordinates are not %d bytes each", static_cast<int>(kCoordinateSize));
    return nullptr;
  }
  CnCborPtr map = requestmap::createMap(AUTHN_CALLER);
  if (map == nullptr) return nullptr;
  // The order of the calls is the order of the entries. The keys encode as the bytes 01, 03, 20,
  // 21 and 22 in hexadecimal, which ascend. The first failure ends the chain, and the partial map
  // is not returned.
  if (!requestmap::putInt(map.get(), kCoseKeyType, kCoseKeyTypeEc2, AUTHN_CALLER) ||
      !requestmap::putInt(map.get(), kCoseAlgorithm, algorithm, AUTHN_CALLER) ||
      !requestmap::putInt(map.get(), kCoseCurve, kCoseCurveP256, AUTHN_CALLER) ||
      !requestmap::putBytes(map.get(), kCoseX, x.data(), x.size(), AUTHN_CALLER) ||
      !requestmap::putBytes(map.get(), kCoseY, y.data(), y.size(), AUTHN_CALLER)) {
    return nullptr;
  }
  return map;
}

// Only the public point is read; the shared secret stays out of the map.
CnCborPtr PinProtocol::coseKey(const KeyAgreement& agreement, std::int64_t algorithm) {
  return coseKey(agreement.x, agreement.y, algorithm);
}

#include "authnclientpin.h"

#include <cryptopp/aes.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <cstring>

#include "authnlog.h"
#include "requestmap.h"

using requestmap::putBytes;
using requestmap::putInt;
using requestmap::putItem;

static constexpr char kLogModule[] = "classes/authn/authnclientpin";

namespace {

constexpr std::uint8_t kCommandClientPin = 0x06;

constexpr std::uint8_t kSubCommandGetRetries = 0x01;
constexpr std::uint8_t kSubCommandGetKeyAgreement = 0x02;
constexpr std::uint8_t kSubCommandSetPin = 0x03;
constexpr std::uint8_t kSubCommandChangePin = 0x04;
constexpr std::uint8_t kSubCommandGetPinToken = 0x05;
constexpr std::uint8_t kSubCommandGetUvRetries = 0x07;
constexpr std::uint8_t kSubCommandGetPinUvAuthTokenUsingPin = 0x09;

// Request map keys.
constexpr std::int64_t kKeyPinProtocol = 0x01;
constexpr std::int64_t kKeySubCommand = 0x02;
constexpr std::int64_t kKeyKeyAgreement = 0x03;
constexpr std::int64_t kKeyPinAuth = 0x04;
constexpr std::int64_t kKeyNewPinEnc = 0x05;
constexpr std::int64_t kKeyPinHashEnc = 0x06;
constexpr std::int64_t kKeyPermissions = 0x09;

// Response map keys.
constexpr std::int32_t kAnswerKeyAgreement = 0x01;
constexpr std::int32_t kAnswerPinToken = 0x02;
constexpr std::int32_t kAnswerRetries = 0x03;
constexpr std::int32_t kAnswerUvRetries = 0x05;

// COSE key entries.
constexpr std::int64_t kCoseKeyType = 1;
constexpr std::int64_t kCoseAlgorithm = 3;
constexpr std::int64_t kCoseCurve = -1;
constexpr std::int64_t kCoseX = -2;
constexpr std::int64_t kCoseY = -3;
constexpr std::int64_t kCoseKeyTypeEc2 = 2;
constexpr std::int64_t kCoseAlgorithmEcdhEs = -7;
constexpr std::int64_t kCoseCurveP256 = 1;

constexpr std::uint8_t kUncompressedPoint = 0x04;

constexpr std::uint8_t kStatusSuccess = 0x00;
constexpr std::uint8_t kStatusPinInvalid = 0x31;
constexpr std::uint8_t kStatusPinBlocked = 0x32;
constexpr std::uint8_t kStatusPinAuthInvalid = 0x33;
constexpr std::uint8_t kStatusPinAuthBlocked = 0x34;

constexpr std::size_t kAesBlockSize = 16;
constexpr unsigned kRandomSeedSize = 32;

// 0 for a success status; -1 for a failed exchange or, logged, an error status.
int requireSuccess(int status) {
  if (status < 0) return -1;
  if (status != kStatusSuccess) {
    AUTHN_FAIL("0x%02X", status);
    return -1;
  }
  return 0;
}

// The answer's status to a request that carries the current PIN: 0, -4 wrong PIN, -2 PIN
// blocked, -3 blocked until the key is power-cycled, -1 any other failure.
int checkPinStatus(int status) {
  if (status < 0) return -1;
  switch (status) {
    case kStatusSuccess: return 0;
    case kStatusPinInvalid: AUTHN_FAIL("PIN Invalid."); return -4;
    case kStatusPinBlocked: AUTHN_FAIL("PIN Blocked."); return -2;
    case kStatusPinAuthBlocked:
      AUTHN_FAIL("PIN authentication, pinAuth, blocked. Requires power recycle to reset.");
      return -3;
    default: AUTHN_FAIL("0x%02X", status); return -1;
  }
}

// A byte string of exactly length bytes at key, else null with a failure line.
const cn_cbor* byteStringOfLength(const cn_cbor* map, std::int32_t key, std::size_t length) {
  const cn_cbor* value = cn_cbor_mapget_int(map, key);
  if (value == nullptr) {
    AUTHN_FAIL("cn_cbor_mapget_int() returns NULL");
    return nullptr;
  }
  if (value->type != CN_CBOR_BYTES || value->length != static_cast<std::int32_t>(length)) {
    AUTHN_FAIL("key %d isn't a byte string of %d bytes, type %d, length %d", key, static_cast<int>(length), value->type,
               value->length);
    return nullptr;
  }
  return value;
}

// The first 16 bytes of SHA-256 over exactly the PIN's bytes.
void hashPin(const std::uint8_t* pin, int pinLength, CryptoPP::SecByteBlock& pinHash) {
  CryptoPP::SHA256 sha256;
  pinHash.CleanNew(CryptoPP::SHA256::DIGESTSIZE);
  sha256.CalculateDigest(pinHash.data(), pin, static_cast<std::size_t>(pinLength));
}

bool validPin(const std::uint8_t* pin, int pinLength, int maxLength) {
  if (pinLength < 0 || pinLength > maxLength) return false;
  return pin != nullptr || pinLength == 0;
}

}  // namespace

AuthNClientPin::AuthNClientPin(const CTAPCommand& device) : CTAPCommand(device) {
  if (profile().pinProtocolFromKey) {
    protocol_ = PinProtocol::forVersion(facts().pinProtocol);
    if (!protocol_) protocol_ = PinProtocol::forVersion(PinProtocol::kVersionOne);
  }
}

std::int64_t AuthNClientPin::pinProtocolVersion() const {
  return protocol_ ? protocol_->version() : kPinProtocolOne;
}

int AuthNClientPin::pinStatus(int status) const {
  if (status == kStatusPinAuthInvalid && profile().reportsTokenRefusal) {
    AUTHN_FAIL("pinUvAuthParam or token refused (0x33)");
    return kTokenRefused;
  }
  return checkPinStatus(status);
}

int AuthNClientPin::readCounter(std::uint8_t subCommand, std::int32_t key) {
  std::vector<std::uint8_t> answer;
  if (requireSuccess(runSubCommand({subCommand}, answer)) < 0) return -1;
  const CnCborPtr body = decodeAnswer(answer.data() + 1, answer.size() - 1, AUTHN_CALLER);
  if (body == nullptr) return -1;
  const cn_cbor* counter = cn_cbor_mapget_int(body.get(), key);
  if (counter == nullptr || counter->type != CN_CBOR_UINT || counter->v.uint > INT32_MAX) {
    AUTHN_FAIL("key %d isn't a counter", key);
    return -1;
  }
  return static_cast<int>(counter->v.uint);
}

int AuthNClientPin::GetUVRetries() { return readCounter(kSubCommandGetUvRetries, kAnswerUvRetries); }

AuthNClientPin::AuthNClientPin(const AuthNClientPin& other) = default;

AuthNClientPin& AuthNClientPin::operator=(const AuthNClientPin& other) = default;

// The SecByteBlock members wipe the key material as they are destroyed.
AuthNClientPin::~AuthNClientPin() = default;

int AuthNClientPin::GetRetries() {
  std::vector<std::uint8_t> answer;
  if (requireSuccess(runSubCommand({kSubCommandGetRetries}, answer)) < 0) return -1;
  const CnCborPtr body = decodeAnswer(answer.data() + 1, answer.size() - 1, AUTHN_CALLER);
  if (body == nullptr) return -1;
  const cn_cbor* retries = cn_cbor_mapget_int(body.get(), kAnswerRetries);
  if (retries == nullptr) {
    AUTHN_FAIL("cn_cbor_mapget_int() returns NULL");
    return -1;
  }
  if (retries->type != CN_CBOR_UINT || retries->v.uint > INT32_MAX) {
    AUTHN_FAIL("retries isn't a counter, type %d", retries->type);
    return -1;
  }
  return static_cast<int>(retries->v.uint);
}

int AuthNClientPin::GetKeyAgreement() {
  std::vector<std::uint8_t> answer;
  if (requireSuccess(runSubCommand({kSubCommandGetKeyAgreement}, answer)) < 0) return -1;
  std::uint8_t authenticatorPoint[kPointSize];
  if (parseCBORKeyAgreement(answer, authenticatorPoint) < 0) return -1;
  if (!protocol_) return MakeSharedSecret(authenticatorPoint) < 0 ? -1 : 0;
  platformPublicKey_.New(0);
  sharedSecret_.New(0);
  PinProtocol::KeyAgreement agreement;
  if (protocol_->encapsulate({authenticatorPoint + 1, kCoordinateSize},
                             {authenticatorPoint + 1 + kCoordinateSize, kCoordinateSize}, agreement) < 0) {
    AUTHN_FAIL("the key's point is not on the curve");
    return -1;
  }
  platformPublicKey_.CleanNew(kPlatformPublicKeyBufferSize);
  platformPublicKey_[0] = kUncompressedPoint;
  std::memcpy(platformPublicKey_.data() + 1, agreement.x.data(), kCoordinateSize);
  std::memcpy(platformPublicKey_.data() + 1 + kCoordinateSize, agreement.y.data(), kCoordinateSize);
  sharedSecret_ = agreement.sharedSecret;
  return 0;
}

int AuthNClientPin::parseCBORKeyAgreement(const std::vector<std::uint8_t>& answer, std::uint8_t* point) const {
  const CnCborPtr body = decodeAnswer(answer.data() + 1, answer.size() - 1, AUTHN_CALLER);
  if (body == nullptr) return -1;
  const cn_cbor* coseKey = cn_cbor_mapget_int(body.get(), kAnswerKeyAgreement);
  if (coseKey == nullptr) {
    AUTHN_FAIL("cn_cbor_mapget_int() returns NULL");
    return -1;
  }
  if (coseKey->type != CN_CBOR_MAP) {
    AUTHN_FAIL("keyAgreement isn't a map, type %d", coseKey->type);
    return -1;
  }
  const cn_cbor* x = byteStringOfLength(coseKey, static_cast<std::int32_t>(kCoseX), kCoordinateSize);
  if (x == nullptr) return -1;
  const cn_cbor* y = byteStringOfLength(coseKey, static_cast<std::int32_t>(kCoseY), kCoordinateSize);
  if (y == nullptr) return -1;
  point[0] = kUncompressedPoint;
  std::memcpy(point + 1, x->v.bytes, kCoordinateSize);
  std::memcpy(point + 1 + kCoordinateSize, y->v.bytes, kCoordinateSize);
  return 0;
}

int AuthNClientPin::MakeSharedSecret(const std::uint8_t* authenticatorPoint) {
  CryptoPP::AutoSeededRandomPool randomPool(false, kRandomSeedSize);
  CryptoPP::ECDH<CryptoPP::ECP>::Domain domain(CryptoPP::ASN1::secp256r1());

  platformPublicKey_.New(0);
  sharedSecret_.New(0);

  platformPublicKey_.CleanNew(kPlatformPublicKeyBufferSize);
  CryptoPP::SecByteBlock privateKey(domain.PrivateKeyLength());
  CryptoPP::SecByteBlock agreedValue(domain.AgreedValueLength());
  try {
    domain.GenerateKeyPair(randomPool, privateKey, platformPublicKey_.data());
    if (!domain.Agree(agreedValue, privateKey, authenticatorPoint, true)) return -1;
  } catch (const CryptoPP::Exception&) {
    return -1;
  }
  sharedSecret_.CleanNew(kSharedSecretSize);
  CryptoPP::SHA256().CalculateDigest(sharedSecret_.data(), agreedValue.data(), agreedValue.size());
  return 0;
}

int AuthNClientPin::SetPIN(const std::uint8_t* newPin, int newPinLength) {
  if (!hasSharedSecret() || !validPin(newPin, newPinLength, kMaxPinLength)) return -1;
  if (protocol_) return keyProtocolSetPin(newPin, newPinLength);
  std::uint8_t newPinEnc[kPaddedPinSize];
  makeNewPinEnc(newPin, newPinLength, newPinEnc);
  std::uint8_t pinAuth[kPinAuthSize];
  if (MakePinAuth(sharedSecret_.data(), newPinEnc, sizeof newPinEnc, pinAuth) < 0) {
    AUTHN_FAIL("createPinAuth Fail");
    return -1;
  }
  ClientPinRequest fields{kSubCommandSetPin, true};
  fields.pinAuth = pinAuth;
  fields.newPinEnc = newPinEnc;
  std::vector<std::uint8_t> answer;
  return requireSuccess(runSubCommand(fields, answer));
}

int AuthNClientPin::ChangePIN(const std::uint8_t* currentPin, int currentPinLength, const std::uint8_t* newPin,
                              int newPinLength) {
  if (!hasSharedSecret() || !validPin(currentPin, currentPinLength, kMaxPinLength) ||
      !validPin(newPin, newPinLength, kMaxPinLength)) {
    return -1;
  }
  if (protocol_) return keyProtocolChangePin(currentPin, currentPinLength, newPin, newPinLength);
  // newPinEnc followed by pinHashEnc: the message pinAuth covers.
  std::uint8_t encrypted[kPaddedPinSize + kPinHashEncSize];
  std::uint8_t* newPinEnc = encrypted;
  std::uint8_t* pinHashEnc = encrypted + kPaddedPinSize;
  makeNewPinEnc(newPin, newPinLength, newPinEnc);
  makePinHashEnc(currentPin, currentPinLength, pinHashEnc);
  std::uint8_t pinAuth[kPinAuthSize];
  if (MakePinAuth(sharedSecret_.data(), encrypted, sizeof encrypted, pinAuth) < 0) {
    AUTHN_FAIL("createPinAuth Fail");
    return -1;
  }
  ClientPinRequest fields{kSubCommandChangePin, true};
  fields.pinAuth = pinAuth;
  fields.newPinEnc = newPinEnc;
  fields.pinHashEnc = pinHashEnc;
  std::vector<std::uint8_t> answer;
  return checkPinStatus(runSubCommand(fields, answer));
}

int AuthNClientPin::GetPINToken(const std::uint8_t* pin, int pinLength) {
  if (!hasSharedSecret() || !validPin(pin, pinLength, INT32_MAX)) return -1;
  if (protocol_) return keyProtocolToken(kSubCommandGetPinToken, pin, pinLength, -1);
  std::uint8_t pinHashEnc[kPinHashEncSize];
  makePinHashEnc(pin, pinLength, pinHashEnc);
  ClientPinRequest fields{kSubCommandGetPinToken, true};
  fields.pinHashEnc = pinHashEnc;
  std::vector<std::uint8_t> answer;
  const int checked = checkPinStatus(runSubCommand(fields, answer));
  if (checked < 0) return checked;
  CryptoPP::SecByteBlock newPinToken;
  if (parseCBORPinToken(answer, newPinToken) < 0) return -1;
  pinToken_.swap(newPinToken);
  return 0;
}

int AuthNClientPin::GetPinUvAuthTokenUsingPin(const std::uint8_t* pin, int pinLength, std::uint8_t permissions) {
  if (!protocol_) {
    AUTHN_FAIL("this key takes no tokens with permissions");
    return -1;
  }
  if (!hasSharedSecret() || !validPin(pin, pinLength, INT32_MAX)) return -1;
  return keyProtocolToken(kSubCommandGetPinUvAuthTokenUsingPin, pin, pinLength, permissions);
}

int AuthNClientPin::GetFingerprintToken(const std::uint8_t* pin, int pinLength) {
  if (protocol_ && facts().permissionTokens) {
    return GetPinUvAuthTokenUsingPin(pin, pinLength, kPermissionBioEnrollment);
  }
  return GetPINToken(pin, pinLength);
}

int AuthNClientPin::keyProtocolPinHashEnc(const std::uint8_t* pin, int pinLength,
                                          std::vector<std::uint8_t>& pinHashEnc) const {
  CryptoPP::SecByteBlock pinHash;
  hashPin(pin, pinLength, pinHash);
  return protocol_->encrypt({sharedSecret_.data(), sharedSecret_.size()}, {pinHash.data(), kPinHashEncSize},
                            pinHashEnc);
}

int AuthNClientPin::keyProtocolNewPinEnc(const std::uint8_t* newPin, int newPinLength,
                                         std::vector<std::uint8_t>& newPinEnc) const {
  CryptoPP::SecByteBlock paddedPin;
  paddedPin.CleanNew(kPaddedPinSize);
  if (newPinLength > 0) std::memcpy(paddedPin.data(), newPin, static_cast<std::size_t>(newPinLength));
  return protocol_->encrypt({sharedSecret_.data(), sharedSecret_.size()}, {paddedPin.data(), kPaddedPinSize},
                            newPinEnc);
}

int AuthNClientPin::keyProtocolSetPin(const std::uint8_t* newPin, int newPinLength) {
  std::vector<std::uint8_t> newPinEnc;
  std::vector<std::uint8_t> pinAuth;
  if (keyProtocolNewPinEnc(newPin, newPinLength, newPinEnc) < 0 ||
      protocol_->authenticate({sharedSecret_.data(), sharedSecret_.size()}, newPinEnc, pinAuth) < 0) {
    AUTHN_FAIL("createPinAuth Fail");
    return -1;
  }
  ClientPinRequest fields{kSubCommandSetPin, true};
  fields.pinAuth = pinAuth.data();
  fields.pinAuthLength = pinAuth.size();
  fields.newPinEnc = newPinEnc.data();
  fields.newPinEncLength = newPinEnc.size();
  std::vector<std::uint8_t> answer;
  const int status = runSubCommand(fields, answer);
  return status == kStatusPinAuthInvalid ? pinStatus(status) : requireSuccess(status);
}

int AuthNClientPin::keyProtocolChangePin(const std::uint8_t* currentPin, int currentPinLength,
                                         const std::uint8_t* newPin, int newPinLength) {
  std::vector<std::uint8_t> newPinEnc;
  std::vector<std::uint8_t> pinHashEnc;
  if (keyProtocolNewPinEnc(newPin, newPinLength, newPinEnc) < 0 ||
      keyProtocolPinHashEnc(currentPin, currentPinLength, pinHashEnc) < 0) {
    return -1;
  }
  // pinUvAuthParam covers newPinEnc followed by pinHashEnc.
  std::vector<std::uint8_t> covered(newPinEnc);
  covered.insert(covered.end(), pinHashEnc.begin(), pinHashEnc.end());
  std::vector<std::uint8_t> pinAuth;
  if (protocol_->authenticate({sharedSecret_.data(), sharedSecret_.size()}, covered, pinAuth) < 0) {
    AUTHN_FAIL("createPinAuth Fail");
    return -1;
  }
  ClientPinRequest fields{kSubCommandChangePin, true};
  fields.pinAuth = pinAuth.data();
  fields.pinAuthLength = pinAuth.size();
  fields.newPinEnc = newPinEnc.data();
  fields.newPinEncLength = newPinEnc.size();
  fields.pinHashEnc = pinHashEnc.data();
  fields.pinHashEncLength = pinHashEnc.size();
  std::vector<std::uint8_t> answer;
  return pinStatus(runSubCommand(fields, answer));
}

int AuthNClientPin::keyProtocolToken(std::uint8_t subCommand, const std::uint8_t* pin, int pinLength,
                                     int permissions) {
  std::vector<std::uint8_t> pinHashEnc;
  if (keyProtocolPinHashEnc(pin, pinLength, pinHashEnc) < 0) return -1;
  ClientPinRequest fields{subCommand, true};
  fields.pinHashEnc = pinHashEnc.data();
  fields.pinHashEncLength = pinHashEnc.size();
  fields.permissions = permissions;
  std::vector<std::uint8_t> answer;
  const int checked = pinStatus(runSubCommand(fields, answer));
  if (checked < 0) return checked;
  const CnCborPtr body = decodeAnswer(answer.data() + 1, answer.size() - 1, AUTHN_CALLER);
  if (body == nullptr) return -1;
  const cn_cbor* tokenEnc = cn_cbor_mapget_int(body.get(), kAnswerPinToken);
  if (tokenEnc == nullptr || tokenEnc->type != CN_CBOR_BYTES || tokenEnc->length < 0) {
    AUTHN_FAIL("the answer carries no encrypted token");
    return -1;
  }
  CryptoPP::SecByteBlock newPinToken;
  if (protocol_->decryptToken({sharedSecret_.data(), sharedSecret_.size()},
                              {tokenEnc->v.bytes, static_cast<std::size_t>(tokenEnc->length)}, newPinToken) < 0) {
    AUTHN_FAIL("the token has the wrong size, %d bytes encrypted", tokenEnc->length);
    return -1;
  }
  pinToken_.swap(newPinToken);
  return 0;
}

int AuthNClientPin::authenticateWithToken(const std::uint8_t* message, std::size_t length,
                                          std::vector<std::uint8_t>& param) const {
  if (pinToken_.empty()) return -1;
  if (!protocol_) {
    param.assign(kPinAuthSize, 0);
    return MakePinAuth(pinToken_.data(), message, length, param.data());
  }
  return protocol_->authenticate({pinToken_.data(), pinToken_.size()}, {message, length}, param);
}

int AuthNClientPin::parseCBORPinToken(const std::vector<std::uint8_t>& answer, CryptoPP::SecByteBlock& pinToken) const {
  const CnCborPtr body = decodeAnswer(answer.data() + 1, answer.size() - 1, AUTHN_CALLER);
  if (body == nullptr) return -1;
  const cn_cbor* encryptedToken = byteStringOfLength(body.get(), kAnswerPinToken, kPinTokenSize);
  if (encryptedToken == nullptr) return -1;
  pinToken.CleanNew(kPinTokenSize);
  return DecryptAES256CBC(sharedSecret_.data(), encryptedToken->v.bytes, kPinTokenSize, pinToken.data());
}

int AuthNClientPin::makeNewPinEnc(const std::uint8_t* newPin, int newPinLength, std::uint8_t* newPinEnc) const {
  CryptoPP::SecByteBlock paddedPin;
  paddedPin.CleanNew(kPaddedPinSize);
  if (newPinLength > 0) std::memcpy(paddedPin.data(), newPin, static_cast<std::size_t>(newPinLength));
  return EncryptAES256CBC(sharedSecret_.data(), paddedPin.data(), kPaddedPinSize, newPinEnc);
}

int AuthNClientPin::makePinHashEnc(const std::uint8_t* pin, int pinLength, std::uint8_t* pinHashEnc) const {
  CryptoPP::SecByteBlock pinHash;
  hashPin(pin, pinLength, pinHash);
  return EncryptAES256CBC(sharedSecret_.data(), pinHash.data(), kPinHashEncSize, pinHashEnc);
}

// The client PIN requests run on the channel of the key's entry and show no status line.
int AuthNClientPin::runSubCommand(const ClientPinRequest& fields, std::vector<std::uint8_t>& answer) {
  return runCommand(
      AUTHN_CALLER, kCommandClientPin,
      [this, &fields](std::uint8_t* request) { return createCBORClientPin(fields, request); },
      {.newChannel = NewChannel::kNever,
       .statusLine = StatusLine::kNone,
       .emptyAnswerLine = EmptyAnswerLine::kNoBuffer},
      answer);
}

// {0x01: protocol, 0x02: subCommand, then whichever of 0x03 to 0x06 and 0x09 the operation needs}, keys ascending.
int AuthNClientPin::createCBORClientPin(const ClientPinRequest& fields, std::uint8_t* request) const {
  const CnCborPtr map = requestmap::createMap(AUTHN_CALLER);
  if (map == nullptr) return -1;
  if (!putInt(map.get(), kKeyPinProtocol, pinProtocolVersion(), AUTHN_CALLER) ||
      !putInt(map.get(), kKeySubCommand, fields.subCommand, AUTHN_CALLER)) {
    return -1;
  }
  if (fields.withPlatformKey && putPlatformKey(map.get()) < 0) return -1;
  if (fields.pinAuth != nullptr && !putBytes(map.get(), kKeyPinAuth, fields.pinAuth, fields.pinAuthLength, AUTHN_CALLER)) {
    return -1;
  }
  if (fields.newPinEnc != nullptr &&
      !putBytes(map.get(), kKeyNewPinEnc, fields.newPinEnc, fields.newPinEncLength, AUTHN_CALLER)) {
    return -1;
  }
  if (fields.pinHashEnc != nullptr &&
      !putBytes(map.get(), kKeyPinHashEnc, fields.pinHashEnc, fields.pinHashEncLength, AUTHN_CALLER)) {
    return -1;
  }
  if (fields.permissions >= 0 && !putInt(map.get(), kKeyPermissions, fields.permissions, AUTHN_CALLER)) return -1;
  return requestmap::encode(map.get(), request, AUTHN_CALLER);
}

// The platform's COSE key, entries in the order 1, 3, -1, -2, -3.
int AuthNClientPin::putPlatformKey(cn_cbor* request) const {
  if (platformPublicKey_.empty()) return -1;
  CnCborPtr coseKey(cn_cbor_map_create());
  if (coseKey == nullptr) {
    AUTHN_FAIL("cn_cbor_map_create() returns NULL");
    return -1;
  }
  const std::uint8_t* x = platformPublicKey_.data() + 1;
  const std::uint8_t* y = x + kCoordinateSize;
  if (!putInt(coseKey.get(), kCoseKeyType, kCoseKeyTypeEc2, AUTHN_CALLER) ||
      !putInt(coseKey.get(), kCoseAlgorithm,
              protocol_ ? PinProtocol::kCoseAlgorithmEcdhEsHkdf256 : kCoseAlgorithmEcdhEs, AUTHN_CALLER) ||
      !putInt(coseKey.get(), kCoseCurve, kCoseCurveP256, AUTHN_CALLER) ||
      !putBytes(coseKey.get(), kCoseX, x, kCoordinateSize, AUTHN_CALLER) ||
      !putBytes(coseKey.get(), kCoseY, y, kCoordinateSize, AUTHN_CALLER)) {
    return -1;
  }
  return putItem(request, kKeyKeyAgreement, std::move(coseKey), AUTHN_CALLER) ? 0 : -1;
}

int AuthNClientPin::MakePinAuth(const std::uint8_t* key, const std::uint8_t* message, std::size_t messageLength,
                                std::uint8_t* pinAuth) {
  try {
    CryptoPP::HMAC<CryptoPP::SHA256> hmac(key, kSharedSecretSize);
    CryptoPP::SecByteBlock mac(CryptoPP::HMAC<CryptoPP::SHA256>::DIGESTSIZE);
    hmac.CalculateDigest(mac.data(), message, messageLength);
    std::memcpy(pinAuth, mac.data(), kPinAuthSize);
  } catch (const CryptoPP::Exception& error) {
    authn::logRaw(stdout, "%s\n", error.what());
    std::memset(pinAuth, 0, kPinAuthSize);
    return -1;
  }
  return 0;
}

int AuthNClientPin::EncryptAES256CBC(const std::uint8_t* key, const std::uint8_t* input, std::size_t length,
                                     std::uint8_t* output) {
  const std::uint8_t zeroIv[kAesBlockSize] = {};
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption(key, kSharedSecretSize, zeroIv);
  encryption.ProcessData(output, input, length);
  return 0;
}

int AuthNClientPin::DecryptAES256CBC(const std::uint8_t* key, const std::uint8_t* input, std::size_t length,
                                     std::uint8_t* output) {
  const std::uint8_t zeroIv[kAesBlockSize] = {};
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption(key, kSharedSecretSize, zeroIv);
  decryption.ProcessData(output, input, length);
  return 0;
}

/*
 * Speaks the clientPIN command of CTAP: it reads the retry counters, agrees on a secret with the
 * key, sets or changes the PIN, fetches tokens and signs other commands with them. GetKeyAgreement
 * has to succeed first, because SetPIN, ChangePIN and the token requests encrypt under
 * sharedSecret_ and return -1 without it. Those requests are built as CBOR maps by
 * createCBORClientPin and sent by runSubCommand, whose status is then turned into 0 or a negative
 * code. A fetched token ends up in pinToken_, while runSignedCommand signs with whatever token its
 * caller passes.
 */
#include "authnclientpin.h"

#include <cstring>

#include "authnlog.h"
#include "requestmap.h"

using requestmap::putBytes;
using requestmap::putInt;
using requestmap::putItem;

static constexpr char kLogModule[] = "classes/authn/authnclientpin";

namespace {

using Bytes = PinProtocol::Bytes;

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

// Leads an uncompressed curve point and is followed by X and then Y, which is why the coordinates
// are read and written from offset 1.
constexpr std::uint8_t kUncompressedPoint = 0x04;

constexpr std::uint8_t kStatusSuccess = 0x00;
constexpr std::uint8_t kStatusPinInvalid = 0x31;
constexpr std::uint8_t kStatusPinBlocked = 0x32;
constexpr std::uint8_t kStatusPinAuthInvalid = 0x33;
constexpr std::uint8_t kStatusPinAuthBlocked = 0x34;
constexpr std::uint8_t kStatusPinNotSet = 0x35;
constexpr std::uint8_t kStatusPinPolicyViolation = 0x37;
constexpr std::uint8_t kStatusUnauthorizedPermission = 0x40;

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
// blocked, -3 blocked until the key is power-cycled, -8 refused by the key's PIN policy (a new
// PIN it does not take, or a right PIN the key wants changed first), -1 any other failure.
int checkPinStatus(int status) {
  if (status < 0) return -1;
  switch (status) {
    case kStatusSuccess: return 0;
    case kStatusPinInvalid: AUTHN_FAIL("PIN Invalid."); return -4;
    case kStatusPinBlocked: AUTHN_FAIL("PIN Blocked."); return -2;
    case kStatusPinAuthBlocked:
      AUTHN_FAIL("PIN authentication, pinAuth, blocked. Requires power recycle to reset.");
      return -3;
    case kStatusPinPolicyViolation: AUTHN_FAIL("PIN policy violation (0x37)"); return AuthNClientPin::kPinPolicyViolation;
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
  // The length must match exactly because callers copy or decrypt a fixed number of bytes; a
  // shorter string would be read past its end.
  if (value->type != CN_CBOR_BYTES || value->length != static_cast<std::int32_t>(length)) {
    AUTHN_FAIL("key %d isn't a byte string of %d bytes, type %d, length %d", key, static_cast<int>(length), value->type,
               value->length);
    return nullptr;
  }
  return value;
}

// Lengths count bytes. A null pointer passes only with length 0, so (null, 0) is valid and (null,
// 4) is not. For a new PIN, maxLength is also what bounds the copy in makeNewPinEnc.
bool validPin(const std::uint8_t* pin, int pinLength, int maxLength) {
  if (pinLength < 0 || pinLength > maxLength) return false;
  return pin != nullptr || pinLength == 0;
}

// A view into the block, not a copy, so the block has to outlive it.
Bytes bytesOf(const CryptoPP::SecByteBlock& block) { return {block.data(), block.size()}; }

// The protocol of the static entry points, which take protocol one's 32-byte keys.
const PinProtocol& protocolOne() {
  // Built on first use and then shared. The optional is dereferenced without a check, so
  // forVersion has to know protocol one.
  static const PinProtocol protocol = *PinProtocol::forVersion(PinProtocol::kVersionOne);
  return protocol;
}

// The supported model speaks protocol one; a row that takes the protocol from the key speaks
// the one the key listed, or protocol one when it listed none this program speaks.
PinProtocol protocolOf(const CTAPCommand& device) {
  if (device.profile().pinProtocolFromKey) {
    if (const std::optional<PinProtocol> listed = PinProtocol::forVersion(device.facts().pinProtocol)) return *listed;
  }
  return protocolOne();
}

}  // namespace

// The protocol is chosen from the device's facts as they stand now; facts learned later do not
// change protocol_.
AuthNClientPin::AuthNClientPin(const CTAPCommand& device) : CTAPCommand(device), protocol_(protocolOf(device)) {}

AuthNClientPin::AuthNClientPin(const AuthNClientPin& other) = default;

AuthNClientPin& AuthNClientPin::operator=(const AuthNClientPin& other) = default;

// The SecByteBlock members wipe the key material as they are destroyed.
AuthNClientPin::~AuthNClientPin() = default;

int AuthNClientPin::pinStatus(int status) const {
  // On a profile without reportsTokenRefusal, 0x33 goes on to checkPinStatus, matches no case
  // there and becomes -1.
  if (status == kStatusPinAuthInvalid && profile().reportsTokenRefusal) {
    AUTHN_FAIL("pinUvAuthParam or token refused (0x33)");
    return kTokenRefused;
  }
  return checkPinStatus(status);
}

// ---- Counters

int AuthNClientPin::readCounter(std::uint8_t subCommand, std::int32_t key, const char* name) {
  std::vector<std::uint8_t> answer;
  if (requireSuccess(runSubCommand({subCommand}, answer)) < 0) return -1;
  // The first byte of an answer is its status, already checked above; the CBOR map starts at the
  // second.
  const CnCborPtr body = decodeAnswer(answer.data() + 1, answer.size() - 1, AUTHN_CALLER);
  if (body == nullptr) return -1;
  const cn_cbor* counter = cn_cbor_mapget_int(body.get(), key);
  if (counter == nullptr) {
    AUTHN_FAIL("cn_cbor_mapget_int() returns NULL");
    return -1;
  }
  // The bound keeps the value within the int returned: 8 comes back as 8, while 2147483648 is
  // refused. Negative results thus remain free to mean failure.
  if (counter->type != CN_CBOR_UINT || counter->v.uint > INT32_MAX) {
    AUTHN_FAIL("%s isn't a counter, type %d", name, counter->type);
    return -1;
  }
  return static_cast<int>(counter->v.uint);
}

int AuthNClientPin::GetRetries() { return readCounter(kSubCommandGetRetries, kAnswerRetries, "retries"); }

int AuthNClientPin::GetUVRetries() { return readCounter(kSubCommandGetUvRetries, kAnswerUvRetries, "uvRetries"); }

// ---- Key agreement

int AuthNClientPin::GetKeyAgreement() {
  std::vector<std::uint8_t> answer;
  if (requireSuccess(runSubCommand({kSubCommandGetKeyAgreement}, answer)) < 0) return -1;
  std::uint8_t authenticatorPoint[kPointSize];
  if (parseCBORKeyAgreement(answer, authenticatorPoint) < 0) return -1;
  // A failure before this call leaves an earlier shared secret in place. From here on the earlier
  // one is gone, whether or not a new one can be made.
  if (MakeSharedSecret(authenticatorPoint) < 0) {
    AUTHN_FAIL("the key's point is not on the curve");
    return -1;
  }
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
  const cn_cbor* x = byteStringOfLength(coseKey, static_cast<std::int32_t>(PinProtocol::kCoseX), kCoordinateSize);
  if (x == nullptr) return -1;
  const cn_cbor* y = byteStringOfLength(coseKey, static_cast<std::int32_t>(PinProtocol::kCoseY), kCoordinateSize);
  if (y == nullptr) return -1;
  // Written only once both coordinates have passed their checks, so on -1 the caller's buffer is
  // untouched. It needs room for kPointSize bytes: the prefix, X and Y.
  point[0] = kUncompressedPoint;
  std::memcpy(point + 1, x->v.bytes, kCoordinateSize);
  std::memcpy(point + 1 + kCoordinateSize, y->v.bytes, kCoordinateSize);
  return 0;
}

// The earlier secret and point are dropped first, so a point off the curve leaves none.
int AuthNClientPin::MakeSharedSecret(const std::uint8_t* authenticatorPoint) {
  platformPublicKey_.New(0);
  sharedSecret_.New(0);
  PinProtocol::KeyAgreement agreement;
  if (protocol_.encapsulate({authenticatorPoint + 1, kCoordinateSize},
                            {authenticatorPoint + 1 + kCoordinateSize, kCoordinateSize}, agreement) < 0) {
    return -1;
  }
  platformPublicKey_.CleanNew(kPlatformPublicKeyBufferSize);
  platformPublicKey_[0] = kUncompressedPoint;
  std::memcpy(platformPublicKey_.data() + 1, agreement.x.data(), kCoordinateSize);
  std::memcpy(platformPublicKey_.data() + 1 + kCoordinateSize, agreement.y.data(), kCoordinateSize);
  // sharedSecret_ was emptied above, so the swap moves the new secret in without making a second
  // copy of it. It comes last, when the matching public key is already complete.
  sharedSecret_.swap(agreement.sharedSecret);
  return 0;
}

// ---- The PIN operations

int AuthNClientPin::makeNewPinEnc(const std::uint8_t* newPin, int newPinLength,
                                  std::vector<std::uint8_t>& newPinEnc) const {
  // The PIN is padded with zeros to a fixed size, so the length of the ciphertext does not show
  // the length of the PIN: a 4-byte PIN fills the first 4 bytes and the rest stay zero. Nothing
  // here bounds the copy, so callers check the length with validPin first.
  CryptoPP::SecByteBlock paddedPin;
  paddedPin.CleanNew(kPaddedPinSize);
  if (newPinLength > 0) std::memcpy(paddedPin.data(), newPin, static_cast<std::size_t>(newPinLength));
  return protocol_.encrypt(bytesOf(sharedSecret_), bytesOf(paddedPin), newPinEnc);
}

int AuthNClientPin::makePinHashEnc(const std::uint8_t* pin, int pinLength,
                                   std::vector<std::uint8_t>& pinHashEnc) const {
  // The PIN itself is never put in this field, only its hash, encrypted under the shared secret.
  // The plain hash is held in a SecByteBlock, which wipes it on return.
  CryptoPP::SecByteBlock pinHash;
  if (PinProtocol::pinHash({pin, static_cast<std::size_t>(pinLength)}, pinHash) < 0) return -1;
  return protocol_.encrypt(bytesOf(sharedSecret_), bytesOf(pinHash), pinHashEnc);
}

int AuthNClientPin::authenticateWithSecret(Bytes message, std::vector<std::uint8_t>& pinAuth) const {
  // Setting and changing a PIN are authenticated with the shared secret, as no token is involved;
  // commands that need a token go through writeSignedRequest instead.
  if (protocol_.authenticate(bytesOf(sharedSecret_), message, pinAuth) < 0) {
    AUTHN_FAIL("createPinAuth Fail");
    return -1;
  }
  return 0;
}

int AuthNClientPin::SetPIN(const std::uint8_t* newPin, int newPinLength) {
  if (!hasSharedSecret() || !validPin(newPin, newPinLength, kMaxPinLength)) return -1;
  std::vector<std::uint8_t> newPinEnc;
  std::vector<std::uint8_t> pinAuth;
  // pinAuth is computed over the encrypted PIN, not the plain one, so the encryption has to come
  // first.
  if (makeNewPinEnc(newPin, newPinLength, newPinEnc) < 0 || authenticateWithSecret(newPinEnc, pinAuth) < 0) return -1;
  // The second value adds the platform's public key to the request. The key needs it to derive the
  // same shared secret, without which it could neither check pinAuth nor decrypt the PIN.
  ClientPinRequest fields{kSubCommandSetPin, true};
  fields.pinAuth = pinAuth;
  fields.newPinEnc = newPinEnc;
  std::vector<std::uint8_t> answer;
  const int status = runSubCommand(fields, answer);
  // A refused pinAuth is reported apart on the rows that report it; it is any other error
  // status otherwise.
  return status == kStatusPinAuthInvalid ? pinStatus(status) : requireSuccess(status);
}

int AuthNClientPin::ChangePIN(const std::uint8_t* currentPin, int currentPinLength, const std::uint8_t* newPin,
                              int newPinLength) {
  if (!hasSharedSecret() || !validPin(currentPin, currentPinLength, kMaxPinLength) ||
      !validPin(newPin, newPinLength, kMaxPinLength)) {
    return -1;
  }
  std::vector<std::uint8_t> newPinEnc;
  std::vector<std::uint8_t> pinHashEnc;
  if (makeNewPinEnc(newPin, newPinLength, newPinEnc) < 0 ||
      makePinHashEnc(currentPin, currentPinLength, pinHashEnc) < 0) {
    return -1;
  }
  // pinAuth covers newPinEnc followed by pinHashEnc.
  std::vector<std::uint8_t> covered(newPinEnc);
  // The key rebuilds the same sequence to check pinAuth, so the two parts must not change places.
  covered.insert(covered.end(), pinHashEnc.begin(), pinHashEnc.end());
  std::vector<std::uint8_t> pinAuth;
  if (authenticateWithSecret(covered, pinAuth) < 0) return -1;
  ClientPinRequest fields{kSubCommandChangePin, true};
  fields.pinAuth = pinAuth;
  fields.newPinEnc = newPinEnc;
  fields.pinHashEnc = pinHashEnc;
  std::vector<std::uint8_t> answer;
  // A wrong current PIN is answered with 0x31 and returned as -4. pinToken_ is left as it was,
  // whatever the result.
  return pinStatus(runSubCommand(fields, answer));
}

int AuthNClientPin::GetPINToken(const std::uint8_t* pin, int pinLength) {
  // The -1 leaves the permissions entry out of the request, since this subcommand takes none.
  return requestToken(kSubCommandGetPinToken, pin, pinLength, -1);
}

int AuthNClientPin::GetPinUvAuthTokenUsingPin(const std::uint8_t* pin, int pinLength, std::uint8_t permissions) {
  // Refused before anything is sent, so the key sees no PIN attempt for a request its profile
  // rules out.
  if (!profile().pinProtocolFromKey) {
    AUTHN_FAIL("this key takes no tokens with permissions");
    return -1;
  }
  return requestToken(kSubCommandGetPinUvAuthTokenUsingPin, pin, pinLength, permissions);
}

int AuthNClientPin::GetFingerprintToken(const std::uint8_t* pin, int pinLength) {
  // A key with permission tokens is asked for one limited to fingerprint enrolment; any other gets
  // the older request, which names no permissions.
  if (profile().pinProtocolFromKey && facts().permissionTokens) {
    return GetPinUvAuthTokenUsingPin(pin, pinLength, kPermissionBioEnrollment);
  }
  return GetPINToken(pin, pinLength);
}

int AuthNClientPin::requestToken(std::uint8_t subCommand, const std::uint8_t* pin, int pinLength, int permissions,
                                 StatusJudge judge) {
  // The limit is INT32_MAX rather than kMaxPinLength because the PIN is only hashed here, never
  // copied into a padded block. An overlong PIN is therefore left for the key to refuse.
  if (!hasSharedSecret() || !validPin(pin, pinLength, INT32_MAX)) return -1;
  std::vector<std::uint8_t> pinHashEnc;
  if (makePinHashEnc(pin, pinLength, pinHashEnc) < 0) return -1;
  ClientPinRequest fields{subCommand, true};
  fields.pinHashEnc = pinHashEnc;
  fields.permissions = permissions;
  std::vector<std::uint8_t> answer;
  // The judge decides how the status is read: passkeyTokenStatus, for instance, reports a missing
  // PIN and refused permissions apart from other failures.
  const int checked = (this->*judge)(runSubCommand(fields, answer));
  if (checked < 0) return checked;
  // The token is decrypted into a local and swapped in only when complete, so a failed request
  // keeps the earlier pinToken_. After the swap the local holds the old token and wipes it on
  // return.
  CryptoPP::SecByteBlock newPinToken;
  if (parseCBORPinToken(answer, newPinToken) < 0) return -1;
  pinToken_.swap(newPinToken);
  return 0;
}

// ---- Passkey tokens

bool AuthNClientPin::passkeysTakePermissionToken() const {
  // Needs a passkey permission in the capabilities, a profile that takes its protocol from the
  // key, and a key that reports permission tokens. When one is lacking, GetPasskeyToken falls back
  // to the plain token request.
  return keyCapabilities().passkeys->tokenPermission != 0 && profile().pinProtocolFromKey && facts().permissionTokens;
}

int AuthNClientPin::GetPasskeyToken(const std::uint8_t* pin, int pinLength) {
  const PasskeyProfile& passkeys = *keyCapabilities().passkeys;
  // A command of 0 marks a key without passkey management, and the call ends before the PIN is
  // used.
  if (passkeys.command == 0) {
    AUTHN_FAIL("this key has no passkey management");
    return -1;
  }
  if (passkeysTakePermissionToken()) {
    return requestToken(kSubCommandGetPinUvAuthTokenUsingPin, pin, pinLength, passkeys.tokenPermission,
                        &AuthNClientPin::passkeyTokenStatus);
  }
  return requestToken(kSubCommandGetPinToken, pin, pinLength, -1, &AuthNClientPin::passkeyTokenStatus);
}

bool AuthNClientPin::takesCombinedToken() const {
  // Both features must be present, because the combined request names permissions for both. The
  // capability checks come first, so passkeysTakePermissionToken runs only for a key with
  // passkeys.
  return keyCapabilities().hasFingerprints() && keyCapabilities().hasPasskeys() && passkeysTakePermissionToken();
}

int AuthNClientPin::GetFingerprintAndPasskeyToken(const std::uint8_t* pin, int pinLength) {
  if (!takesCombinedToken()) {
    AUTHN_FAIL("this key takes no token for fingerprints and passkeys together");
    return -1;
  }
  // The permissions are bits, so one token can carry both sets: 0x08 and 0x04, for example, would
  // be asked for as 0x0C.
  const int permissions = kPermissionBioEnrollment | keyCapabilities().passkeys->tokenPermission;
  return requestToken(kSubCommandGetPinUvAuthTokenUsingPin, pin, pinLength, permissions,
                      &AuthNClientPin::passkeyTokenStatus);
}

int AuthNClientPin::passkeyTokenStatus(int status) const {
  // These two statuses are picked out before pinStatus, which has no case for them and would
  // return a bare -1.
  if (status == kStatusPinNotSet) {
    AUTHN_FAIL("the key has no PIN (0x35)");
    return kNoPinSet;
  }
  if (status == kStatusUnauthorizedPermission) {
    AUTHN_FAIL("the key does not grant the permissions asked for (0x40)");
    return kPermissionNotGranted;
  }
  return pinStatus(status);
}

// The supported model's encrypted token is exactly kPinTokenSize bytes. Under the key's
// protocol its length depends on the protocol (protocol two puts an IV in front), and the
// decryption judges it.
int AuthNClientPin::parseCBORPinToken(const std::vector<std::uint8_t>& answer, CryptoPP::SecByteBlock& pinToken) const {
  const CnCborPtr body = decodeAnswer(answer.data() + 1, answer.size() - 1, AUTHN_CALLER);
  if (body == nullptr) return -1;
  const cn_cbor* tokenEnc = nullptr;
  if (!profile().pinProtocolFromKey) {
    tokenEnc = byteStringOfLength(body.get(), kAnswerPinToken, kPinTokenSize);
    if (tokenEnc == nullptr) return -1;
  } else {
    tokenEnc = cn_cbor_mapget_int(body.get(), kAnswerPinToken);
    // A negative length has to be refused here, as the cast to size_t below would turn it into a
    // huge size.
    if (tokenEnc == nullptr || tokenEnc->type != CN_CBOR_BYTES || tokenEnc->length < 0) {
      AUTHN_FAIL("the answer carries no encrypted token");
      return -1;
    }
  }
  if (protocol_.decryptToken(bytesOf(sharedSecret_), {tokenEnc->v.bytes, static_cast<std::size_t>(tokenEnc->length)},
                             pinToken) < 0) {
    AUTHN_FAIL("the token has the wrong size, %d bytes encrypted", tokenEnc->length);
    return -1;
  }
  return 0;
}

// ---- Requests signed with a token

int AuthNClientPin::authenticate(Bytes key, Bytes message, std::vector<std::uint8_t>& param) const {
  // An empty key means there is no token to sign with; it is refused rather than used to compute a
  // value the key could not accept.
  if (key.empty() || protocol_.authenticate(key, message, param) < 0) {
    AUTHN_FAIL("MakePinAuth() returns %d", -1);
    return -1;
  }
  return 0;
}

int AuthNClientPin::runSignedCommand(authn::Caller caller, SignedRequest request, Bytes token,
                                     const CommandCourse& course, std::vector<std::uint8_t>& answer) {
  // The writer refers to the local request, and token is a view, so the token's bytes must stay
  // alive until runCommand returns. writeSignedRequest moves the parameters out of the request, so
  // one request can be written only once.
  return runCommand(
      caller, request.command,
      [this, caller, &request, token](std::uint8_t* buffer) {
        return writeSignedRequest(caller, request, token, buffer);
      },
      course, answer);
}

// The parameters are signed as the request carries them: the encoding of the very node the map
// holds.
int AuthNClientPin::writeSignedRequest(authn::Caller caller, SignedRequest& request, Bytes token,
                                       std::uint8_t* buffer) const {
  const CnCborPtr map = requestmap::createMap(caller);
  if (map == nullptr) return -1;
  for (const auto& [key, value] : request.leadingEntries) {
    if (!putInt(map.get(), key, value, caller)) return -1;
  }
  if (!putInt(map.get(), request.layout.subCommandKey, request.subCommand, caller)) return -1;
  // The signed message is the prefix, the subcommand byte and then the encoded parameters, if
  // there are any. With prefix 01, subcommand 04 and no parameters it is 01 04.
  std::vector<std::uint8_t> message(request.signedPrefix);
  message.push_back(request.subCommand);
  if (request.params != nullptr) {
    // Taken before putItem receives the ownership; the map then keeps the node alive, so it can
    // still be encoded through this pointer.
    const cn_cbor* params = request.params.get();
    if (!putItem(map.get(), request.layout.paramsKey, std::move(request.params), caller)) return -1;
    // Sized for the largest message, but only the paramsLength bytes actually encoded are signed;
    // the unused rest would change the signature.
    std::vector<std::uint8_t> encodedParams(ctaphid::kMaxMessageSize);
    const int paramsLength = requestmap::encode(params, encodedParams.data(), caller);
    if (paramsLength < 0) return -1;
    message.insert(message.end(), encodedParams.begin(), encodedParams.begin() + paramsLength);
  }
  if (!putInt(map.get(), request.layout.protocolKey, pinProtocolVersion(), caller)) return -1;
  std::vector<std::uint8_t> param;
  if (token.empty() || protocol_.authenticate(token, message, param) < 0) {
    AUTHN_FAIL_AS(caller, "MakePinAuth() returns %d", -1);
    return -1;
  }
  if (!putBytes(map.get(), request.layout.authKey, param.data(), param.size(), caller)) return -1;
  return requestmap::encode(map.get(), buffer, caller);
}

// ---- Protocol one's primitives

int AuthNClientPin::MakePinAuth(const std::uint8_t* key, const std::uint8_t* message, std::size_t messageLength,
                                std::uint8_t* pinAuth) {
  std::vector<std::uint8_t> mac;
  if (protocolOne().authenticate({key, kSharedSecretSize}, {message, messageLength}, mac) < 0) {
    // On failure the output is cleared, so no earlier contents of the buffer can be taken for a
    // result.
    std::memset(pinAuth, 0, kPinAuthSize);
    return -1;
  }
  std::memcpy(pinAuth, mac.data(), kPinAuthSize);
  return 0;
}

int AuthNClientPin::EncryptAES256CBC(const std::uint8_t* key, const std::uint8_t* input, std::size_t length,
                                     std::uint8_t* output) {
  std::vector<std::uint8_t> ciphertext;
  if (protocolOne().encrypt({key, kSharedSecretSize}, {input, length}, ciphertext) < 0) return -1;
  // Protocol one adds neither padding nor an IV, so the output takes as many bytes as the input.
  // The length has to be a multiple of the 16-byte AES block.
  std::memcpy(output, ciphertext.data(), ciphertext.size());
  return 0;
}

int AuthNClientPin::DecryptAES256CBC(const std::uint8_t* key, const std::uint8_t* input, std::size_t length,
                                     std::uint8_t* output) {
  // The local plaintext is wiped on return, but the copy in output belongs to the caller, who has
  // to provide room for it.
  CryptoPP::SecByteBlock plaintext;
  if (protocolOne().decrypt({key, kSharedSecretSize}, {input, length}, plaintext) < 0) return -1;
  std::memcpy(output, plaintext.data(), plaintext.size());
  return 0;
}

// ---- The clientPIN request

// The client PIN requests run on the channel of the key's entry and show no status line.
int AuthNClientPin::runSubCommand(const ClientPinRequest& fields, std::vector<std::uint8_t>& answer) {
  // Returns the key's status byte, or a negative value when the exchange failed; requireSuccess
  // and the status judges rely on that difference.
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
  // The counter and key agreement requests leave this out, since they are sent before a platform
  // key need exist. For the others, a missing platform key ends the request here.
  if (fields.withPlatformKey && putPlatformKey(map.get()) < 0) return -1;
  // Listed by ascending key; an empty value means the operation does not use that field. A PIN
  // change thus carries keys 1 to 6, and a token request with permissions carries 1, 2, 3, 6 and
  // 9.
  const struct {
    std::int64_t key;
    Bytes value;
  } byteFields[] = {
      {kKeyPinAuth, fields.pinAuth}, {kKeyNewPinEnc, fields.newPinEnc}, {kKeyPinHashEnc, fields.pinHashEnc}};
  for (const auto& [key, value] : byteFields) {
    if (!value.empty() && !putBytes(map.get(), key, value.data(), value.size(), AUTHN_CALLER)) return -1;
  }
  // Only a negative value leaves the entry out; a permissions value of 0 would still be sent.
  if (fields.permissions >= 0 && !putInt(map.get(), kKeyPermissions, fields.permissions, AUTHN_CALLER)) return -1;
  return requestmap::encode(map.get(), request, AUTHN_CALLER);
}

// The platform's COSE key. The supported model has always been sent -7 (ES256) as its
// algorithm; keys that speak their own protocol get PinProtocol's.
int AuthNClientPin::putPlatformKey(cn_cbor* request) const {
  // Filled by MakeSharedSecret, so an empty buffer means that no key agreement has succeeded.
  if (platformPublicKey_.empty()) return -1;
  const Bytes x(platformPublicKey_.data() + 1, kCoordinateSize);
  const Bytes y(platformPublicKey_.data() + 1 + kCoordinateSize, kCoordinateSize);
  CnCborPtr coseKey = profile().pinProtocolFromKey ? PinProtocol::coseKey(x, y)
                                                   : PinProtocol::coseKey(x, y, PinProtocol::kCoseAlgorithmEs256);
  if (coseKey == nullptr) return -1;
  // The map takes over the COSE key, so it must not be used after this call.
  return putItem(request, kKeyKeyAgreement, std::move(coseKey), AUTHN_CALLER) ? 0 : -1;
}

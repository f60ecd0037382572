// authenticatorClientPIN (0x06): the PIN retry counter, the key agreement on P-256, setting and
// changing the PIN, and the PIN token that authorises fingerprint management; and the request
// of any command that a sub-command signed with that token makes (runSignedCommand). Every
// operation speaks through one PinProtocol: protocol one for the supported model, with the
// request it has always been sent; the key's protocol one or two (KeyFacts::pinProtocol) under
// a row that takes the protocol from the key (KeyProfile::pinProtocolFromKey), with tokens with
// permissions when the key offers them, and its UV retry counter.
//
// The shared secret and the PIN token live in buffers that are wiped when they are replaced and
// when the object is destroyed; padded PINs and PIN hashes are wiped when the operation ends.
// None of them is ever written to a log.
#pragma once

#include <cryptopp/secblock.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "cn_cbor.h"
#include "ctapcommand.h"
#include "pinprotocol.h"

class AuthNClientPin : public CTAPCommand {
 public:
  // The PIN protocol the supported model is spoken to with.
  static constexpr std::int64_t kPinProtocolOne = 1;
  static constexpr std::size_t kPlatformPublicKeyBufferSize = 256;
  static constexpr std::size_t kPointSize = 65;  // 0x04, X, Y
  static constexpr std::size_t kCoordinateSize = 32;
  static constexpr std::size_t kSharedSecretSize = 32;
  static constexpr std::size_t kPinTokenSize = 32;
  static constexpr std::size_t kPinAuthSize = 16;
  static constexpr std::size_t kMaxPinLength = 64;
  static constexpr std::size_t kPaddedPinSize = 64;
  static constexpr std::size_t kPinHashEncSize = 16;
  // Largest encrypted fields (protocol two puts a 16-byte IV in front).
  static constexpr std::size_t kMaxNewPinEncSize = kPaddedPinSize + 16;
  static constexpr std::size_t kMaxPinHashEncSize = kPinHashEncSize + 16;
  static constexpr std::size_t kMaxPinUvAuthParamSize = 32;

  // Results beside 0 and -1 of the operations that carry the current PIN or a token.
  static constexpr int kPinBlocked = -2;
  static constexpr int kPinAuthBlocked = -3;  // until the key is power-cycled
  static constexpr int kPinInvalid = -4;
  // The key refused the token or the pinUvAuthParam (0x33: expired, or not granted for this),
  // on rows that report it (KeyProfile::reportsTokenRefusal); the PIN should be asked again.
  static constexpr int kTokenRefused = -5;
  // The key has no PIN (0x35), so no token can be taken with one.
  static constexpr int kNoPinSet = -6;
  // The key does not grant what the token was asked for or is used for (0x40).
  static constexpr int kPermissionNotGranted = -7;
  // The key's PIN policy refused it (0x37): a new PIN it does not take, or, for a token, a PIN
  // the key wants changed first (getInfo's forcePINChange).
  static constexpr int kPinPolicyViolation = -8;

  // Token permissions (getPinUvAuthTokenUsingPinWithPermissions).
  static constexpr std::uint8_t kPermissionBioEnrollment = 0x08;
  static constexpr std::uint8_t kPermissionCredentialManagement = 0x04;

  // Takes the transport state of the key's entry; no key material yet.
  explicit AuthNClientPin(const CTAPCommand& device);
  // Copies duplicate the transport state and take their own copies of the key material.
  AuthNClientPin(const AuthNClientPin& other);
  AuthNClientPin& operator=(const AuthNClientPin& other);
  ~AuthNClientPin() override;

  // The key's PIN retry counter (0 or more), or -1.
  int GetRetries();
  // A fresh platform key pair and shared secret with the key's point. 0 or -1.
  int GetKeyAgreement();
  int SetPIN(const std::uint8_t* newPin, int newPinLength);
  // 0, or as GetPINToken: the key checks the current PIN as it does for a token.
  int ChangePIN(const std::uint8_t* currentPin, int currentPinLength, const std::uint8_t* newPin, int newPinLength);
  // 0 (token kept), -1 failure, -2 PIN blocked, -3 blocked until power cycle, -4 wrong PIN.
  int GetPINToken(const std::uint8_t* pin, int pinLength);
  // getPinUvAuthTokenUsingPinWithPermissions (0x09) with the permissions (kPermission...);
  // results as GetPINToken. Only for rows that take the protocol from the key.
  int GetPinUvAuthTokenUsingPin(const std::uint8_t* pin, int pinLength, std::uint8_t permissions);
  // The token fingerprint management needs: with the bio enrolment permission when the key
  // grants tokens with permissions (KeyFacts::permissionTokens), else getPinToken.
  int GetFingerprintToken(const std::uint8_t* pin, int pinLength);
  // getUVRetries (0x07): the key's fingerprint retry counter (0 or more), or -1.
  int GetUVRetries();
  // The token passkey management needs under the key's passkey row (keyCapabilities().passkeys):
  // with the row's permission when the row asks for one and the key grants tokens with
  // permissions on a row that takes the protocol from the key (as GetFingerprintToken), else
  // getPinToken. Results as GetPINToken, and kNoPinSet (0x35) and kPermissionNotGranted (0x40);
  // -1 with nothing sent on a key without passkey management.
  int GetPasskeyToken(const std::uint8_t* pin, int pinLength);
  // Whether one token can serve fingerprints and passkeys: both rows take tokens with
  // permissions from this key.
  bool takesCombinedToken() const;
  // One token with the bio enrolment and the passkey row's permissions together. Results as
  // GetPasskeyToken: kPermissionNotGranted when the key will not grant both at once (the caller
  // may take a token for each instead). -1 with nothing sent unless takesCombinedToken().
  int GetFingerprintAndPasskeyToken(const std::uint8_t* pin, int pinLength);

  // The PIN/UV auth protocol requests name: 1, or the key's under a row that takes it.
  std::int64_t pinProtocolVersion() const { return protocol_.version(); }

  // Agrees a shared secret with the key's uncompressed point (kPointSize bytes) under this
  // object's protocol; -1 when the point is not on the curve.
  int MakeSharedSecret(const std::uint8_t* authenticatorPoint);

  // Protocol one's MAC: the first 16 bytes of HMAC-SHA-256 under a 32-byte key.
  static int MakePinAuth(const std::uint8_t* key, const std::uint8_t* message, std::size_t messageLength,
                         std::uint8_t* pinAuth);
  // Protocol one's encryption under a 32-byte key: AES-256-CBC with a zero IV and no padding;
  // length is a multiple of 16.
  static int EncryptAES256CBC(const std::uint8_t* key, const std::uint8_t* input, std::size_t length,
                              std::uint8_t* output);
  static int DecryptAES256CBC(const std::uint8_t* key, const std::uint8_t* input, std::size_t length,
                              std::uint8_t* output);

  // The platform's uncompressed public point in a 256-byte buffer; null before a key agreement.
  const std::uint8_t* platformPublicKey() const { return bufferOrNull(platformPublicKey_); }
  bool hasSharedSecret() const { return !sharedSecret_.empty(); }
  bool hasPinToken() const { return !pinToken_.empty(); }

  // Where a signed request puts its sub-command, the sub-command's parameters, the protocol and
  // the signature (pinAuth, pinUvAuthParam).
  struct SignedLayout {
    std::int64_t subCommandKey;
    std::int64_t paramsKey;
    std::int64_t protocolKey;
    std::int64_t authKey;
  };
  // Credential management's (0x0A, and the prototype 0x41): {1: subCommand, 2: params,
  // 3: protocol, 4: pinUvAuthParam}.
  static constexpr SignedLayout kCredentialManagementLayout = {1, 2, 3, 4};

  // One sub-command signed with a token. The map holds leadingEntries (integers, in this
  // order), then the layout's entries; the signature covers signedPrefix, the sub-command and
  // the parameters exactly as the request encodes them (nothing of them without parameters).
  struct SignedRequest {
    std::uint8_t command = 0;
    std::uint8_t subCommand = 0;
    CnCborPtr params{};  // null: the request has none
    SignedLayout layout = kCredentialManagementLayout;
    std::vector<std::pair<std::int64_t, std::int64_t>> leadingEntries{};
    std::vector<std::uint8_t> signedPrefix{};
  };

 protected:
  // Null until GetPINToken succeeds.
  const std::uint8_t* pinToken() const { return bufferOrNull(pinToken_); }
  // The token of this session, to sign requests with; empty until GetPINToken succeeds.
  PinProtocol::Bytes sessionToken() const { return {pinToken_.data(), pinToken_.size()}; }
  // The MAC over message under key (a token or the shared secret) with this object's protocol
  // (16 or 32 bytes). 0, or -1 logged as "MakePinAuth() returns -1".
  int authenticate(PinProtocol::Bytes key, PinProtocol::Bytes message, std::vector<std::uint8_t>& param) const;

  // Runs request as runCommand runs a command (the channel step first, as course asks), signed
  // with token under this object's protocol; the status byte, or -1, with the answer left in
  // answer. The command is not sent when the request cannot be signed (no token). Failures are
  // logged as the caller's lines.
  int runSignedCommand(authn::Caller caller, SignedRequest request, PinProtocol::Bytes token,
                       const CommandCourse& course, std::vector<std::uint8_t>& answer);

 private:
  // A clientPIN request; an empty field is left out.
  struct ClientPinRequest {
    std::uint8_t subCommand = 0;
    bool withPlatformKey = false;
    PinProtocol::Bytes pinAuth{};
    PinProtocol::Bytes newPinEnc{};
    PinProtocol::Bytes pinHashEnc{};
    int permissions = -1;  // key 0x09 when 0 or more
  };

  static const std::uint8_t* bufferOrNull(const CryptoPP::SecByteBlock& buffer) {
    return buffer.empty() ? nullptr : buffer.data();
  }

  int createCBORClientPin(const ClientPinRequest& fields, std::uint8_t* request) const;
  int putPlatformKey(cn_cbor* request) const;
  // Runs one request; returns the answer's status byte, or -1. The answer is left in answer.
  int runSubCommand(const ClientPinRequest& fields, std::vector<std::uint8_t>& answer);
  // The new PIN padded to kPaddedPinSize bytes, and the current PIN's hash, encrypted under
  // the shared secret. 0 or -1.
  int makeNewPinEnc(const std::uint8_t* newPin, int newPinLength, std::vector<std::uint8_t>& newPinEnc) const;
  int makePinHashEnc(const std::uint8_t* pin, int pinLength, std::vector<std::uint8_t>& pinHashEnc) const;
  // The shared secret's MAC over message into pinAuth; 0 or -1 ("createPinAuth Fail").
  int authenticateWithSecret(PinProtocol::Bytes message, std::vector<std::uint8_t>& pinAuth) const;
  // How a token request's status becomes its result.
  using StatusJudge = int (AuthNClientPin::*)(int status) const;
  // getPinToken (0x05) or getPinUvAuthTokenUsingPinWithPermissions (0x09, permissions 0 or more);
  // results as GetPINToken, the status judged by judge.
  int requestToken(std::uint8_t subCommand, const std::uint8_t* pin, int pinLength, int permissions,
                   StatusJudge judge = &AuthNClientPin::pinStatus);
  // The status of a passkey token request, which tells the key's refusals apart: kNoPinSet for
  // 0x35, kPermissionNotGranted for 0x40, else as pinStatus.
  int passkeyTokenStatus(int status) const;
  // Whether the passkey row's token is asked with its permission.
  bool passkeysTakePermissionToken() const;
  // Parsers of a whole answer, status byte first.
  int parseCBORKeyAgreement(const std::vector<std::uint8_t>& answer, std::uint8_t* point) const;
  int parseCBORPinToken(const std::vector<std::uint8_t>& answer, CryptoPP::SecByteBlock& pinToken) const;
  // The status of a request that carries the PIN, mapped as checkPinStatus, with 0x33 as
  // kTokenRefused on rows that report it.
  int pinStatus(int status) const;
  // An unsigned counter (named name in the failure lines) at key in an answer whose status is
  // 0, or -1.
  int readCounter(std::uint8_t subCommand, std::int32_t key, const char* name);
  // The signed request's map, encoded into buffer; its length, or -1. Takes request's params.
  int writeSignedRequest(authn::Caller caller, SignedRequest& request, PinProtocol::Bytes token,
                         std::uint8_t* buffer) const;

  PinProtocol protocol_;

  CryptoPP::SecByteBlock platformPublicKey_;
  CryptoPP::SecByteBlock sharedSecret_;
  CryptoPP::SecByteBlock pinToken_;
};

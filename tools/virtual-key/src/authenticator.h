// The CTAP2 side of the key: getInfo, clientPIN (protocols one and two, tokens with or without
// permissions), fingerprint management (command 0x40 or 0x09, as the profile says), passkey
// management (0x0A or 0x41, where the profile has it) with makeCredential to create passkeys, and
// reset, with the key's persistent and per-power-cycle state.
#pragma once

#include "cbor.h"
#include "crypto.h"
#include "virtualkey/config.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace virtualkey {

// CTAP2 status bytes the key answers with.
namespace status {
inline constexpr std::uint8_t kOk = 0x00;
inline constexpr std::uint8_t kInvalidCommand = 0x01;
inline constexpr std::uint8_t kInvalidParameter = 0x02;
inline constexpr std::uint8_t kInvalidLength = 0x03;
inline constexpr std::uint8_t kCborUnexpectedType = 0x11;
inline constexpr std::uint8_t kInvalidCbor = 0x12;
inline constexpr std::uint8_t kMissingParameter = 0x14;
inline constexpr std::uint8_t kCredentialExcluded = 0x19;
inline constexpr std::uint8_t kUnsupportedAlgorithm = 0x26;
inline constexpr std::uint8_t kKeyStoreFull = 0x28;
inline constexpr std::uint8_t kFpDatabaseFull = 0x17;
inline constexpr std::uint8_t kKeepaliveCancel = 0x2D;
inline constexpr std::uint8_t kNoCredentials = 0x2E;
inline constexpr std::uint8_t kInvalidOption = 0x2C;
inline constexpr std::uint8_t kUserActionTimeout = 0x2F;
inline constexpr std::uint8_t kNotAllowed = 0x30;
inline constexpr std::uint8_t kPinInvalid = 0x31;
inline constexpr std::uint8_t kPinBlocked = 0x32;
inline constexpr std::uint8_t kPinAuthInvalid = 0x33;
inline constexpr std::uint8_t kPinAuthBlocked = 0x34;
inline constexpr std::uint8_t kPinNotSet = 0x35;
inline constexpr std::uint8_t kPinRequired = 0x36;
inline constexpr std::uint8_t kPinPolicyViolation = 0x37;
inline constexpr std::uint8_t kRequestTooLarge = 0x39;
inline constexpr std::uint8_t kUvBlocked = 0x3C;
inline constexpr std::uint8_t kUvInvalid = 0x3F;
inline constexpr std::uint8_t kInvalidSubcommand = 0x3E;
inline constexpr std::uint8_t kUnauthorizedPermission = 0x40;
}  // namespace status

enum class WaitKind { None, Touch, Finger };

struct UserAnswer {
  enum class Outcome { Touched, Finger, Cancelled, TimedOut, PoweredOff } outcome;
  int sampleStatus = 0;  // for Finger
  // For a refused Finger sample: answer with the status byte alone instead of a body.
  bool bareStatus = false;
};

// How a command waits for the user: the transport sends keep-alives and watches for CANCEL.
class UserWaiter {
 public:
  virtual ~UserWaiter() = default;
  virtual UserAnswer waitForUser(WaitKind kind, std::uint32_t timeoutMs) = 0;
};

struct CtapAnswer {
  std::uint8_t status = status::kOk;
  std::optional<cbor::Value> body;
  // Set when the command was aborted without an answer (power loss, re-INIT of the channel).
  bool silent = false;
};

struct Template {
  std::vector<std::uint8_t> id;
  std::string name;
};

// A discoverable credential: the site, the user and the credential's id and public key.
struct Passkey {
  std::string rpId;
  std::optional<std::string> rpName;
  std::vector<std::uint8_t> userId;
  std::optional<std::string> userName;
  std::optional<std::string> displayName;
  std::vector<std::uint8_t> credentialId;
  crypto::P256Point publicKey;
};

class Authenticator {
 public:
  explicit Authenticator(const KeyConfig& config);

  // One CTAP2 request: the command byte and its parameters, from a CTAPHID channel (which an
  // enumeration of passkeys belongs to).
  CtapAnswer handle(const std::uint8_t* message, std::size_t length, UserWaiter& waiter, std::uint32_t channel = 0);

  // Power-up: forgets all volatile state, keeps PIN, retries and templates.
  void powerUp();

  // Presetting state for tests and demos.
  bool presetPin(const std::string& pin);
  void clearPin();
  void setPinRetries(int retries) { pinRetries_ = retries; }
  void setUvRetries(int retries) { uvRetries_ = retries; }
  bool addTemplate(const std::string& name, std::vector<std::uint8_t> id);
  void clearTemplates() { templates_.clear(); }
  // Stores a passkey with a new key pair and, when it has none, a new credential id; the
  // credential id, or nothing (why says why) when the store is full, the id is taken or the
  // site already has a passkey for that user.
  std::optional<std::vector<std::uint8_t>> addPasskey(Passkey passkey, std::string& why);
  void clearPasskeys() { passkeys_.clear(); }
  void setPasskeyCapacity(int capacity) { passkeyCapacity_ = capacity; }

  // Ending PIN tokens the way real keys do. A lifetime (0: none) counts from the token's grant,
  // the held token's too; a number of uses (0: no limit) gives the held token that many from now
  // on and every later token as many.
  void setTokenLifetime(std::uint32_t milliseconds) { tokenLifetimeMs_ = milliseconds; }
  void setTokenUses(int uses);
  // Ends the held token at once, as a power cycle does.
  void dropToken() { forgetToken(); }
  // The PIN and UV policies; false (nothing changed) when the key has none of them and on is asked for.
  bool setForcePinChange(bool on);
  bool setAlwaysUv(bool on);

  // The key's state as a JSON object (a test tool: it shows the PIN hash).
  std::string stateJson() const;

  const char* commandName(std::uint8_t command) const;
  // The name of a passkey management request's sub-command; empty for other requests.
  std::string subCommandName(const std::uint8_t* message, std::size_t length) const;
  const ProfileTraits& traits() const { return traits_; }

 private:
  CtapAnswer getInfo() const;
  CtapAnswer clientPin(const cbor::Value& request, UserWaiter& waiter);
  CtapAnswer fingerprint(const cbor::Value& request, const std::uint8_t* params, UserWaiter& waiter);
  CtapAnswer reset(UserWaiter& waiter);
  // makeCredential: a passkey (rk) stored in the passkey store, or a credential the key forgets.
  CtapAnswer makeCredential(const cbor::Value& request, UserWaiter& waiter);
  // Stores a passkey, drawing a new credential id when it has none and a new key pair; the caller
  // has checked the room and the site's users.
  const Passkey& storePasskey(Passkey passkey);

  // An enumeration of sites or of one site's passkeys: the answers still to give, to the channel
  // that began it, as long as its next request asks for them.
  struct Enumeration {
    std::uint64_t nextSubCommand = 0;
    std::uint32_t channel = 0;
    std::vector<cbor::Value> remaining;
  };
  CtapAnswer credentialManagement(const cbor::Value& request, const std::uint8_t* params, std::uint32_t channel,
                                  std::optional<Enumeration>& previous);
  // Whether the token may manage passkeys of the site rpId (none: of every site).
  bool tokenServesSite(const std::optional<std::string>& rpId) const;
  CtapAnswer beginEnumeration(std::uint64_t nextSubCommand, std::uint32_t channel, std::vector<cbor::Value> answers,
                              std::int64_t totalKey);

  bool offersProtocol(std::uint64_t protocol) const;
  CtapAnswer setPin(const cbor::Value& request, int protocol);
  CtapAnswer changePin(const cbor::Value& request, int protocol);
  // getPinToken, or (withPermissions) getPinUvAuthTokenUsingPinWithPermissions.
  CtapAnswer getPinToken(const cbor::Value& request, int protocol, bool withPermissions);
  // getPinUvAuthTokenUsingUvWithPermissions: a matching finger instead of the PIN.
  CtapAnswer getUvToken(const cbor::Value& request, int protocol, UserWaiter& waiter);
  // Waits for a finger: none (the UV retries reset) when it matches, else the answer that
  // refuses it (a finger that does not match costs a UV retry).
  std::optional<CtapAnswer> waitForMatchingFinger(UserWaiter& waiter);
  // Reads the permissions of a token request: kOk, or the status that refuses them.
  std::uint8_t checkPermissions(const cbor::Value* permissions) const;
  // Makes the token the client gets (a new one where tokens carry permissions), encrypted.
  // fromGetPinToken: the token of getPinToken, which carries no permissions of its own;
  // rpId: the site a token with permissions is bound to.
  CtapAnswer grantToken(const crypto::PinSecret& secret, std::uint8_t permissions, bool fromGetPinToken = false,
                        std::optional<std::string> rpId = std::nullopt);
  // Checks pinHashEnc against the stored PIN, applying the retry rules; kOk on a match.
  std::uint8_t verifyPinHash(const crypto::PinSecret& secret, const cbor::Value& pinHashEnc);
  std::uint8_t storeNewPin(const crypto::PinSecret& secret, const cbor::Value& newPinEnc);
  std::optional<crypto::PinSecret> agree(const cbor::Value& coseKey, int protocol, std::uint8_t& error) const;
  // Whether pinAuth is the token's MAC of message under protocol, and the token may do what
  // the permission names (or, with getPinTokenWillDo, is getPinToken's token). A token past its
  // lifetime or out of uses is ended here; a request it authorises uses it once.
  bool tokenAuthorises(int protocol, const std::vector<std::uint8_t>& message, const cbor::Value& pinAuth,
                       std::uint8_t permission, bool getPinTokenWillDo = false);
  // Whether a token is held that may still authorise something: granted, within its lifetime
  // and with uses left.
  bool tokenLive() const;
  // Ends the held token: a new random token (the prototype hands out the same one until then),
  // nothing granted.
  void forgetToken();

  CtapAnswer enrollBegin(const cbor::Value* params, UserWaiter& waiter);
  CtapAnswer enrollCapture(const cbor::Value* params, UserWaiter& waiter);
  CtapAnswer takeSample(UserWaiter& waiter, std::uint32_t timeoutMs, bool first);
  // The standard enumeration and the vendor one without PIN answer alike.
  CtapAnswer listTemplates() const;
  std::vector<std::uint8_t> newTemplateId() const;

  KeyConfig config_;
  const ProfileTraits traits_;

  // Persistent.
  std::optional<std::array<std::uint8_t, 16>> pinHash_;
  int pinRetries_ = 8;
  int uvRetries_ = 8;
  std::vector<Template> templates_;
  std::vector<Passkey> passkeys_;
  int passkeyCapacity_;
  // How tokens end (0: they do not) and the policies, as the control channel set them last.
  std::uint32_t tokenLifetimeMs_;
  int tokenUses_;
  bool forcePinChange_;
  bool alwaysUv_;

  // Per power cycle.
  std::chrono::steady_clock::time_point poweredUpAt_;
  crypto::KeyAgreement keyAgreement_;
  std::array<std::uint8_t, 32> pinToken_{};
  bool pinTokenIssued_ = false;
  // Where tokens carry permissions: what the token may do and the protocol it was granted under.
  std::uint8_t pinTokenPermissions_ = 0;
  int pinTokenProtocol_ = 0;
  bool pinTokenFromGetPinToken_ = false;
  std::optional<std::string> pinTokenRpId_;
  std::chrono::steady_clock::time_point pinTokenGrantedAt_;
  // The requests the held token may still authorise; none: no limit.
  std::optional<int> pinTokenUsesLeft_;
  int consecutivePinFailures_ = 0;
  struct Enrollment {
    std::vector<std::uint8_t> id;
    int remaining = 0;
  };
  std::optional<Enrollment> enrollment_;
  std::optional<Enumeration> enumeration_;
};

}  // namespace virtualkey

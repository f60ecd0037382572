/*
 * Plays the part of a CTAP2 security key in software. A message enters through handle(), which
 * splits off the command byte, decodes the CBOR parameters and passes them to one handler; the
 * result is a status byte with an optional CBOR body. The handlers share one set of state: PIN
 * hash, retry counters, key-agreement pair, a single token, fingerprint templates, passkeys, and
 * at most one open enrolment and one enumeration. A client first agrees on a secret, then trades
 * PIN or finger for a token, then signs later requests with that token. The profile's traits
 * decide which commands, sub-commands and status codes apply. Handlers that need the user block in
 * a UserWaiter, so state checked before a wait may have changed after it.
 */
#include "authenticator.h"

#include "quorvex/buildconstants.h"

#include <algorithm>
#include <utility>

namespace virtualkey {

namespace {

using cbor::Type;
using cbor::Value;

// Ceiling of the PIN counter, which lives across power cycles. A right PIN, a newly stored PIN,
// clearing the PIN and a reset bring it back to 8; at 0 the PIN is refused as blocked, even if it
// is right.
constexpr int kMaxPinRetries = 8;
constexpr int kMaxUvRetries = 8;
// Wrong PINs in a row before the key wants a power cycle. Starting from 8 retries, the third
// failure leaves 5 and answers kPinAuthBlocked; after powerUp three more leave 2; after another
// powerUp the second failure reaches 0 and answers kPinBlocked.
constexpr int kPinFailuresPerPowerCycle = 3;

constexpr std::uint8_t kMakeCredential = 0x01;
constexpr std::uint8_t kGetInfo = 0x04;
constexpr std::uint8_t kClientPin = 0x06;
constexpr std::uint8_t kReset = 0x07;

// Token permissions: makeCredential, getAssertion, bio enrolment and, where the key manages
// passkeys, credential management are the ones this key grants; getPinToken's token gets the
// first two only.
constexpr std::uint8_t kPermissionMakeCredential = 0x01;
constexpr std::uint8_t kPermissionGetAssertion = 0x02;
constexpr std::uint8_t kPermissionCredentialManagement = 0x04;
constexpr std::uint8_t kPermissionBioEnroll = 0x08;
// The bits add up to 0x0B. checkPermissions adds 0x04 where the profile has a passkey management
// command, which makes 0x0F.
constexpr std::uint8_t kGrantablePermissions =
    kPermissionMakeCredential | kPermissionGetAssertion | kPermissionBioEnroll;
// Recorded with the token only where the profile has permission tokens. Elsewhere tokenAuthorises
// does not look at permissions, so this value has no effect there.
constexpr std::uint8_t kPinTokenPermissions = kPermissionMakeCredential | kPermissionGetAssertion;

// The command byte of passkey management before it was standardised.
constexpr std::uint8_t kCredentialManagementPreview = 0x41;
// Passkey management's sub-commands.
constexpr std::uint64_t kGetCredsMetadata = 0x01;
constexpr std::uint64_t kEnumerateRpsBegin = 0x02;
constexpr std::uint64_t kEnumerateRpsNext = 0x03;
constexpr std::uint64_t kEnumerateCredentialsBegin = 0x04;
constexpr std::uint64_t kEnumerateCredentialsNext = 0x05;
constexpr std::uint64_t kDeleteCredential = 0x06;
constexpr std::uint64_t kUpdateUserInformation = 0x07;
// Every passkey of this key can be used without user verification.
constexpr std::uint64_t kCredProtectOptional = 1;
// Random ids of this length are drawn both for stored passkeys and for credentials the key does
// not keep; only the stored ones are compared with the ids in use.
constexpr std::size_t kNewCredentialIdLength = 16;
constexpr std::size_t kMaxUserIdLength = 64;
// The one algorithm the key makes credentials for.
constexpr std::int64_t kEs256 = -7;
// authenticatorData flags.
constexpr std::uint8_t kFlagUserPresent = 0x01;
constexpr std::uint8_t kFlagUserVerified = 0x04;
// A new credential answers 0x41 after a mere touch (0x01 | 0x40) and 0x45 when a PIN token or a
// finger verified the user as well.
constexpr std::uint8_t kFlagAttestedCredentialData = 0x40;

// The sample status that tells the template store is full.
constexpr int kSampleDatabaseFull = 0x0C;
// getInfo's uvModality for a fingerprint sensor of the key's own.
constexpr std::uint64_t kUvModalityFingerprint = 0x02;
// Told to clients by getInfo. storeNewPin and presetPin compare with a literal 4 of their own, so
// a change here has to be made there too.
constexpr std::uint64_t kMinPinLength = 4;

// The last member says that the key lost power while it waited. These three helpers leave it
// false; answerForWait is the place that sets it.
CtapAnswer fail(std::uint8_t code) { return CtapAnswer{code, std::nullopt, false}; }
CtapAnswer ok(Value body) { return CtapAnswer{status::kOk, std::move(body), false}; }
CtapAnswer okEmpty() { return CtapAnswer{status::kOk, std::nullopt, false}; }

// Looks up an optional parameter of one CBOR type; sets error when it has another type.
const Value* param(const Value& map, std::int64_t key, Type type, std::uint8_t& error) {
  // Null means absent or wrongly typed, and only error tells which, so callers test error before
  // they treat null as missing. A good or absent value leaves error alone; that lets a handler do
  // several lookups with one variable and check it once at the end.
  const Value* value = map.find(key);
  if (value && value->type() != type) {
    error = status::kCborUnexpectedType;
    return nullptr;
  }
  return value;
}

// A text-keyed member of a map, of whatever type.
const Value* anyMember(const Value& map, const std::string& key) {
  // The first match wins if a key occurs twice. The pointer leads into the decoded request, which
  // handle() keeps until the handler has returned.
  for (const auto& [k, v] : map.entries())
    if (k.type() == Type::Text && k.textString() == key) return &v;
  return nullptr;
}

// Looks up a text-keyed member of a map (an entity or a credential descriptor); sets error when
// it has another type than the one asked for.
const Value* member(const Value& map, const std::string& key, Type type, std::uint8_t& error) {
  const Value* value = anyMember(map, key);
  if (value && value->type() != type) {
    error = status::kCborUnexpectedType;
    return nullptr;
  }
  return value;
}

// Clients name a site by this hash when they list its passkeys, and authenticatorData begins with
// it, so the text must be hashed byte for byte as it was stored.
std::array<std::uint8_t, 32> rpIdHash(const std::string& rpId) {
  return crypto::sha256(reinterpret_cast<const std::uint8_t*>(rpId.data()), rpId.size());
}

// A missing name is left out of the map instead of being sent as empty text, so the client can
// tell the two apart. userEntity does the same for both of its names.
Value rpEntity(const Passkey& passkey) {
  Value rp = Value::map().put(Value::text("id"), Value::text(passkey.rpId));
  if (passkey.rpName) rp.put(Value::text("name"), Value::text(*passkey.rpName));
  return rp;
}

Value userEntity(const Passkey& passkey) {
  Value user = Value::map().put(Value::text("id"), Value::bytes(passkey.userId));
  if (passkey.userName) user.put(Value::text("name"), Value::text(*passkey.userName));
  if (passkey.displayName) user.put(Value::text("displayName"), Value::text(*passkey.displayName));
  return user;
}

// A credential's public key as a COSE key.
Value coseKey(const crypto::P256Point& key) {
  return Value::map()
      .put(1, Value::integer(2))       // EC2
      .put(3, Value::integer(kEs256))  // ES256
      .put(-1, Value::integer(1))      // P-256
      .put(-2, Value::bytes({key.x.begin(), key.x.end()}))
      .put(-3, Value::bytes({key.y.begin(), key.y.end()}));
}

// One entry of a site's passkeys as the enumeration answers it.
Value credentialEntry(const Passkey& passkey) {
  // Key 9 is left free on purpose: beginEnumeration puts the total there, in the first entry of
  // the list.
  return Value::map()
      .put(6, userEntity(passkey))
      .put(7, Value::map()
                  .put(Value::text("id"), Value::bytes(passkey.credentialId))
                  .put(Value::text("type"), Value::text("public-key")))
      .put(8, coseKey(passkey.publicKey))
      .put(0x0A, Value::uint(kCredProtectOptional));
}

// Keeps an absent name (no value) apart from an empty one. The type is not checked again, so the
// pointer must come from a lookup that asked for Text.
std::optional<std::string> optionalText(const Value* text) {
  return text ? std::optional<std::string>(text->textString()) : std::nullopt;
}

// jsonString brings its own quotation marks, so callers add none; a missing text becomes the bare
// word null.
std::string optionalJson(const std::optional<std::string>& text) {
  return text ? cbor::jsonString(*text) : std::string("null");
}

// Turns a wait that did not bring the awaited action into an answer; callers compare the outcome
// with the one they wanted first. A power-off carries code 0 just like a success, so the last
// member, not the code, tells them apart.
CtapAnswer answerForWait(const UserAnswer& answer) {
  switch (answer.outcome) {
    case UserAnswer::Outcome::Cancelled: return fail(status::kKeepaliveCancel);
    case UserAnswer::Outcome::TimedOut: return fail(status::kUserActionTimeout);
    case UserAnswer::Outcome::PoweredOff: return CtapAnswer{0, std::nullopt, true};
    default: return okEmpty();
  }
}

}  // namespace

// Sets only the three ids from the build constants; the other fields keep the defaults of
// Identity.
Identity Identity::supportedModel() {
  Identity identity;
  identity.vendorId = buildconstants::kVendorId;
  identity.productId = buildconstants::kProductId;
  identity.aaguid = buildconstants::kAaguid;
  return identity;
}

// Policies the profile does not know are dropped here without an error, whereas setForcePinChange
// and setAlwaysUv report them. The initialisers read traits_, so it has to be declared before the
// members that depend on it: members are initialised in declaration order, not in the order
// written here.
Authenticator::Authenticator(const KeyConfig& config)
    : config_(config),
      traits_(ProfileTraits::of(config)),
      passkeyCapacity_(config.passkeyCapacity),
      tokenLifetimeMs_(config.tokenLifetimeMs),
      tokenUses_(config.tokenUses),
      forcePinChange_(traits_.pinUvPolicies && config.forcePinChange),
      alwaysUv_(traits_.pinUvPolicies && config.alwaysUv) {
  // Gives the new key its first key-agreement pair and random token bytes, and starts the time
  // window in which a reset may be allowed.
  powerUp();
}

// The profile's own command bytes come first because they differ between profiles. Having a name
// does not mean a command is answered: getAssertion is named here, yet handle() has no branch for
// it.
const char* Authenticator::commandName(std::uint8_t command) const {
  if (command == traits_.bioCommand) return command == 0x40 ? "fingerprintManagement" : "bioEnrollment";
  if (traits_.credentialCommand && command == traits_.credentialCommand) return "credentialManagement";
  switch (command) {
    case 0x01: return "makeCredential";
    case 0x02: return "getAssertion";
    case kGetInfo: return "getInfo";
    case kClientPin: return "clientPIN";
    case kReset: return "reset";
    case 0x08: return "getNextAssertion";
    default: return "unknown";
  }
}

// Decodes the message a second time just to name it, apart from handle(). An empty string means
// there is no passkey sub-command to name, including when the CBOR cannot be read; "unknown" means
// there is a number but not one of the listed ones.
std::string Authenticator::subCommandName(const std::uint8_t* message, std::size_t length) const {
  if (length < 2 || !traits_.credentialCommand || message[0] != traits_.credentialCommand) return "";
  auto request = cbor::decode(message + 1, length - 1);
  const Value* sub = request ? request->find(1) : nullptr;
  if (!sub || sub->type() != Type::Unsigned) return "";
  switch (sub->rawArgument()) {
    case kGetCredsMetadata: return "getCredsMetadata";
    case kEnumerateRpsBegin: return "enumerateRPsBegin";
    case kEnumerateRpsNext: return "enumerateRPsGetNextRP";
    case kEnumerateCredentialsBegin: return "enumerateCredentialsBegin";
    case kEnumerateCredentialsNext: return "enumerateCredentialsGetNextCredential";
    case kDeleteCredential: return "deleteCredential";
    case kUpdateUserInformation: return "updateUserInformation";
    default: return "unknown";
  }
}

// Renews what a real key loses with its power: key-agreement pair, token, open enrolment,
// enumeration and the count of failures in a row. PIN, retry counters, templates, passkeys and
// policies stay, so a power cycle gives three more tries in a row but no more tries in total.
void Authenticator::powerUp() {
  poweredUpAt_ = std::chrono::steady_clock::now();
  keyAgreement_.regenerate();
  forgetToken();
  consecutivePinFailures_ = 0;
  enrollment_.reset();
  enumeration_.reset();
}

CtapAnswer Authenticator::handle(const std::uint8_t* message, std::size_t length, UserWaiter& waiter,
                                 std::uint32_t channel) {
  // An enumeration lasts as long as every next request asks for its next answer: any other
  // request ends it.
  std::optional<Enumeration> previous = std::exchange(enumeration_, std::nullopt);
  // Has to come before message[0] is read. The exchange above has already taken place, so even a
  // message refused here ends a running enumeration.
  if (length == 0) return fail(status::kInvalidLength);
  if (length > config_.maxMsgSize) return fail(status::kRequestTooLarge);
  const std::uint8_t command = message[0];
  const std::uint8_t* params = message + 1;
  const std::size_t paramsLength = length - 1;

  // These two take no parameters, so they are served before the parameter checks, and bytes that
  // follow the command are ignored.
  if (command == kGetInfo) return getInfo();
  if (command == kReset) return reset(waiter);
  const bool credentials = traits_.credentialCommand && command == traits_.credentialCommand;
  // A key that manages passkeys makes them too.
  const bool makesCredential = traits_.credentialCommand && command == kMakeCredential;
  // Unknown commands are refused before their parameters are looked at: an unknown command with
  // broken CBOR answers kInvalidCommand, not kInvalidCbor.
  if (command != kClientPin && command != traits_.bioCommand && !credentials && !makesCredential)
    return fail(status::kInvalidCommand);
  if (paramsLength == 0) return fail(status::kMissingParameter);
  cbor::DecodeError error = cbor::DecodeError::None;
  // The source offsets of decoded values count from params. That is why params travels along to
  // the two management handlers, which check a signature over the bytes as received.
  auto request = cbor::decode(params, paramsLength, &error);
  if (!request) return fail(status::kInvalidCbor);
  if (request->type() != Type::Map) return fail(status::kCborUnexpectedType);
  if (command == kClientPin) return clientPin(*request, waiter);
  if (credentials) return credentialManagement(*request, params, channel, previous);
  if (makesCredential) return makeCredential(*request, waiter);
  return fingerprint(*request, params, waiter);
}

// Built afresh on each call from the identity, the profile and the current state, so setting a PIN
// or enrolling a finger shows in the next answer.
CtapAnswer Authenticator::getInfo() const {
  const Identity& id = config_.identity;
  Value info = Value::map();
  std::vector<Value> versions;
  for (const auto& v : id.versions) versions.push_back(Value::text(v));
  info.put(1, Value::array(std::move(versions)));
  if (!id.extensions.empty()) {
    std::vector<Value> extensions;
    for (const auto& e : id.extensions) extensions.push_back(Value::text(e));
    info.put(2, Value::array(std::move(extensions)));
  }
  info.put(3, Value::bytes({id.aaguid.begin(), id.aaguid.end()}));

  // For clientPin and uv, false says that the key has the feature but it is not set up yet, which
  // differs from leaving the option out. The bio option follows the same scheme only if the
  // profile says so; otherwise it is true from the start.
  std::vector<std::pair<std::string, bool>> options = {
      {"plat", false},
      {"rk", true},
      {"up", true},
      {"clientPin", pinHash_.has_value()},
      {"uv", !templates_.empty()},
      {traits_.bioOption, traits_.bioOptionShowsEnrolment ? !templates_.empty() : true},
  };
  if (traits_.permissionTokens) options.emplace_back("pinUvAuthToken", true);
  if (traits_.credentialOption) options.emplace_back(traits_.credentialOption, true);
  // Told only while on, so that a key without the policy answers as it always has.
  if (alwaysUv_) options.emplace_back("alwaysUv", true);
  // Configured options override the computed ones by name. "absent" removes an option, "true" sets
  // it, and other text gives false: uv with "false" is reported as false even with a finger
  // enrolled. This changes only what the key says about itself, not how the handlers act.
  for (const auto& [name, value] : id.options) {
    auto existing = std::find_if(options.begin(), options.end(),
                                 [&optionName = name](const auto& o) { return o.first == optionName; });
    if (existing != options.end()) options.erase(existing);
    if (value != "absent") options.emplace_back(name, value == "true");
  }
  Value optionMap = Value::map();
  for (const auto& [name, value] : options) optionMap.put(Value::text(name), Value::boolean(value));
  info.put(4, std::move(optionMap));
  info.put(5, Value::uint(config_.maxMsgSize));
  std::vector<Value> protocols;
  for (auto protocol : traits_.pinProtocols) protocols.push_back(Value::uint(protocol));
  info.put(6, Value::array(std::move(protocols)));
  if (traits_.detailedInfo) {
    info.put(9, Value::array({Value::text("usb")}));
    if (forcePinChange_) info.put(0x0C, Value::boolean(true));
    info.put(0x0D, Value::uint(kMinPinLength));
    const auto& v = id.deviceVersion;
    // Three version parts packed into one number, one byte each: 5.4.3 becomes 0x050403, which is
    // 328707. The parts are widened to 64 bits before they are shifted.
    info.put(0x0E, Value::uint((std::uint64_t{v[0]} << 16) | (std::uint64_t{v[1]} << 8) | v[2]));
    info.put(0x12, Value::uint(kUvModalityFingerprint));
  }
  return ok(std::move(info));
}

// ---- clientPIN ----

bool Authenticator::offersProtocol(std::uint64_t protocol) const {
  // Takes the full 64-bit number from the request so that callers can test it before narrowing it
  // to int. Narrowed first, 4294967297 would turn into 1 and pass for protocol one.
  return std::find(traits_.pinProtocols.begin(), traits_.pinProtocols.end(), protocol) != traits_.pinProtocols.end();
}

// Even the sub-commands that merely read a counter must name a protocol the key offers, since that
// check comes before the switch.
CtapAnswer Authenticator::clientPin(const Value& request, UserWaiter& waiter) {
  std::uint8_t error = status::kOk;
  const Value* protocol = param(request, 1, Type::Unsigned, error);
  const Value* subCommand = param(request, 2, Type::Unsigned, error);
  if (error) return fail(error);
  if (!protocol || !subCommand) return fail(status::kMissingParameter);
  if (!offersProtocol(protocol->rawArgument())) return fail(status::kInvalidParameter);
  const int version = static_cast<int>(protocol->rawArgument());

  switch (subCommand->rawArgument()) {
    case 0x01: return ok(Value::map().put(3, Value::uint(static_cast<std::uint64_t>(pinRetries_))));
    // The key's public point as a COSE key; -25 is COSE's number for ECDH-ES with HKDF-256.
    // Clients must fetch it again after a wrong PIN, a reset or a power-up, as the pair is
    // regenerated then and a secret made with the old point no longer matches.
    case 0x02: {
      Value cose = Value::map();
      cose.put(1, Value::integer(2));
      cose.put(3, Value::integer(-25));
      cose.put(-1, Value::integer(1));
      cose.put(-2, Value::bytes({keyAgreement_.x().begin(), keyAgreement_.x().end()}));
      cose.put(-3, Value::bytes({keyAgreement_.y().begin(), keyAgreement_.y().end()}));
      return ok(Value::map().put(1, std::move(cose)));
    }
    case 0x03: return setPin(request, version);
    case 0x04: return changePin(request, version);
    case 0x05: return getPinToken(request, version, false);
    case 0x07: return ok(Value::map().put(5, Value::uint(static_cast<std::uint64_t>(uvRetries_))));
    // On a profile without permission tokens, 0x06 and 0x09 answer just like a number the key does
    // not know.
    case 0x06:
      if (traits_.permissionTokens) return getUvToken(request, version, waiter);
      return fail(status::kInvalidSubcommand);
    case 0x09:
      if (traits_.permissionTokens) return getPinToken(request, version, true);
      return fail(status::kInvalidSubcommand);
    default: return fail(status::kInvalidSubcommand);
  }
}

// Computes the shared secret from the client's public point and the key's current pair. Key type
// and curve may be missing but must be right if given; both coordinates are required as byte
// strings. Callers do this before verifyPinHash, which may replace the pair; the secret returned
// stays usable after that.
std::optional<crypto::PinSecret> Authenticator::agree(const Value& coseKey, int protocol, std::uint8_t& error) const {
  const Value* kty = coseKey.find(1);
  const Value* crv = coseKey.find(-1);
  const Value* x = coseKey.find(-2);
  const Value* y = coseKey.find(-3);
  // The algorithm entry is not checked: clients send -25 or -7 for the same key.
  if ((kty && kty->asInt() != 2) || (crv && crv->asInt() != 1) || !x || !y || x->type() != Type::Bytes ||
      y->type() != Type::Bytes) {
    error = status::kInvalidParameter;
    return std::nullopt;
  }
  // No point comes back when the coordinates are not acceptable, and the client then gets the same
  // answer as for a malformed key.
  auto point = keyAgreement_.sharedPoint(x->byteString(), y->byteString());
  if (!point) {
    error = status::kInvalidParameter;
    return std::nullopt;
  }
  // The protocol number goes into the derivation and is kept in the secret, where ivLength and
  // grantToken read it.
  return crypto::derivePinSecret(protocol, *point);
}

namespace {

// Proves that the sender holds the shared secret. It is keyed with the secret's HMAC key; requests
// that rely on a token are checked with the token's bytes in tokenAuthorises instead.
bool pinAuthMatches(const crypto::PinSecret& secret, const std::vector<std::uint8_t>& message, const Value& pinAuth) {
  return crypto::pinVerify(secret.protocol, secret.hmacKey.data(), secret.hmacKey.size(), message,
                           pinAuth.byteString());
}

// Protocol two sends a 16-byte IV in front of everything it encrypts.
std::size_t ivLength(const crypto::PinSecret& secret) { return secret.protocol == 2 ? 16 : 0; }

}  // namespace

// Decrypts and stores a new PIN. The caller must have checked the sender's pinAuth and, when
// changing, the old PIN. On a policy violation nothing is changed, so an existing PIN stays in
// force.
std::uint8_t Authenticator::storeNewPin(const crypto::PinSecret& secret, const Value& newPinEnc) {
  const auto& encrypted = newPinEnc.byteString();
  const std::size_t iv = ivLength(secret);
  // The least is 64 bytes with protocol one and 80 with protocol two, in whole 16-byte blocks. The
  // first test also keeps the subtraction in the second from wrapping below zero, and the result
  // of pinDecrypt is dereferenced on the strength of both.
  if (encrypted.size() < 64 + iv || (encrypted.size() - iv) % 16 != 0) return status::kPinPolicyViolation;
  const auto padded = *crypto::pinDecrypt(secret, encrypted);
  // The PIN is padded with zero bytes and ends at the first of them. "1234" gives a length of 4;
  // 64 bytes without a zero give 64 and are refused, so at least one byte of padding is needed.
  const auto end = std::find(padded.begin(), padded.end(), 0);
  const auto pinLength = static_cast<std::size_t>(end - padded.begin());
  if (pinLength < 4 || pinLength > 63) return status::kPinPolicyViolation;
  const auto digest = crypto::sha256(padded.data(), pinLength);
  // Half of the SHA-256 digest is kept because clients send just these 16 bytes, encrypted, to
  // prove that they know the PIN.
  std::array<std::uint8_t, 16> hash{};
  std::copy(digest.begin(), digest.begin() + 16, hash.begin());
  pinHash_ = hash;
  pinRetries_ = kMaxPinRetries;
  consecutivePinFailures_ = 0;
  return status::kOk;
}

// Compares the client's PIN hash with the stored one and keeps both PIN counters. Callers make
// sure that a PIN is set and that neither counter has run out, as neither is tested here before a
// try is spent.
std::uint8_t Authenticator::verifyPinHash(const crypto::PinSecret& secret, const Value& pinHashEnc) {
  // A hash of the wrong length is refused before the counter goes down, so a malformed request
  // costs no try.
  if (pinHashEnc.byteString().size() != 16 + ivLength(secret)) return status::kInvalidParameter;
  // The try is spent before the comparison and given back by the refill after a match: from 8, a
  // wrong PIN leaves 7, while a right one goes to 7 and back to 8.
  --pinRetries_;
  const auto pinHash = *crypto::pinDecrypt(secret, pinHashEnc.byteString());
  if (!crypto::constantTimeEqual(pinHash.data(), pinHash_->data(), 16)) {
    // After a wrong PIN the agreed secret is worthless: the client has to fetch the new public key
    // and agree again before its next guess.
    keyAgreement_.regenerate();
    ++consecutivePinFailures_;
    // The permanent block is reported first. With 3 retries left, a third failure in a row meets
    // both conditions and answers kPinBlocked, since a power cycle would not help any more.
    if (pinRetries_ <= 0) return status::kPinBlocked;
    if (consecutivePinFailures_ >= kPinFailuresPerPowerCycle) return status::kPinAuthBlocked;
    return status::kPinInvalid;
  }
  // A verified PIN also lets the sensor match fingers again.
  pinRetries_ = kMaxPinRetries;
  uvRetries_ = kMaxUvRetries;
  consecutivePinFailures_ = 0;
  return status::kOk;
}

// Sets the first PIN. Once there is one, this answers kNotAllowed; otherwise a client could
// replace the PIN without knowing it. The client's proof here is an HMAC over the encrypted new
// PIN.
CtapAnswer Authenticator::setPin(const Value& request, int protocol) {
  std::uint8_t error = status::kOk;
  const Value* keyAgreement = param(request, 3, Type::Map, error);
  const Value* pinAuth = param(request, 4, Type::Bytes, error);
  const Value* newPinEnc = param(request, 5, Type::Bytes, error);
  if (error) return fail(error);
  if (!keyAgreement || !pinAuth || !newPinEnc) return fail(status::kMissingParameter);
  if (pinHash_) return fail(status::kNotAllowed);
  auto secret = agree(*keyAgreement, protocol, error);
  if (!secret) return fail(error);
  if (!pinAuthMatches(*secret, newPinEnc->byteString(), *pinAuth)) return fail(status::kPinAuthInvalid);
  error = storeNewPin(*secret, *newPinEnc);
  return error ? fail(error) : okEmpty();
}

// Replaces the PIN in a fixed order: the request's HMAC, then the old PIN, then the new one. A
// request whose HMAC does not match therefore costs no PIN try.
CtapAnswer Authenticator::changePin(const Value& request, int protocol) {
  std::uint8_t error = status::kOk;
  const Value* keyAgreement = param(request, 3, Type::Map, error);
  const Value* pinAuth = param(request, 4, Type::Bytes, error);
  const Value* newPinEnc = param(request, 5, Type::Bytes, error);
  const Value* pinHashEnc = param(request, 6, Type::Bytes, error);
  if (error) return fail(error);
  if (!keyAgreement || !pinAuth || !newPinEnc || !pinHashEnc) return fail(status::kMissingParameter);
  if (!pinHash_) return fail(status::kPinNotSet);
  // Both blocks are tested before any cryptography, so a blocked key neither counts down further
  // nor reveals whether the PIN was right.
  if (pinRetries_ <= 0) return fail(status::kPinBlocked);
  if (consecutivePinFailures_ >= kPinFailuresPerPowerCycle) return fail(status::kPinAuthBlocked);
  auto secret = agree(*keyAgreement, protocol, error);
  if (!secret) return fail(error);
  // The HMAC covers the new PIN followed by the old PIN's hash, both still encrypted. This ties
  // the two together, so neither can be exchanged on its own.
  std::vector<std::uint8_t> signedPart = newPinEnc->byteString();
  signedPart.insert(signedPart.end(), pinHashEnc->byteString().begin(), pinHashEnc->byteString().end());
  if (!pinAuthMatches(*secret, signedPart, *pinAuth)) return fail(status::kPinAuthInvalid);
  error = verifyPinHash(*secret, *pinHashEnc);
  if (error) return fail(error);
  // If the new PIN breaks the policy, the old one stays, but its check has already refilled the
  // counters. The forced change and the present token stay too, as they are cleared only further
  // down.
  error = storeNewPin(*secret, *newPinEnc);
  if (error) return fail(error);
  forcePinChange_ = false;
  // A token taken with the old PIN ends with it.
  forgetToken();
  return okEmpty();
}

// Serves 0x05, whose token has fixed permissions, and 0x09, where the client asks for permissions
// and may name a site. Parameters and permissions are checked before the PIN, so a request for
// something the key does not grant costs no try.
CtapAnswer Authenticator::getPinToken(const Value& request, int protocol, bool withPermissions) {
  std::uint8_t error = status::kOk;
  const Value* keyAgreement = param(request, 3, Type::Map, error);
  const Value* pinHashEnc = param(request, 6, Type::Bytes, error);
  const Value* permissions = withPermissions ? param(request, 9, Type::Unsigned, error) : nullptr;
  // The site a token may be bound to: only passkey management heeds it.
  const Value* rpId = withPermissions ? param(request, 0x0A, Type::Text, error) : nullptr;
  if (error) return fail(error);
  if (!keyAgreement || !pinHashEnc) return fail(status::kMissingParameter);
  if (withPermissions && (error = checkPermissions(permissions))) return fail(error);
  if (!pinHash_) return fail(status::kPinNotSet);
  if (pinRetries_ <= 0) return fail(status::kPinBlocked);
  if (consecutivePinFailures_ >= kPinFailuresPerPowerCycle) return fail(status::kPinAuthBlocked);
  auto secret = agree(*keyAgreement, protocol, error);
  if (!secret) return fail(error);
  error = verifyPinHash(*secret, *pinHashEnc);
  if (error) return fail(error);
  // The right PIN still counts as verified (the retries are back), but no token comes of it
  // until the PIN is changed.
  if (forcePinChange_) return fail(status::kPinPolicyViolation);
  if (!withPermissions) return grantToken(*secret, kPinTokenPermissions, true);
  // The cast loses nothing: checkPermissions has let through only bits within 0x0F.
  return grantToken(*secret, static_cast<std::uint8_t>(permissions->rawArgument()), false,
                    rpId ? std::optional<std::string>(rpId->textString()) : std::nullopt);
}

// Returns nothing on a match, otherwise the answer to send. Callers check beforehand that a finger
// is enrolled and that tries are left. A cancelled or timed-out wait costs no try; a finger that
// does not match costs one, and the eighth in a row answers kUvBlocked. A right PIN or a reset
// makes the sensor usable again.
std::optional<CtapAnswer> Authenticator::waitForMatchingFinger(UserWaiter& waiter) {
  const UserAnswer answer = waiter.waitForUser(WaitKind::Finger, config_.userActionTimeoutMs);
  if (answer.outcome != UserAnswer::Outcome::Finger) return answerForWait(answer);
  // A finger with any status but good is one the sensor does not match.
  if (answer.sampleStatus != 0) {
    --uvRetries_;
    return fail(uvRetries_ <= 0 ? status::kUvBlocked : status::kUvInvalid);
  }
  uvRetries_ = kMaxUvRetries;
  return std::nullopt;
}

// Absent, zero and not grantable have a status of their own. Asking for 0x05 on a key without
// passkey management leaves 0x04 outside the mask 0x0B and is refused; with passkey management the
// mask is 0x0F and it passes. The test runs on all 64 bits, so high bits are not cut off
// unnoticed.
std::uint8_t Authenticator::checkPermissions(const Value* permissions) const {
  if (!permissions) return status::kMissingParameter;
  if (permissions->rawArgument() == 0) return status::kInvalidParameter;
  const std::uint64_t grantable =
      kGrantablePermissions | (traits_.credentialCommand ? kPermissionCredentialManagement : 0);
  if (permissions->rawArgument() & ~grantable) return status::kUnauthorizedPermission;
  return status::kOk;
}

// The last step of all three ways to a token. Without permission tokens the present token bytes
// are handed out again, so clients that got them earlier can go on using them; only the lifetime
// and the use count start afresh.
CtapAnswer Authenticator::grantToken(const crypto::PinSecret& secret, std::uint8_t permissions, bool fromGetPinToken,
                                     std::optional<std::string> rpId) {
  if (traits_.permissionTokens) {
    // Every token granted replaces the one before, with the permissions asked for now.
    const auto token = crypto::randomBytes(pinToken_.size());
    std::copy(token.begin(), token.end(), pinToken_.begin());
    pinTokenPermissions_ = permissions;
    pinTokenProtocol_ = secret.protocol;
    pinTokenFromGetPinToken_ = fromGetPinToken;
    pinTokenRpId_ = std::move(rpId);
  }
  pinTokenIssued_ = true;
  pinTokenGrantedAt_ = std::chrono::steady_clock::now();
  // No value means unlimited uses, which is what a setting of 0 stands for.
  pinTokenUsesLeft_ = tokenUses_ > 0 ? std::optional<int>(tokenUses_) : std::nullopt;
  // The token leaves the key encrypted under the secret agreed in this request, so only that
  // client can read it.
  const auto encrypted = crypto::pinEncrypt(secret, {pinToken_.begin(), pinToken_.end()});
  return ok(Value::map().put(2, Value::bytes(encrypted)));
}

// Grants a token for a finger instead of a PIN. All refusals that can be known in advance come
// before the wait, so the user is not asked in vain. The secret is agreed beforehand as well and
// stays valid even if the pair is regenerated during the wait.
CtapAnswer Authenticator::getUvToken(const Value& request, int protocol, UserWaiter& waiter) {
  std::uint8_t error = status::kOk;
  const Value* keyAgreement = param(request, 3, Type::Map, error);
  const Value* permissions = param(request, 9, Type::Unsigned, error);
  const Value* rpId = param(request, 0x0A, Type::Text, error);
  if (error) return fail(error);
  if (!keyAgreement) return fail(status::kMissingParameter);
  if ((error = checkPermissions(permissions))) return fail(error);
  if (templates_.empty()) return fail(status::kNotAllowed);
  if (uvRetries_ <= 0) return fail(status::kUvBlocked);
  auto secret = agree(*keyAgreement, protocol, error);
  if (!secret) return fail(error);
  if (auto refused = waitForMatchingFinger(waiter)) return *refused;
  return grantToken(*secret, static_cast<std::uint8_t>(permissions->rawArgument()), false,
                    rpId ? std::optional<std::string>(rpId->textString()) : std::nullopt);
}

// ---- fingerprint management (0x40) ----

CtapAnswer Authenticator::fingerprint(const Value& request, const std::uint8_t* params, UserWaiter& waiter) {
  // Works in two stages. Sensor facts, the profile's vendor sub-commands and cancelling are
  // answered at once, without a token; enrolling, listing, renaming and deleting go on to the
  // token check and a second switch.
  std::uint8_t error = status::kOk;
  const Value* getModality = param(request, 6, Type::Bool, error);
  const Value* modality = param(request, 1, Type::Unsigned, error);
  const Value* subCommand = param(request, 2, Type::Unsigned, error);
  const Value* subParams = param(request, 3, Type::Map, error);
  const Value* protocol = param(request, 4, Type::Unsigned, error);
  const Value* pinAuth = param(request, 5, Type::Bytes, error);
  if (error) return fail(error);
  // Answered before modality and sub-command are required, because a client asking for the
  // modality does not know it yet.
  if (getModality && getModality->boolValue()) return ok(Value::map().put(1, Value::uint(1)));
  if (!modality || !subCommand) return fail(status::kMissingParameter);
  if (modality->rawArgument() != 1) return fail(status::kInvalidParameter);

  const std::uint64_t sub = subCommand->rawArgument();
  switch (sub) {
    // Under 2 stands the kind of sensor, 1 for one that is touched rather than swiped, and under 3
    // the number of good samples an enrolment takes.
    case 0x07: {
      Value info = Value::map();
      info.put(2, Value::uint(1));
      info.put(3, Value::uint(static_cast<std::uint64_t>(config_.samplesPerEnrollment)));
      if (traits_.sensorInfoTellsNameLimit) info.put(8, Value::uint(traits_.maxTemplateFriendlyName));
      return ok(std::move(info));
    }
    case 0xF0:
      if (!traits_.vendorSubcommands) return fail(status::kInvalidSubcommand);
      return listTemplates();
    case 0xF2:
      if (!traits_.vendorSubcommands) return fail(status::kInvalidSubcommand);
      return ok(Value::map().put(0xF2, Value::uint(static_cast<std::uint64_t>(uvRetries_))));
    // Cancelling needs no token and also succeeds when no enrolment is open.
    case 0x03: enrollment_.reset(); return okEmpty();
    // Listed one by one so that an unknown sub-command is refused here, before a token use is
    // spent on it.
    case 0x01:
    case 0x02:
    case 0x04:
    case 0x05:
    case 0x06: break;
    default: return fail(status::kInvalidSubcommand);
  }

  // The rest changes or reveals enrolments: authenticated with the PIN token over
  // modality || subCommand || subCommandParams exactly as they arrived (the same for both
  // command bytes).
  if (!protocol) return fail(status::kMissingParameter);
  if (!offersProtocol(protocol->rawArgument())) return fail(status::kInvalidParameter);
  if (!pinAuth) return fail(status::kPinRequired);
  // Listing, for example, signs the two bytes 01 04. The casts lose nothing, since modality is 1
  // and the sub-command is one of those that left the switch above.
  std::vector<std::uint8_t> message = {static_cast<std::uint8_t>(modality->rawArgument()),
                                       static_cast<std::uint8_t>(sub)};
  // The received bytes are copied rather than encoded again: an encoding that differed in a single
  // byte would make the client's HMAC fail.
  if (subParams) message.insert(message.end(), params + subParams->sourceBegin(), params + subParams->sourceEnd());
  if (!tokenAuthorises(static_cast<int>(protocol->rawArgument()), message, *pinAuth, kPermissionBioEnroll))
    return fail(status::kPinAuthInvalid);

  // A use of the token is spent by now, even if the parameters turn out to be missing or wrong
  // below.
  switch (sub) {
    case 0x01: return enrollBegin(subParams, waiter);
    case 0x02: return enrollCapture(subParams, waiter);
    case 0x04: return listTemplates();
    case 0x05: {
      if (!subParams) return fail(status::kMissingParameter);
      const Value* id = param(*subParams, 1, Type::Bytes, error);
      const Value* name = param(*subParams, 2, Type::Text, error);
      if (error) return fail(error);
      if (!id || !name) return fail(status::kMissingParameter);
      // The limit counts bytes, not characters, and is tested before the id is looked up, so a
      // name that is too long gets its status even for an unknown template.
      if (name->textString().size() > traits_.maxTemplateFriendlyName) return fail(traits_.nameTooLongStatus);
      auto found = std::find_if(templates_.begin(), templates_.end(),
                                [&](const Template& t) { return t.id == id->byteString(); });
      if (found == templates_.end()) return fail(traits_.unknownTemplateStatus);
      found->name = name->textString();
      return okEmpty();
    }
    default: {  // 0x06
      if (!subParams) return fail(status::kMissingParameter);
      const Value* id = param(*subParams, 1, Type::Bytes, error);
      if (error) return fail(error);
      if (!id) return fail(status::kMissingParameter);
      auto found = std::find_if(templates_.begin(), templates_.end(),
                                [&](const Template& t) { return t.id == id->byteString(); });
      if (found == templates_.end()) return fail(traits_.unknownTemplateStatus);
      // With the last template gone, getInfo reports uv as false and tokens can no longer be had
      // by finger.
      templates_.erase(found);
      return okEmpty();
    }
  }
}

// Checks a request's HMAC against the current token. Lifetime and uses come first, then permission
// and protocol, then the HMAC; a use is deducted only when all of it passes, so a wrong pinAuth
// costs none. With one use per token, the first good request leaves 0, and the next one finds the
// token dead and gets it wiped.
bool Authenticator::tokenAuthorises(int protocol, const std::vector<std::uint8_t>& message, const Value& pinAuth,
                                    std::uint8_t permission, bool getPinTokenWillDo) {
  if (!tokenLive()) {
    // Expired or used up: gone for good, as if the key had been power cycled.
    if (pinTokenIssued_) forgetToken();
    return false;
  }
  // The second half serves the preview command: a token from getPinToken has bits 0x03, which lack
  // the 0x04 asked for, yet it is let through.
  const bool permitted = (pinTokenPermissions_ & permission) || (getPinTokenWillDo && pinTokenFromGetPinToken_);
  if (traits_.permissionTokens && (pinTokenProtocol_ != protocol || !permitted)) return false;
  if (!crypto::pinVerify(protocol, pinToken_.data(), pinToken_.size(), message, pinAuth.byteString())) return false;
  // The last use is not ended here: the request it authorises may still look at the token's
  // site binding. The next request finds it used up.
  if (pinTokenUsesLeft_) --*pinTokenUsesLeft_;
  return true;
}

// Judges without changing anything, so stateJson can ask too; wiping a dead token is left to
// tokenAuthorises. A lifetime of 0 means no expiry, and the limit itself still counts: with 5000
// ms a token is good at exactly 5000.
bool Authenticator::tokenLive() const {
  if (!pinTokenIssued_) return false;
  if (pinTokenUsesLeft_ && *pinTokenUsesLeft_ <= 0) return false;
  return tokenLifetimeMs_ == 0 ||
         std::chrono::steady_clock::now() - pinTokenGrantedAt_ <= std::chrono::milliseconds(tokenLifetimeMs_);
}

// Replacing the bytes matters as much as clearing the flag: without permission tokens grantToken
// hands out whatever is stored here, and a client's old token would come back to life with the
// next grant.
void Authenticator::forgetToken() {
  const auto token = crypto::randomBytes(pinToken_.size());
  std::copy(token.begin(), token.end(), pinToken_.begin());
  pinTokenIssued_ = false;
  pinTokenPermissions_ = 0;
  pinTokenProtocol_ = 0;
  pinTokenFromGetPinToken_ = false;
  pinTokenRpId_.reset();
  pinTokenUsesLeft_.reset();
}

// Applies to the current token as well and starts its count again: with 1 use left, setting 5
// leaves 5.
void Authenticator::setTokenUses(int uses) {
  tokenUses_ = uses;
  if (pinTokenIssued_) pinTokenUsesLeft_ = uses > 0 ? std::optional<int>(uses) : std::nullopt;
}

// Switching on is refused, with the state unchanged, where the profile has no such policy;
// switching off succeeds on any profile. setAlwaysUv keeps the same rule.
bool Authenticator::setForcePinChange(bool on) {
  if (on && !traits_.pinUvPolicies) return false;
  forcePinChange_ = on;
  return true;
}

bool Authenticator::setAlwaysUv(bool on) {
  if (on && !traits_.pinUvPolicies) return false;
  alwaysUv_ = on;
  return true;
}

// Draws until the id is neither all zero nor in use. The loop relies on there being free ids: with
// one-byte ids there are just 255, so the template capacity has to stay below that.
std::vector<std::uint8_t> Authenticator::newTemplateId() const {
  for (;;) {
    auto id = crypto::randomBytes(traits_.templateIdLength);
    if (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; })) continue;
    bool taken = std::any_of(templates_.begin(), templates_.end(), [&](const Template& t) { return t.id == id; });
    if (!taken) return id;
  }
}

// Opens an enrolment and takes its first sample. Nothing enters templates_ until the last good
// sample, so an abandoned enrolment takes up no room.
CtapAnswer Authenticator::enrollBegin(const Value* params, UserWaiter& waiter) {
  std::uint8_t error = status::kOk;
  const Value* timeout = params ? param(*params, 3, Type::Unsigned, error) : nullptr;
  if (error) return fail(error);
  if (static_cast<int>(templates_.size()) >= config_.templateCapacity) return fail(status::kFpDatabaseFull);
  // Replaces an enrolment that is still open; its samples are lost and its id is no longer
  // accepted.
  enrollment_ = Enrollment{newTemplateId(), config_.samplesPerEnrollment};
  // The client's timeout is capped before it is narrowed: 4294967296 becomes 4294967295 ms instead
  // of wrapping to 0.
  const auto limit = timeout ? static_cast<std::uint32_t>(std::min<std::uint64_t>(timeout->rawArgument(), 0xFFFFFFFF))
                             : config_.userActionTimeoutMs;
  return takeSample(waiter, limit, true);
}

CtapAnswer Authenticator::enrollCapture(const Value* params, UserWaiter& waiter) {
  if (!params) return fail(status::kMissingParameter);
  std::uint8_t error = status::kOk;
  const Value* id = param(*params, 1, Type::Bytes, error);
  const Value* timeout = param(*params, 3, Type::Unsigned, error);
  if (error) return fail(error);
  if (!id) return fail(status::kMissingParameter);
  // Samples go only to the enrolment that is open now. A wrong id is refused without ending that
  // enrolment.
  if (!enrollment_ || enrollment_->id != id->byteString()) return fail(status::kInvalidParameter);
  const auto limit = timeout ? static_cast<std::uint32_t>(std::min<std::uint64_t>(timeout->rawArgument(), 0xFFFFFFFF))
                             : config_.userActionTimeoutMs;
  return takeSample(waiter, limit, false);
}

// Shared by the first and the later captures. Only samples with status 0 count: with 3 required,
// the sequence good, bad, good, good reports 2, 2, 1 and 0 remaining, and at 0 the template is
// stored.
CtapAnswer Authenticator::takeSample(UserWaiter& waiter, std::uint32_t timeoutMs, bool first) {
  const UserAnswer answer = waiter.waitForUser(WaitKind::Finger, timeoutMs);
  if (answer.outcome != UserAnswer::Outcome::Finger) {
    // A cancelled, timed-out or interrupted capture ends the enrolment.
    enrollment_.reset();
    return answerForWait(answer);
  }
  if (!enrollment_) return fail(status::kInvalidParameter);  // cancelled by a control action meanwhile
  // The sample's status as the answer's status byte: no body, so the client learns neither the
  // template nor what remains; the enrolment stays open and counts nothing.
  if (answer.bareStatus && answer.sampleStatus != 0) return fail(static_cast<std::uint8_t>(answer.sampleStatus));
  if (answer.sampleStatus == 0) --enrollment_->remaining;
  Value body = Value::map();
  // The client learns the id from the first answer and has to send it with each later capture.
  if (first) body.put(4, Value::bytes(enrollment_->id));
  body.put(5, Value::uint(static_cast<std::uint64_t>(answer.sampleStatus)));
  body.put(6, Value::uint(static_cast<std::uint64_t>(enrollment_->remaining)));
  if (enrollment_->remaining == 0) {
    // New templates have no name until the client sets one with sub-command 0x05. The answer is
    // already complete here, which matters because the next line discards the enrolment it was
    // built from.
    templates_.push_back(Template{enrollment_->id, ""});
    enrollment_.reset();
  } else if (traits_.fullDatabaseSampleEndsEnrollment && answer.sampleStatus == kSampleDatabaseFull) {
    // On such a profile a full store ends the enrolment, so a further capture with this id answers
    // kInvalidParameter. On others it stays open and the client may try again.
    enrollment_.reset();
  }
  return ok(std::move(body));
}

// Answers both the standard listing, which needs a token, and the vendor one, which does not. With
// no templates the answer is an error status, not an empty list.
CtapAnswer Authenticator::listTemplates() const {
  if (templates_.empty()) return fail(status::kInvalidOption);
  std::vector<Value> list;
  for (const auto& t : templates_) {
    Value entry = Value::map();
    entry.put(1, Value::bytes(t.id));
    // The prototype names every entry, empty or not (its clients index the name
    // unconditionally); a standard key lists a nameless template without one.
    if (!(traits_.namelessWithoutName && t.name.empty())) entry.put(2, Value::text(t.name));
    list.push_back(std::move(entry));
  }
  return ok(Value::map().put(7, Value::array(std::move(list))));
}

// ---- passkey management (0x0A, or the preview command 0x41) ----

CtapAnswer Authenticator::credentialManagement(const Value& request, const std::uint8_t* params,
                                               std::uint32_t channel, std::optional<Enumeration>& previous) {
  // Next requests are served from the list prepared earlier; the others go through the token check
  // first and then act on passkeys_. The enumeration arrives in previous because handle() has
  // already taken it out of the member.
  std::uint8_t error = status::kOk;
  const Value* subCommand = param(request, 1, Type::Unsigned, error);
  const Value* subParams = param(request, 2, Type::Map, error);
  const Value* protocol = param(request, 3, Type::Unsigned, error);
  const Value* pinAuth = param(request, 4, Type::Bytes, error);
  if (error) return fail(error);
  if (!subCommand) return fail(status::kMissingParameter);
  const std::uint64_t sub = subCommand->rawArgument();

  switch (sub) {
    case kEnumerateRpsNext:
    case kEnumerateCredentialsNext: {
      // The next answer of the enumeration this channel began with its request just before.
      if (!previous || previous->nextSubCommand != sub || previous->channel != channel) return fail(status::kNotAllowed);
      // There is a front element because an enumeration is stored only while answers remain. These
      // requests carry no proof of their own and rest on the one given at the beginning. With
      // three sites, the first answer and two next requests deliver them all; a third next request
      // answers kNotAllowed.
      Value next = std::move(previous->remaining.front());
      previous->remaining.erase(previous->remaining.begin());
      if (!previous->remaining.empty()) enumeration_ = std::move(previous);
      return ok(std::move(next));
    }
    case kGetCredsMetadata:
    case kEnumerateRpsBegin:
    case kEnumerateCredentialsBegin:
    case kDeleteCredential: break;
    case kUpdateUserInformation:
      if (traits_.updatesUserInformation) break;
      return fail(status::kInvalidSubcommand);
    default: return fail(status::kInvalidSubcommand);
  }

  // The rest is authenticated with the PIN token over subCommand || subCommandParams exactly as
  // they arrived. The standard command wants a token with the credential management permission;
  // the preview command takes getPinToken's token too, as keys of that time had no other.
  if (!pinHash_) return fail(status::kPinNotSet);
  if (!pinAuth) return fail(status::kPinRequired);
  if (!protocol) return fail(status::kMissingParameter);
  if (!offersProtocol(protocol->rawArgument())) return fail(status::kInvalidParameter);
  // Only the sub-command byte precedes the parameters here, unlike fingerprint management, where
  // the modality comes before it. A metadata request thus signs the single byte 01.
  std::vector<std::uint8_t> message = {static_cast<std::uint8_t>(sub)};
  if (subParams) message.insert(message.end(), params + subParams->sourceBegin(), params + subParams->sourceEnd());
  if (!tokenAuthorises(static_cast<int>(protocol->rawArgument()), message, *pinAuth, kPermissionCredentialManagement,
                       traits_.credentialCommand == kCredentialManagementPreview))
    return fail(status::kPinAuthInvalid);

  switch (sub) {
    case kGetCredsMetadata: {
      // The counts cover all sites, so a token bound to one site may not read them.
      if (!tokenServesSite(std::nullopt)) return fail(status::kPinAuthInvalid);
      // Signed arithmetic lets the free room be cut off at 0: a capacity of 25 with 3 passkeys
      // gives 22, and more passkeys than capacity give 0 rather than a huge unsigned number.
      const auto count = static_cast<std::int64_t>(passkeys_.size());
      return ok(Value::map()
                    .put(1, Value::uint(static_cast<std::uint64_t>(count)))
                    .put(2, Value::uint(static_cast<std::uint64_t>(std::max<std::int64_t>(0, passkeyCapacity_ - count)))));
    }
    case kEnumerateRpsBegin: {
      if (!tokenServesSite(std::nullopt)) return fail(status::kPinAuthInvalid);
      // Sites in the order their first passkey was stored.
      std::vector<Value> answers;
      // A site is listed once, however many passkeys it has, and its name comes from the first of
      // them.
      std::vector<std::string> seen;
      for (const Passkey& passkey : passkeys_) {
        if (std::find(seen.begin(), seen.end(), passkey.rpId) != seen.end()) continue;
        seen.push_back(passkey.rpId);
        const auto hash = rpIdHash(passkey.rpId);
        answers.push_back(Value::map().put(3, rpEntity(passkey)).put(4, Value::bytes({hash.begin(), hash.end()})));
      }
      return beginEnumeration(kEnumerateRpsNext, channel, std::move(answers), 5);
    }
    case kEnumerateCredentialsBegin: {
      if (!subParams) return fail(status::kMissingParameter);
      const Value* hash = param(*subParams, 1, Type::Bytes, error);
      if (error) return fail(error);
      if (!hash) return fail(status::kMissingParameter);
      // The request names the site by hash only, so the token's site has to be hashed before the
      // two can be compared.
      if (pinTokenRpId_) {
        const auto bound = rpIdHash(*pinTokenRpId_);
        if (!std::equal(bound.begin(), bound.end(), hash->byteString().begin(), hash->byteString().end()))
          return fail(status::kPinAuthInvalid);
      }
      std::vector<Value> answers;
      for (const Passkey& passkey : passkeys_) {
        const auto own = rpIdHash(passkey.rpId);
        // This form of std::equal compares the lengths too, so a hash that is not 32 bytes long
        // matches nothing and ends in kNoCredentials.
        if (std::equal(own.begin(), own.end(), hash->byteString().begin(), hash->byteString().end()))
          answers.push_back(credentialEntry(passkey));
      }
      return beginEnumeration(kEnumerateCredentialsNext, channel, std::move(answers), 9);
    }
    default: break;
  }

  // Deleting and updating name one passkey by its credential descriptor.
  if (!subParams) return fail(status::kMissingParameter);
  const Value* descriptor = param(*subParams, 2, Type::Map, error);
  const Value* user = sub == kUpdateUserInformation ? param(*subParams, 3, Type::Map, error) : nullptr;
  if (error) return fail(error);
  if (!descriptor || (sub == kUpdateUserInformation && !user)) return fail(status::kMissingParameter);
  const Value* id = member(*descriptor, "id", Type::Bytes, error);
  if (error) return fail(error);
  if (!id) return fail(status::kMissingParameter);
  auto found = std::find_if(passkeys_.begin(), passkeys_.end(),
                            [&](const Passkey& p) { return p.credentialId == id->byteString(); });
  if (found == passkeys_.end()) return fail(status::kNoCredentials);
  // Comes after the lookup because the site is known only from the passkey that was found.
  if (!tokenServesSite(found->rpId)) return fail(status::kPinAuthInvalid);
  if (sub == kDeleteCredential) {
    passkeys_.erase(found);
    return okEmpty();
  }
  const Value* userId = member(*user, "id", Type::Bytes, error);
  const Value* name = member(*user, "name", Type::Text, error);
  const Value* displayName = member(*user, "displayName", Type::Text, error);
  if (error) return fail(error);
  if (!userId) return fail(status::kMissingParameter);
  // An update may change names but not the user id, which together with the site identifies whose
  // passkey it is.
  if (userId->byteString() != found->userId) return fail(status::kInvalidParameter);
  // The names given replace the stored ones; a name left out is removed.
  found->userName = name ? std::optional<std::string>(name->textString()) : std::nullopt;
  found->displayName = displayName ? std::optional<std::string>(displayName->textString()) : std::nullopt;
  return okEmpty();
}

// A token without a site passes for all questions. One bound to a site passes for that site's id
// and fails for another id, as well as for nullopt, which callers use for questions across sites.
bool Authenticator::tokenServesSite(const std::optional<std::string>& rpId) const {
  // A token bound to a site serves that site's passkeys only, and nothing that spans sites.
  return !pinTokenRpId_ || (rpId && *rpId == *pinTokenRpId_);
}

// Sends the first answer and keeps the rest for next requests on the same channel. totalKey
// differs because the two listings report their total under different keys.
CtapAnswer Authenticator::beginEnumeration(std::uint64_t nextSubCommand, std::uint32_t channel,
                                           std::vector<Value> answers, std::int64_t totalKey) {
  if (answers.empty()) return fail(status::kNoCredentials);
  Value first = std::move(answers.front());
  // Must come before the erase, so that the total includes the first answer: of 3 answers, the
  // first says 3 and 2 are kept. Its moved-from element still counts towards the size.
  first.put(totalKey, Value::uint(answers.size()));
  answers.erase(answers.begin());
  // Nothing is kept for a single answer; credentialManagement relies on a stored enumeration not
  // being empty.
  if (!answers.empty()) enumeration_ = Enumeration{nextSubCommand, channel, std::move(answers)};
  return ok(std::move(first));
}

// Adds a passkey from outside the client protocol. A second one for the same site and user is
// refused here, whereas makeCredential replaces the old one. On refusal why is filled and the
// store is unchanged; an empty credential id asks for a random one.
std::optional<std::vector<std::uint8_t>> Authenticator::addPasskey(Passkey passkey, std::string& why) {
  if (static_cast<int>(passkeys_.size()) >= passkeyCapacity_) {
    why = "no room for another passkey";
    return std::nullopt;
  }
  if (std::any_of(passkeys_.begin(), passkeys_.end(),
                  [&](const Passkey& p) { return p.rpId == passkey.rpId && p.userId == passkey.userId; })) {
    why = "the site has a passkey for that user id already";
    return std::nullopt;
  }
  auto sameId = [&](const Passkey& p) { return p.credentialId == passkey.credentialId; };
  if (!passkey.credentialId.empty() && std::any_of(passkeys_.begin(), passkeys_.end(), sameId)) {
    why = "the credential id is taken";
    return std::nullopt;
  }
  return storePasskey(std::move(passkey)).credentialId;
}

// Callers have already checked room and the user's uniqueness. A given id is kept if it is free;
// an empty or taken one is replaced by random ids until one is free. The public key is freshly
// made, whatever the caller put there. The reference holds until passkeys_ next changes, so
// callers copy from it at once.
const Passkey& Authenticator::storePasskey(Passkey passkey) {
  auto taken = [&](const std::vector<std::uint8_t>& id) {
    return std::any_of(passkeys_.begin(), passkeys_.end(), [&](const Passkey& p) { return p.credentialId == id; });
  };
  while (passkey.credentialId.empty() || taken(passkey.credentialId))
    passkey.credentialId = crypto::randomBytes(kNewCredentialIdLength);
  passkey.publicKey = crypto::newP256PublicKey();
  passkeys_.push_back(std::move(passkey));
  return passkeys_.back();
}

// ---- makeCredential ----

CtapAnswer Authenticator::makeCredential(const Value& request, UserWaiter& waiter) {
  // Goes from cheap to costly: first the whole request is checked, then who verifies the user,
  // then whether there is room, and only then does the key wait for the user. The store changes at
  // the very end, so a refusal on the way leaves the passkeys as they were.
  std::uint8_t error = status::kOk;
  const Value* clientDataHash = param(request, 1, Type::Bytes, error);
  const Value* rp = param(request, 2, Type::Map, error);
  const Value* user = param(request, 3, Type::Map, error);
  const Value* algorithms = param(request, 4, Type::Array, error);
  const Value* excludeList = param(request, 5, Type::Array, error);
  param(request, 6, Type::Map, error);  // extensions: none of them changes what the key does
  const Value* options = param(request, 7, Type::Map, error);
  const Value* pinAuth = param(request, 8, Type::Bytes, error);
  const Value* protocol = param(request, 9, Type::Unsigned, error);
  if (error) return fail(error);
  if (!clientDataHash || !rp || !user || !algorithms) return fail(status::kMissingParameter);
  const Value* rpId = member(*rp, "id", Type::Text, error);
  const Value* rpName = member(*rp, "name", Type::Text, error);
  const Value* userId = member(*user, "id", Type::Bytes, error);
  const Value* userName = member(*user, "name", Type::Text, error);
  const Value* displayName = member(*user, "displayName", Type::Text, error);
  if (error) return fail(error);
  if (!rpId || !userId) return fail(status::kMissingParameter);
  // Allows 1 to 64 bytes.
  if (userId->byteString().empty() || userId->byteString().size() > kMaxUserIdLength)
    return fail(status::kInvalidLength);

  // Only the form is checked here; the HMAC comes later, so that a malformed request does not
  // spend a token use. After this block a pinAuth implies a protocol, which the later check
  // dereferences.
  if (pinAuth) {
    if (!protocol) return fail(status::kMissingParameter);
    if (!offersProtocol(protocol->rawArgument())) return fail(status::kInvalidParameter);
  }

  // The client lists what it accepts; the key makes ES256 keys only. Entries of other types are
  // passed over, entries without a type or an algorithm are not.
  bool es256 = false;
  // Goes on to the end even after ES256 has been found, so a malformed entry further back still
  // fails the request.
  for (const Value& entry : algorithms->items()) {
    if (entry.type() != Type::Map) return fail(status::kCborUnexpectedType);
    const Value* type = member(entry, "type", Type::Text, error);
    const Value* algorithm = anyMember(entry, "alg");
    if (error) return fail(error);
    if (!type || !algorithm) return fail(status::kMissingParameter);
    if (!algorithm->isInteger()) return fail(status::kCborUnexpectedType);
    if (type->textString() == "public-key" && algorithm->asInt() == kEs256) es256 = true;
  }
  if (!es256) return fail(status::kUnsupportedAlgorithm);

  // Points into the decoded request instead of copying the ids; the request outlives this call,
  // including the wait for the user.
  std::vector<const std::vector<std::uint8_t>*> excluded;
  if (excludeList) {
    for (const Value& entry : excludeList->items()) {
      if (entry.type() != Type::Map) return fail(status::kCborUnexpectedType);
      const Value* id = member(entry, "id", Type::Bytes, error);
      const Value* type = member(entry, "type", Type::Text, error);
      if (error) return fail(error);
      if (!id || !type) return fail(status::kMissingParameter);
      excluded.push_back(&id->byteString());
    }
  }

  bool resident = false;
  bool builtInUv = false;
  if (options) {
    // Options with other names are passed over, but their values must still be booleans.
    for (const auto& [name, value] : options->entries()) {
      if (name.type() != Type::Text || value.type() != Type::Bool) return fail(status::kCborUnexpectedType);
      // A credential is always made with the user present.
      if (name.textString() == "up" && !value.boolValue()) return fail(status::kInvalidOption);
      if (name.textString() == "rk") resident = value.boolValue();
      // The client's PIN token verifies the user already; otherwise the finger does.
      if (name.textString() == "uv") builtInUv = value.boolValue() && !pinAuth;
    }
  }

  // alwaysUv: a request that verifies nobody is verified by the key's own finger where one is
  // enrolled and the sensor is not blocked; otherwise the client must bring a token, or set a PIN
  // first.
  if (alwaysUv_ && !pinAuth && !builtInUv) {
    // The last branch is reached with no PIN set, a finger enrolled and no sensor tries left:
    // there is then no way to verify the user at all.
    if (!templates_.empty() && uvRetries_ > 0)
      builtInUv = true;
    else if (pinHash_)
      return fail(status::kPinRequired);
    else if (templates_.empty())
      return fail(status::kPinNotSet);
    else
      return fail(status::kUvBlocked);
  }

  bool verified = false;
  if (pinAuth) {
    if (!pinHash_) return fail(status::kPinNotSet);
    // A token may make credentials (getPinToken's may too) for the site it is bound to, if any.
    if (!tokenAuthorises(static_cast<int>(protocol->rawArgument()), clientDataHash->byteString(), *pinAuth,
                         kPermissionMakeCredential) ||
        (pinTokenRpId_ && *pinTokenRpId_ != rpId->textString()))
      return fail(status::kPinAuthInvalid);
    verified = true;
  } else if (builtInUv) {
    // Asking for built-in verification on a key without an enrolled finger is an unsupported
    // option, not a failed attempt.
    if (templates_.empty()) return fail(status::kInvalidOption);
    if (uvRetries_ <= 0) return fail(status::kUvBlocked);
  } else if (pinHash_) {
    // Once a PIN is set, a request must verify the user somehow. On a key without a PIN a touch is
    // enough, and the credential is made without the verified flag.
    return fail(status::kPinRequired);
  }

  // The passkey of the same user on the site gives way to the new one; otherwise it needs room.
  // Told before the user is asked for, who would touch the key in vain, and again after, as the
  // control channel may have changed the store meanwhile.
  auto sameUser = [&](const Passkey& p) { return p.rpId == rpId->textString() && p.userId == userId->byteString(); };
  // Matters only for passkeys the key stores. With room for 2 and both places taken, a new user is
  // refused, but one of the two existing users is not, since the old passkey frees its place.
  auto storeFull = [&] {
    return resident && std::none_of(passkeys_.begin(), passkeys_.end(), sameUser) &&
           static_cast<int>(passkeys_.size()) >= passkeyCapacity_;
  };
  if (storeFull()) return fail(status::kKeyStoreFull);

  // The user: a finger that matches both verifies and shows presence; otherwise a touch.
  if (builtInUv) {
    if (auto refused = waitForMatchingFinger(waiter)) return *refused;
    verified = true;
  } else {
    const UserAnswer answer = waiter.waitForUser(WaitKind::Touch, config_.userActionTimeoutMs);
    if (answer.outcome != UserAnswer::Outcome::Touched) return answerForWait(answer);
  }
  // A passkey of the site the client names in its exclude list is there already.
  const bool exists = std::any_of(passkeys_.begin(), passkeys_.end(), [&](const Passkey& p) {
    return p.rpId == rpId->textString() &&
           std::any_of(excluded.begin(), excluded.end(), [&](const auto* id) { return *id == p.credentialId; });
  });
  // Told only after the user has acted, so a website cannot find out unnoticed whether the key
  // holds one of the listed credentials.
  if (exists) return fail(status::kCredentialExcluded);
  if (storeFull()) return fail(status::kKeyStoreFull);

  Passkey made{.rpId = rpId->textString(),
               .rpName = optionalText(rpName),
               .userId = userId->byteString(),
               .userName = optionalText(userName),
               .displayName = optionalText(displayName),
               .credentialId = {},
               .publicKey = {}};
  if (resident) {
    // The old passkey goes before the new one comes, so a full store is not exceeded for a moment
    // and the same user is not stored twice.
    passkeys_.erase(std::remove_if(passkeys_.begin(), passkeys_.end(), sameUser), passkeys_.end());
    // Copied back because the id and public key are chosen in there, and the answer below needs
    // them.
    made = storePasskey(std::move(made));
  } else {
    // A credential the key does not keep: it signs nothing, so no key handle has to carry the key.
    made.credentialId = crypto::randomBytes(kNewCredentialIdLength);
    made.publicKey = crypto::newP256PublicKey();
  }

  // authenticatorData: rpIdHash, flags, signature counter (nothing signed yet: 0), then the
  // attested credential: AAGUID, credential id length and id, the COSE public key.
  const auto hash = rpIdHash(made.rpId);
  // Byte offsets for a 16-byte AAGUID and a 16-byte id: hash at 0, flags at 32, counter at 33,
  // AAGUID at 37, id length at 53, id at 55 and the public key at 71.
  std::vector<std::uint8_t> authData(hash.begin(), hash.end());
  authData.push_back(
      static_cast<std::uint8_t>(kFlagUserPresent | (verified ? kFlagUserVerified : 0) | kFlagAttestedCredentialData));
  authData.insert(authData.end(), {0, 0, 0, 0});
  const auto& aaguid = config_.identity.aaguid;
  authData.insert(authData.end(), aaguid.begin(), aaguid.end());
  // The length is two bytes, high byte first: 16 is written as 00 10.
  authData.push_back(static_cast<std::uint8_t>(made.credentialId.size() >> 8));
  authData.push_back(static_cast<std::uint8_t>(made.credentialId.size()));
  authData.insert(authData.end(), made.credentialId.begin(), made.credentialId.end());
  // No length is written for the key, as a CBOR map shows by itself where it ends.
  const auto cose = coseKey(made.publicKey).encode();
  authData.insert(authData.end(), cose.begin(), cose.end());
  // No attestation: format "none" with an empty statement.
  return ok(Value::map().put(1, Value::text("none")).put(2, Value::bytes(std::move(authData))).put(3, Value::map()));
}

// ---- reset ----

CtapAnswer Authenticator::reset(UserWaiter& waiter) {
  // Measured when the request arrives, so time spent waiting for the touch does not count. With a
  // window of 10000 ms, a reset is still taken at exactly 10000; without the restriction it is
  // taken at any time.
  if (config_.resetOnlyAfterPowerUp &&
      std::chrono::steady_clock::now() - poweredUpAt_ > std::chrono::milliseconds(config_.resetWindowMs))
    return fail(status::kNotAllowed);
  // Nothing is erased until the touch has come; a cancelled or timed-out reset leaves the key as
  // it was.
  const UserAnswer answer = waiter.waitForUser(WaitKind::Touch, config_.userActionTimeoutMs);
  if (answer.outcome != UserAnswer::Outcome::Touched) return answerForWait(answer);
  pinHash_.reset();
  pinRetries_ = kMaxPinRetries;
  uvRetries_ = kMaxUvRetries;
  templates_.clear();
  passkeys_.clear();
  enrollment_.reset();
  // A reset key is under no PIN policy: with the PIN gone there is none to change.
  forcePinChange_ = false;
  // Also makes secrets and tokens from before the reset useless. The token's lifetime and use
  // settings stay, as does the power-up time, so a second reset falls under the same window.
  keyAgreement_.regenerate();
  forgetToken();
  consecutivePinFailures_ = 0;
  return okEmpty();
}

// ---- presets and state ----

bool Authenticator::presetPin(const std::string& pin) {
  // Same limits as for a PIN set by a client, counted in bytes. Failure leaves the present PIN and
  // counters alone.
  if (pin.size() < 4 || pin.size() > 63) return false;
  // Must hash just as storeNewPin does, or clients could not prove a preset PIN.
  const auto digest = crypto::sha256(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size());
  std::array<std::uint8_t, 16> hash{};
  std::copy(digest.begin(), digest.begin() + 16, hash.begin());
  pinHash_ = hash;
  pinRetries_ = kMaxPinRetries;
  consecutivePinFailures_ = 0;
  return true;
}

// Removes the PIN without the rest of a reset: templates, passkeys and the sensor's tries stay.
// The token is no longer accepted afterwards.
void Authenticator::clearPin() {
  pinHash_.reset();
  pinRetries_ = kMaxPinRetries;
  pinTokenIssued_ = false;
}

// Stores a finished template without taking samples. An empty id asks for a random one; a full
// store or an id in use gives false and changes nothing.
bool Authenticator::addTemplate(const std::string& name, std::vector<std::uint8_t> id) {
  if (static_cast<int>(templates_.size()) >= config_.templateCapacity) return false;
  if (id.empty()) id = newTemplateId();
  if (std::any_of(templates_.begin(), templates_.end(), [&](const Template& t) { return t.id == id; })) return false;
  templates_.push_back(Template{std::move(id), name});
  return true;
}

// Puts the JSON together by hand, so free text must go through jsonString to be escaped; ids and
// hashes are written as hex and need no escaping.
std::string Authenticator::stateJson() const {
  std::string out = "{";
  out += "\"profile\":\"" + std::string(traits_.name) + "\",";
  out += "\"pinSet\":" + std::string(pinHash_ ? "true" : "false");
  out +=
      ",\"pinHash\":" + (pinHash_ ? "\"" + cbor::hex(pinHash_->data(), pinHash_->size()) + "\"" : std::string("null"));
  out += ",\"pinRetries\":" + std::to_string(pinRetries_);
  out += ",\"pinFailuresThisPowerCycle\":" + std::to_string(consecutivePinFailures_);
  // Reports whether the token still works, not the stored flag: an expired token keeps the flag
  // until a request next tries to use it. Its permissions and site are printed as stored, even
  // then.
  const bool live = tokenLive();
  out += ",\"pinTokenIssued\":" + std::string(live ? "true" : "false");
  out += ",\"pinTokenPermissions\":" + std::to_string(pinTokenPermissions_);
  out += ",\"pinTokenRpId\":" + optionalJson(pinTokenRpId_);
  // null stands both for no working token and for one with unlimited uses; pinTokenIssued tells
  // which.
  out +=
      ",\"pinTokenUsesLeft\":" + (live && pinTokenUsesLeft_ ? std::to_string(*pinTokenUsesLeft_) : std::string("null"));
  out += ",\"tokenLifetimeMs\":" + std::to_string(tokenLifetimeMs_);
  out += ",\"tokenUses\":" + std::to_string(tokenUses_);
  out += ",\"forcePinChange\":" + std::string(forcePinChange_ ? "true" : "false");
  out += ",\"alwaysUv\":" + std::string(alwaysUv_ ? "true" : "false");
  out += ",\"uvRetries\":" + std::to_string(uvRetries_);
  out += ",\"templateCapacity\":" + std::to_string(config_.templateCapacity);
  out += ",\"templates\":[";
  for (std::size_t i = 0; i < templates_.size(); ++i) {
    out += (i ? "," : "") + std::string("{\"id\":\"") + cbor::hex(templates_[i].id) +
           "\",\"name\":" + cbor::jsonString(templates_[i].name) + "}";
  }
  out += "],\"passkeyCapacity\":" + std::to_string(passkeyCapacity_);
  out += ",\"passkeys\":[";
  for (std::size_t i = 0; i < passkeys_.size(); ++i) {
    const Passkey& p = passkeys_[i];
    out += (i ? "," : "") + std::string("{\"rpId\":") + cbor::jsonString(p.rpId) +
           ",\"rpName\":" + optionalJson(p.rpName) + ",\"userId\":\"" + cbor::hex(p.userId) +
           "\",\"userName\":" + optionalJson(p.userName) + ",\"displayName\":" + optionalJson(p.displayName) +
           ",\"credentialId\":\"" + cbor::hex(p.credentialId) + "\"}";
  }
  out += "],\"enrollment\":";
  if (enrollment_) {
    out +=
        "{\"id\":\"" + cbor::hex(enrollment_->id) + "\",\"remaining\":" + std::to_string(enrollment_->remaining) + "}";
  } else {
    out += "null";
  }
  return out + "}";
}

}  // namespace virtualkey

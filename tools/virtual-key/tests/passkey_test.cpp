// Passkeys: the store the control channel fills and makeCredential adds to, and passkey
// management as the key answers it through 0x0A (standard) and the preview command 0x41
// (standard-preview, and the prototype with its passkey option), spoken here with PIN protocol
// one; python3-fido2 and fido2-token judge it too (tests/peer).
#include "hidclient.h"
#include "virtualkey/virtualkey.h"

#include <cryptopp/ecp.h>
#include <cryptopp/integer.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>

namespace virtualkey {
// Test names show the profile by its name.
void PrintTo(Profile profile, std::ostream* out) { *out << ProfileTraits::of(profile).name; }
}  // namespace virtualkey

namespace {

using testclient::Bytes;
using testclient::HidClient;
using virtualkey::Json;
using virtualkey::PasskeyPreset;
using virtualkey::Profile;
using virtualkey::cbor::Value;

constexpr std::uint8_t kMakeCredential = 0x01, kGetInfo = 0x04, kReset = 0x07;
// Sub-commands of passkey management. The two Next calls go out with neither parameters nor a
// token, since they carry on what the matching Begin started.
constexpr std::uint8_t kMetadata = 0x01, kRpsBegin = 0x02, kRpsNext = 0x03, kCredsBegin = 0x04, kCredsNext = 0x05,
                       kDelete = 0x06, kUpdate = 0x07;
// Permission bits of a PIN token. The tests ask for one bit at a time, so that a token for one
// purpose can be shown to fail at another.
constexpr std::uint8_t kPermissionMakeCredential = 0x01, kPermissionCredentialManagement = 0x04,
                       kPermissionBioEnroll = 0x08;

const std::string kPin = "1234";
// Names with spaces, quotes, a backslash, a line break and characters of two, three and four bytes.
const std::string kAliceDisplay = "Alice \"Ål\" Ångström ✓ \\ 🔑\nsecond line";

Bytes filled(std::size_t length, std::uint8_t byte) { return Bytes(length, byte); }

// Two sites: example.com with a name and two users, login.example.org with neither names nor a
// site name. Fixed credential ids, so that the cases can name them.
const Bytes kAliceCredential = filled(16, 0xA1), kBobCredential = filled(20, 0xB0), kCarolCredential = filled(16, 0xC0);
// The three presets are stored in the order alice, bob, carol, and several cases rely on it: alice
// is entry 0 of the state dump, and a passkey made later is entry 3. They differ in which names
// are missing, and bob's user id and credential id are longer than the others'.
const PasskeyPreset kAlice{"example.com", "Example", {0x01}, "alice", kAliceDisplay, kAliceCredential};
const PasskeyPreset kBob{"example.com", "Example", {0x02, 0x02}, "bob", std::nullopt, kBobCredential};
const PasskeyPreset kCarol{"login.example.org", std::nullopt, {0x03}, std::nullopt, std::nullopt, kCarolCredential};

// SHA-256 of the site's id. Requests for a site's passkeys name it by this hash instead of its
// text, and authenticatorData starts with it.
Bytes rpIdHash(const std::string& rpId) {
  Bytes digest(32);
  CryptoPP::SHA256().CalculateDigest(digest.data(), reinterpret_cast<const std::uint8_t*>(rpId.data()), rpId.size());
  return digest;
}

Value descriptor(const Bytes& id) {
  return Value::map().put(Value::text("id"), Value::bytes(id)).put(Value::text("type"), Value::text("public-key"));
}

// A name that is not given is left out of the map instead of being sent empty. The expected
// listings depend on that: for carol the entity holds the id alone.
Value user(const Bytes& id, std::optional<std::string> name, std::optional<std::string> displayName) {
  Value entity = Value::map().put(Value::text("id"), Value::bytes(id));
  if (name) entity.put(Value::text("name"), Value::text(*name));
  if (displayName) entity.put(Value::text("displayName"), Value::text(*displayName));
  return entity;
}

// Looks up a text key; keys of other types are skipped before their text is read. The result
// points into the map, so the map has to outlive it, and it is null when the key is missing.
const Value* member(const Value& map, const std::string& key) {
  for (const auto& [k, v] : map.entries())
    if (k.type() == virtualkey::cbor::Type::Text && k.textString() == key) return &v;
  return nullptr;
}

// Checks that the COSE members -2 and -3, the x and y coordinates, form a point on P-256. The
// lengths are checked first because the conversion to integers reads 32 bytes from each. Two
// random numbers would almost surely miss the curve, so a made-up key does not pass for a real
// one.
bool onP256(const Value& cose) {
  const Value* x = cose.find(-2);
  const Value* y = cose.find(-3);
  if (!x || !y || x->byteString().size() != 32 || y->byteString().size() != 32) return false;
  CryptoPP::ECP curve = CryptoPP::DL_GroupParameters_EC<CryptoPP::ECP>(CryptoPP::ASN1::secp256r1()).GetCurve();
  const CryptoPP::ECP::Point point(CryptoPP::Integer(x->byteString().data(), 32),
                                   CryptoPP::Integer(y->byteString().data(), 32));
  return curve.VerifyPoint(point);
}

// Returns just the authenticator part of a fresh dump. A dump that does not parse fails the test
// and gives an empty Json, because ASSERT cannot be used in a function with a return value.
Json state(virtualkey::KeyControl& key) {
  auto parsed = Json::parse(key.stateJson());
  EXPECT_TRUE(parsed);
  return parsed ? (*parsed)["authenticator"] : Json();
}

// Credential ids in hex, in the order the dump lists them, so comparing two results also compares
// the order. One dump serves the whole loop, which keeps the size and the entries consistent.
std::vector<std::string> storedCredentialIds(virtualkey::KeyControl& key) {
  std::vector<std::string> ids;
  const Json authenticator = state(key);
  for (std::size_t i = 0; i < authenticator["passkeys"].size(); ++i)
    ids.push_back(authenticator["passkeys"][i]["credentialId"].asString());
  return ids;
}

// ---- makeCredential, as a client sends it ----

const Bytes kClientDataHash = filled(32, 0xCD);

// An entry for the list of algorithms a client accepts. In COSE, -7 is ES256, the algorithm the
// public keys in the answers are checked for.
Value es256() {
  return Value::map().put(Value::text("alg"), Value::integer(-7)).put(Value::text("type"), Value::text("public-key"));
}

// A makeCredential request by member, so that a case can change any of them; signed with the
// token (protocol one) over clientDataHash unless it is empty.
using Request = std::map<std::int64_t, Value>;

// Members 1 to 4 are clientDataHash, site, user and algorithms; 7 holds the options. Without
// resident, member 7 is missing altogether instead of saying rk false. The function of the same
// name in testclient is another one: it builds passkey management requests.
Request credentialRequest(const std::string& rpId, const Value& user, bool resident = true) {
  Request request = {{1, Value::bytes(kClientDataHash)},
                     {2, Value::map().put(Value::text("id"), Value::text(rpId))},
                     {3, user},
                     {4, Value::array({es256()})}};
  if (resident) request[7] = Value::map().put(Value::text("rk"), Value::boolean(true));
  return request;
}

// Adds the MAC as member 8 and the protocol number as member 9. The MAC covers the clientDataHash
// alone, so a case may change the site or the user afterwards and the signature still holds, while
// changing member 1 afterwards breaks it. With an empty token the request stays unsigned.
void sign(Request& request, const Bytes& token) {
  if (token.empty()) return;
  request[8] = Value::bytes(testclient::PinClient::mac(token, request[1].byteString()));
  request[9] = Value::uint(1);
}

// std::map runs through the keys in ascending order, so the members are put in as 1, 2, 3 and so
// on, whatever order a case set them in.
Bytes encode(const Request& request) {
  Value map = Value::map();
  for (const auto& [key, value] : request) map.put(key, value);
  return map.encode();
}

// The authenticatorData of a new credential, taken apart; parsed is false when it is malformed.
struct MadeCredential {
  // Set last in takeApart(), so the fields below are complete only when it is true; check it
  // before using them.
  bool parsed = false;
  Bytes rpIdHash;
  std::uint8_t flags = 0;
  std::uint32_t signCount = 0;
  Bytes aaguid;
  Bytes credentialId;
  Value publicKey;
};

// Checks the outer answer with EXPECT and cuts up authenticatorData by fixed offsets: 32 bytes of
// site hash, 1 of flags, 4 of counter, 16 of AAGUID and 2 of id length make 55 bytes, then come
// the credential id and the public key. The size is checked before the fixed part is read and
// again before the id is cut out.
MadeCredential takeApart(const Value& answer) {
  MadeCredential made;
  const Value* format = answer.find(1);
  const Value* authData = answer.find(2);
  const Value* statement = answer.find(3);
  EXPECT_TRUE(format && format->type() == virtualkey::cbor::Type::Text && format->textString() == "none");
  EXPECT_TRUE(statement && statement->type() == virtualkey::cbor::Type::Map && statement->entries().empty());
  EXPECT_EQ(answer.entries().size(), 3u);
  if (!authData || authData->type() != virtualkey::cbor::Type::Bytes) return made;
  const Bytes& data = authData->byteString();
  if (data.size() < 55) return made;
  made.rpIdHash.assign(data.begin(), data.begin() + 32);
  made.flags = data[32];
  made.signCount =
      (std::uint32_t{data[33]} << 24) | (std::uint32_t{data[34]} << 16) | (std::uint32_t{data[35]} << 8) | data[36];
  made.aaguid.assign(data.begin() + 37, data.begin() + 53);
  // Two bytes, high byte first: 00 10 is an id of 16 bytes, so the public key would start at
  // offset 71.
  const std::size_t idLength = (std::size_t{data[53]} << 8) | data[54];
  if (data.size() < 55 + idLength) return made;
  made.credentialId.assign(data.begin() + 55, data.begin() + 55 + static_cast<long>(idLength));
  // The COSE key fills the rest: no extensions follow it.
  auto cose = virtualkey::cbor::decode(data.data() + 55 + idLength, data.size() - 55 - idLength);
  if (!cose) return made;
  made.publicKey = *cose;
  made.parsed = true;
  return made;
}

// A kind of key that manages passkeys: a profile, and for the prototype its passkey option.
struct Kind {
  // Not explicit, so that a plain Profile can be handed to PasskeyKey where the option is not
  // needed.
  Kind(Profile profile, bool passkeyPreview = false) : profile(profile), passkeyPreview(passkeyPreview) {}
  Profile profile;
  bool passkeyPreview;
};

// A standard key, the same key behind the preview commands, or the prototype with passkeys, with a
// PIN and the three passkeys; a token that manages passkeys (the preview command's: getPinToken's).
class PasskeyKey {
 public:
  // Starts the key, then sets the PIN and stores the presets through the control side, and last
  // opens a client channel. The arguments after the kind leave out the presets or the PIN, or set
  // the store's size; with the presets the capacity has to be at least 3. Failures are recorded
  // with EXPECT, as ASSERT cannot be used in a constructor.
  explicit PasskeyKey(Kind kind, bool withPasskeys = true, bool withPin = true, int capacity = 25)
      : profile_(kind.profile) {
    virtualkey::Options options;
    options.config = virtualkey::KeyConfig::forProfile(kind.profile);
    options.config.passkeyCapacity = capacity;
    options.config.passkeyPreview = kind.passkeyPreview;
    aaguid = options.config.identity.aaguid;
    std::string error;
    key = virtualkey::VirtualKey::start(options, &error);
    EXPECT_TRUE(key) << error;
    if (!key) return;
    if (withPin) {
      EXPECT_TRUE(key->setPin(kPin));
    }
    if (withPasskeys) {
      for (const auto* passkey : {&kAlice, &kBob, &kCarol}) EXPECT_TRUE(key->addPasskey(*passkey));
    }
    hid = std::make_unique<HidClient>(key->devicePath());
    cid = hid->init();
    EXPECT_NE(cid, 0u);
  }

  // Passkeys through the preview command 0x41 (the prototype's through no other).
  bool preview() const { return profile_ != Profile::Standard; }
  std::uint8_t command() const { return preview() ? 0x41 : 0x0A; }

  // Where the key manages passkeys through 0x41, getPinToken's token will do; through 0x0A the
  // token needs the permission. A failed PIN exchange fails the test and gives an empty token,
  // with which later requests go out unsigned.
  Bytes managingToken() {
    testclient::PinClient pin(*hid, cid);
    auto token = preview() ? pin.token(kPin) : pin.tokenWithPermissions(kPin, kPermissionCredentialManagement);
    EXPECT_TRUE(token);
    return token.value_or(Bytes{});
  }

  // A token that makes credentials: getPinToken's where the key manages passkeys through 0x41.
  Bytes makingToken() {
    testclient::PinClient pin(*hid, cid);
    auto token = preview() ? pin.token(kPin) : pin.tokenWithPermissions(kPin, kPermissionMakeCredential);
    EXPECT_TRUE(token);
    return token.value_or(Bytes{});
  }

  // Sends a sub-command through the command that suits this kind of key, so one test body serves
  // 0x0A and 0x41. An empty token leaves the request unsigned, which is how the Next calls are
  // sent.
  HidClient::CtapResult call(std::uint8_t sub, const std::optional<Value>& params, const Bytes& token) {
    return hid->ctap(cid, command(), testclient::credentialRequest(sub, params, token));
  }

  // Declared before hid, so that the client is destroyed first and lets go of the device file
  // before the key goes away.
  std::unique_ptr<virtualkey::VirtualKey> key;
  std::unique_ptr<HidClient> hid;
  std::uint32_t cid = 0;
  std::array<std::uint8_t, 16> aaguid{};

 private:
  Profile profile_;
};

void PrintTo(const Kind& kind, std::ostream* out) {
  virtualkey::PrintTo(kind.profile, out);
  if (kind.passkeyPreview) *out << " --passkey-preview";
}

class PasskeyManagement : public testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(EveryKind, PasskeyManagement,
                         testing::Values(Kind(Profile::Standard), Kind(Profile::StandardPreview),
                                         Kind(Profile::Prototype, true)),
                         [](const auto& info) {
                           return info.param.profile == Profile::Standard          ? "Standard"
                                  : info.param.profile == Profile::StandardPreview ? "Preview"
                                                                                   : "PrototypeWithPasskeys";
                         });

// Walks through the whole store as a client would: the counts, then the sites, then the passkeys
// of each site. Most answers are compared as encoded bytes, so an extra or missing member fails as
// well as a wrong value.
TEST_P(PasskeyManagement, ListsSitesAndTheirPasskeys) {
  PasskeyKey k(GetParam());
  const Bytes token = k.managingToken();

  auto metadata = k.call(kMetadata, std::nullopt, token);
  ASSERT_EQ(metadata.status, 0);
  // Three stored, and room for 22 more out of the default capacity of 25.
  EXPECT_EQ(metadata.body->encode(), Value::map().put(1, Value::uint(3)).put(2, Value::uint(22)).encode());

  auto first = k.call(kRpsBegin, std::nullopt, token);
  ASSERT_EQ(first.status, 0);
  // Member 5, the number of sites, comes with the first answer; the comparison below shows that
  // the second has no such member.
  EXPECT_EQ(first.body->encode(), Value::map()
                                      .put(3, Value::map()
                                                  .put(Value::text("id"), Value::text("example.com"))
                                                  .put(Value::text("name"), Value::text("Example")))
                                      .put(4, Value::bytes(rpIdHash("example.com")))
                                      .put(5, Value::uint(2))
                                      .encode());
  // No parameters and no token: the key remembers which enumeration the begin started. Another
  // command in between would end it, so the requests have to follow each other directly.
  auto second = k.call(kRpsNext, std::nullopt, {});
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(second.body->encode(), Value::map()
                                       .put(3, Value::map().put(Value::text("id"), Value::text("login.example.org")))
                                       .put(4, Value::bytes(rpIdHash("login.example.org")))
                                       .encode());
  EXPECT_EQ(k.call(kRpsNext, std::nullopt, {}).status, 0x30) << "past the last site";

  const Value example = Value::map().put(1, Value::bytes(rpIdHash("example.com")));
  auto alice = k.call(kCredsBegin, example, token);
  ASSERT_EQ(alice.status, 0);
  const Value& a = *alice.body;
  EXPECT_EQ(a.find(6)->encode(), user({0x01}, "alice", kAliceDisplay).encode());
  EXPECT_EQ(a.find(7)->encode(), descriptor(kAliceCredential).encode());
  EXPECT_EQ(a.find(9)->rawArgument(), 2u);
  EXPECT_EQ(a.find(0x0A)->rawArgument(), 1u) << "credProtect: usable without verification";
  // Refers into alice's answer, so that answer has to stay alive until bob's key has been compared
  // with it.
  const Value& cose = *a.find(8);
  EXPECT_EQ(cose.find(1)->asInt(), 2) << "EC2";
  EXPECT_EQ(cose.find(3)->asInt(), -7) << "ES256";
  EXPECT_EQ(cose.find(-1)->asInt(), 1) << "P-256";
  EXPECT_TRUE(onP256(cose)) << "a real public key";

  // example.com has two passkeys, so one Next is answered and the second one is past the end.
  auto bob = k.call(kCredsNext, std::nullopt, {});
  ASSERT_EQ(bob.status, 0);
  EXPECT_EQ(bob.body->find(6)->encode(), user({0x02, 0x02}, "bob", std::nullopt).encode());
  EXPECT_EQ(bob.body->find(7)->encode(), descriptor(kBobCredential).encode());
  EXPECT_FALSE(bob.body->find(9)) << "the total comes with the first only";
  EXPECT_NE(bob.body->find(8)->encode(), cose.encode()) << "a key pair of its own";
  EXPECT_EQ(k.call(kCredsNext, std::nullopt, {}).status, 0x30) << "past the last passkey";

  auto carol = k.call(kCredsBegin, Value::map().put(1, Value::bytes(rpIdHash("login.example.org"))), token);
  ASSERT_EQ(carol.status, 0);
  EXPECT_EQ(carol.body->find(6)->encode(), user({0x03}, std::nullopt, std::nullopt).encode()) << "no names at all";
  EXPECT_EQ(carol.body->find(9)->rawArgument(), 1u);
}

TEST_P(PasskeyManagement, DeletesAndUpdatesOnePasskey) {
  PasskeyKey k(GetParam());
  const Bytes token = k.managingToken();
  ASSERT_EQ(k.call(kDelete, Value::map().put(2, descriptor(kBobCredential)), token).status, 0);
  // Deleting the middle one of three leaves the other two in their order. Asking for the same
  // deletion again is an error, not a quiet success.
  EXPECT_EQ(storedCredentialIds(*k.key),
            (std::vector<std::string>{virtualkey::cbor::hex(kAliceCredential), virtualkey::cbor::hex(kCarolCredential)}));
  EXPECT_EQ(k.call(kDelete, Value::map().put(2, descriptor(kBobCredential)), token).status, 0x2E) << "gone";

  // The user id has to match the stored one, so 01 is repeated. The display name is left out, and
  // the checks below expect it to be gone.
  const Value update = Value::map().put(2, descriptor(kAliceCredential)).put(3, user({0x01}, "alice.new", std::nullopt));
  if (k.preview()) {
    EXPECT_EQ(k.call(kUpdate, update, token).status, 0x3E) << "the preview command does not update";
    return;
  }
  ASSERT_EQ(k.call(kUpdate, update, token).status, 0);
  // Still entry 0: the update changes the passkey in place instead of adding it anew at the end.
  const Json alice = state(*k.key)["passkeys"][0];
  EXPECT_EQ(alice["userName"].asString(), "alice.new");
  EXPECT_TRUE(alice["displayName"].isNull()) << "a name left out is removed";
  EXPECT_EQ(alice["userId"].asString(), "01");
  auto listed = k.call(kCredsBegin, Value::map().put(1, Value::bytes(rpIdHash("example.com"))), token);
  ASSERT_EQ(listed.status, 0);
  EXPECT_EQ(listed.body->find(6)->encode(), user({0x01}, "alice.new", std::nullopt).encode());
  EXPECT_EQ(listed.body->find(9)->rawArgument(), 1u);
}

// A passkey made through makeCredential, as the answer shows it, the state dump keeps it and
// passkey management lists it; names in any UTF-8, byte for byte.
TEST_P(PasskeyManagement, MakeCredentialStoresAPasskeyItThenLists) {
  PasskeyKey k(GetParam());
  // makeCredential waits for a touch, so without this ctap() would not get its answer.
  ASSERT_TRUE(k.key->autoTouch(5));
  const Bytes userId = filled(32, 0x5A);
  const std::string site = "shop.example.net", siteName = "Shöp ✓", name = "zoë.müller@example.net",
                    displayName = "Zoë Müller 山田 🔑";
  Request request = credentialRequest(site, user(userId, name, displayName));
  request[2].put(Value::text("name"), Value::text(siteName));
  // ES256 need not come first.
  request[4] = Value::array(
      {Value::map().put(Value::text("alg"), Value::integer(-257)).put(Value::text("type"), Value::text("public-key")),
       es256()});
  sign(request, k.makingToken());
  auto answer = k.hid->ctap(k.cid, kMakeCredential, encode(request));
  ASSERT_EQ(answer.status, 0);
  const MadeCredential made = takeApart(*answer.body);
  ASSERT_TRUE(made.parsed);
  EXPECT_EQ(made.rpIdHash, rpIdHash(site));
  // 0x45 is 0x01 from the touch, 0x04 from the token and 0x40 because a new credential is
  // attached.
  EXPECT_EQ(made.flags, 0x45) << "user present, verified, attested credential data";
  EXPECT_EQ(made.signCount, 0u);
  EXPECT_EQ(made.aaguid, Bytes(k.aaguid.begin(), k.aaguid.end()));
  EXPECT_GE(made.credentialId.size(), 16u);
  EXPECT_LE(made.credentialId.size(), 32u);
  EXPECT_EQ(made.publicKey.find(1)->asInt(), 2);
  EXPECT_EQ(made.publicKey.find(3)->asInt(), -7);
  EXPECT_EQ(made.publicKey.find(-1)->asInt(), 1);
  EXPECT_TRUE(onP256(made.publicKey));

  const Json stored = state(*k.key)["passkeys"][3];
  EXPECT_EQ(stored["rpId"].asString(), site);
  EXPECT_EQ(stored["rpName"].asString(), siteName);
  EXPECT_EQ(stored["userId"].asString(), virtualkey::cbor::hex(userId));
  EXPECT_EQ(stored["userName"].asString(), name);
  EXPECT_EQ(stored["displayName"].asString(), displayName);
  EXPECT_EQ(stored["credentialId"].asString(), virtualkey::cbor::hex(made.credentialId));

  // On the standard key the token for making credentials does not carry the permission to manage
  // them, so a second one is fetched.
  const Bytes token = k.managingToken();
  EXPECT_EQ(k.call(kMetadata, std::nullopt, token).body->find(1)->rawArgument(), 4u);
  auto listed = k.call(kCredsBegin, Value::map().put(1, Value::bytes(rpIdHash(site))), token);
  ASSERT_EQ(listed.status, 0);
  EXPECT_EQ(listed.body->find(6)->encode(), user(userId, name, displayName).encode());
  EXPECT_EQ(listed.body->find(7)->encode(), descriptor(made.credentialId).encode());
  EXPECT_EQ(listed.body->find(8)->encode(), made.publicKey.encode()) << "the key the answer attested";
  EXPECT_EQ(listed.body->find(9)->rawArgument(), 1u);
}

// Every refusal, on a key with a PIN, the three passkeys and a token of the kind the case names.
TEST(PasskeyRefusals, UnderBothCommands) {
  // Both runs a case under 0x0A and under 0x41; the others tie it to one of them where the two
  // commands differ.
  enum class Which { Both, Standard, Preview };
  enum class Token { Managing, BioOnly, GetPinToken, BoundToExample };
  // What is done to the signature before the request is sent. WrongMac changes one bit, so the
  // length stays right and the value alone is wrong.
  enum class Auth { Signed, Unsigned, NoProtocol, Protocol3, WrongMac };
  struct Case {
    const char* what;
    Which which;
    Token token;
    std::uint8_t sub;
    // No value leaves the parameters out of the request, while Value::map() sends an empty map.
    std::optional<Value> params;
    Auth auth;
    int status;
  };
  const Value exampleHash = Value::map().put(1, Value::bytes(rpIdHash("example.com")));
  const Value otherHash = Value::map().put(1, Value::bytes(rpIdHash("login.example.org")));
  const Value deleteCarol = Value::map().put(2, descriptor(kCarolCredential));
  // Used twice: it names alice's passkey but has no member 3, so it also serves as an update
  // without a user.
  const Value deleteAlice = Value::map().put(2, descriptor(kAliceCredential));
  // The authorisation cases separate four failures: no MAC gives 0x36, a MAC without a protocol
  // number 0x14, protocol number 3 gives 0x02, and a MAC that does not match, or whose token lacks
  // the permission, 0x33. A bound token is refused for the counts and the list of sites too, since
  // those reach beyond its site.
  const Case cases[] = {
      {"next site without a begin", Which::Both, Token::Managing, kRpsNext, {}, Auth::Unsigned, 0x30},
      {"next passkey without a begin", Which::Both, Token::Managing, kCredsNext, {}, Auth::Unsigned, 0x30},
      {"unknown sub-command", Which::Both, Token::Managing, 0x08, {}, Auth::Signed, 0x3E},
      {"updateUserInformation", Which::Preview, Token::Managing, kUpdate,
       Value::map().put(2, descriptor(kAliceCredential)).put(3, user({0x01}, "x", {})), Auth::Signed, 0x3E},
      {"no pinUvAuthParam", Which::Both, Token::Managing, kMetadata, {}, Auth::Unsigned, 0x36},
      {"no pinUvAuthProtocol", Which::Both, Token::Managing, kMetadata, {}, Auth::NoProtocol, 0x14},
      {"pinUvAuthProtocol 3", Which::Both, Token::Managing, kMetadata, {}, Auth::Protocol3, 0x02},
      {"wrong pinUvAuthParam", Which::Both, Token::Managing, kRpsBegin, {}, Auth::WrongMac, 0x33},
      {"token for fingerprints only", Which::Both, Token::BioOnly, kMetadata, {}, Auth::Signed, 0x33},
      {"getPinToken's token", Which::Standard, Token::GetPinToken, kMetadata, {}, Auth::Signed, 0x33},
      {"getPinToken's token", Which::Preview, Token::GetPinToken, kMetadata, {}, Auth::Signed, 0x00},
      {"token with the permission", Which::Preview, Token::Managing, kMetadata, {}, Auth::Signed, 0x00},
      {"bound token, metadata", Which::Both, Token::BoundToExample, kMetadata, {}, Auth::Signed, 0x33},
      {"bound token, sites", Which::Both, Token::BoundToExample, kRpsBegin, {}, Auth::Signed, 0x33},
      {"bound token, its site", Which::Both, Token::BoundToExample, kCredsBegin, exampleHash, Auth::Signed, 0x00},
      {"bound token, another site", Which::Both, Token::BoundToExample, kCredsBegin, otherHash, Auth::Signed, 0x33},
      {"bound token, deleting another site's", Which::Both, Token::BoundToExample, kDelete, deleteCarol, Auth::Signed,
       0x33},
      {"bound token, deleting its site's", Which::Both, Token::BoundToExample, kDelete, deleteAlice, Auth::Signed, 0x00},
      {"passkeys without rpIDHash", Which::Both, Token::Managing, kCredsBegin, Value::map(), Auth::Signed, 0x14},
      {"rpIDHash as text", Which::Both, Token::Managing, kCredsBegin, Value::map().put(1, Value::text("example.com")),
       Auth::Signed, 0x11},
      {"a site with no passkeys", Which::Both, Token::Managing, kCredsBegin,
       Value::map().put(1, Value::bytes(rpIdHash("example.net"))), Auth::Signed, 0x2E},
      {"deleting without a descriptor", Which::Both, Token::Managing, kDelete, {}, Auth::Signed, 0x14},
      {"descriptor without id", Which::Both, Token::Managing, kDelete,
       Value::map().put(2, Value::map().put(Value::text("type"), Value::text("public-key"))), Auth::Signed, 0x14},
      {"deleting an unknown id", Which::Both, Token::Managing, kDelete, Value::map().put(2, descriptor(filled(16, 0))),
       Auth::Signed, 0x2E},
      {"updating an unknown id", Which::Standard, Token::Managing, kUpdate,
       Value::map().put(2, descriptor(filled(16, 0))).put(3, user({0x01}, "x", {})), Auth::Signed, 0x2E},
      {"updating with another user id", Which::Standard, Token::Managing, kUpdate,
       Value::map().put(2, descriptor(kAliceCredential)).put(3, user({0x02, 0x02}, "x", {})), Auth::Signed, 0x02},
      {"updating without a user", Which::Standard, Token::Managing, kUpdate, deleteAlice, Auth::Signed, 0x14},
  };
  for (Profile profile : {Profile::Standard, Profile::StandardPreview}) {
    for (const auto& c : cases) {
      if ((c.which == Which::Standard && profile != Profile::Standard) ||
          (c.which == Which::Preview && profile != Profile::StandardPreview))
        continue;
      // A new key for each case, because some cases delete a passkey, and neither an enumeration
      // nor a token may carry over into the next.
      PasskeyKey k(profile);
      SCOPED_TRACE(std::string(c.what) + (k.preview() ? ", 0x41" : ", 0x0A"));
      testclient::PinClient pin(*k.hid, k.cid);
      std::optional<Bytes> token;
      switch (c.token) {
        case Token::Managing: token = k.managingToken(); break;
        case Token::BioOnly: token = pin.tokenWithPermissions(kPin, kPermissionBioEnroll); break;
        case Token::GetPinToken: token = pin.token(kPin); break;
        case Token::BoundToExample:
          token = pin.tokenWithPermissions(kPin, kPermissionCredentialManagement, "example.com");
          break;
      }
      ASSERT_TRUE(token);
      Bytes request = testclient::credentialRequest(c.sub, c.params, c.auth == Auth::Unsigned ? Bytes{} : *token);
      // The helper builds correctly signed requests, so the faulty ones are made by taking the
      // encoded request apart and putting it together again. Member 3 is the protocol number and
      // member 4 the MAC; the other members are passed on as they were.
      if (c.auth == Auth::NoProtocol || c.auth == Auth::Protocol3 || c.auth == Auth::WrongMac) {
        auto decoded = virtualkey::cbor::decode(request.data(), request.size());
        Value changed = Value::map();
        for (const auto& [key, value] : decoded->entries()) {
          const auto number = key.asInt();
          if (number == 3 && c.auth == Auth::NoProtocol) continue;
          if (number == 3 && c.auth == Auth::Protocol3) {
            changed.put(3, Value::uint(3));
          } else if (number == 4 && c.auth == Auth::WrongMac) {
            // Flips the lowest bit of the first byte, 0x5A becoming 0x5B, so the MAC is certain to
            // differ whatever it was.
            Bytes mac = value.byteString();
            mac[0] ^= 1;
            changed.put(4, Value::bytes(mac));
          } else {
            changed.put(key, value);
          }
        }
        request = changed.encode();
      }
      EXPECT_EQ(k.hid->ctap(k.cid, k.command(), request).status, c.status);
    }
  }
}

// The key keeps an enumeration for the channel that began it, as long as the very next request
// asks for the next answer.
TEST(PasskeyRefusals, EnumerationsEndWithAnyOtherRequest) {
  // between() gets the key by reference, because the power cycle case has to replace its client
  // and channel id.
  struct Case {
    const char* what;
    std::function<void(PasskeyKey&)> between;
    int status;
  };
  // A PING belongs to the HID transport and is no CTAP request, so it leaves the enumeration
  // alone. A request that the key refuses is still a request, and ends it.
  const Case cases[] = {
      {"nothing between", [](PasskeyKey&) {}, 0x00},
      {"getInfo", [](PasskeyKey& k) { k.hid->ctap(k.cid, kGetInfo, {}); }, 0x30},
      {"a request the key refuses", [](PasskeyKey& k) { k.hid->ctap(k.cid, 0x55, {}); }, 0x30},
      {"the next passkey instead of the next site", [](PasskeyKey& k) { k.call(kCredsNext, std::nullopt, {}); }, 0x30},
      {"a PING between the requests", [](PasskeyKey& k) {
         k.hid->send(k.cid, testclient::kPing, {1});
         k.hid->receive(k.cid);
       }, 0x00},
      {"a power cycle",
       [](PasskeyKey& k) {
         k.key->powerCycle();
         k.hid = std::make_unique<HidClient>(k.key->devicePath());
         k.cid = k.hid->init();
       },
       0x30},
  };
  for (Profile profile : {Profile::Standard, Profile::StandardPreview}) {
    for (const auto& c : cases) {
      PasskeyKey k(profile);
      SCOPED_TRACE(std::string(c.what) + (k.preview() ? ", 0x41" : ", 0x0A"));
      ASSERT_EQ(k.call(kRpsBegin, std::nullopt, k.managingToken()).status, 0);
      c.between(k);
      EXPECT_EQ(k.call(kRpsNext, std::nullopt, {}).status, c.status);
    }
  }

  // Another channel can neither continue an enumeration nor leave it standing.
  PasskeyKey k(Profile::Standard);
  ASSERT_EQ(k.call(kRpsBegin, std::nullopt, k.managingToken()).status, 0);
  HidClient other(k.key->devicePath());
  const std::uint32_t otherCid = other.init();
  // The other client's Next is refused, and being another request it also ends the enumeration of
  // the first channel, which is why the same call on k fails next.
  EXPECT_EQ(other.ctap(otherCid, 0x0A, testclient::credentialRequest(kRpsNext, std::nullopt, {})).status, 0x30);
  EXPECT_EQ(k.call(kRpsNext, std::nullopt, {}).status, 0x30);
}

TEST(PasskeyRefusals, WithoutAPinOrPasskeysAndOnOtherKinds) {
  for (Profile profile : {Profile::Standard, Profile::StandardPreview}) {
    // Presets but no PIN. The made-up token of 16 bytes and the unsigned request get the same
    // 0x35, so the missing PIN is noticed before the signature matters.
    PasskeyKey k(profile, true, false);
    SCOPED_TRACE(k.preview() ? "0x41" : "0x0A");
    EXPECT_EQ(k.call(kMetadata, std::nullopt, filled(16, 7)).status, 0x35) << "no PIN";
    EXPECT_EQ(k.call(kMetadata, std::nullopt, {}).status, 0x35) << "no PIN, nothing signed";

    // A PIN but no passkeys: the counts are answered with 0 and 25, while both listings report
    // 0x2E instead of an empty list.
    PasskeyKey empty(profile, false);
    const Bytes token = empty.managingToken();
    auto metadata = empty.call(kMetadata, std::nullopt, token);
    ASSERT_EQ(metadata.status, 0);
    EXPECT_EQ(metadata.body->encode(), Value::map().put(1, Value::uint(0)).put(2, Value::uint(25)).encode());
    EXPECT_EQ(empty.call(kRpsBegin, std::nullopt, token).status, 0x2E);
    EXPECT_EQ(empty.call(kCredsBegin, Value::map().put(1, Value::bytes(rpIdHash("example.com"))), token).status, 0x2E);
  }

  // Each kind of key answers its own command only; the supported model has neither, and says so.
  struct Case {
    Profile profile;
    std::uint8_t refused;
    const char* option;  // the one getInfo shows, or none
  };
  // The prototype appears twice because its passkey option is off here, so it refuses both
  // commands and announces neither option.
  const Case cases[] = {{Profile::Prototype, 0x0A, nullptr},
                        {Profile::Prototype, 0x41, nullptr},
                        {Profile::Standard, 0x41, "credMgmt"},
                        {Profile::StandardPreview, 0x0A, "credentialMgmtPreview"}};
  for (const auto& c : cases) {
    virtualkey::Options options;
    options.config = virtualkey::KeyConfig::forProfile(c.profile);
    std::string error;
    auto key = virtualkey::VirtualKey::start(options, &error);
    ASSERT_TRUE(key) << error;
    HidClient hid(key->devicePath());
    const std::uint32_t cid = hid.init();
    const std::string what = virtualkey::ProfileTraits::of(c.profile).name;
    // The answer is 0x01, invalid command, and not the 0x35 that a key which knows the command
    // gives when it has no PIN. The command byte itself is what gets refused.
    EXPECT_EQ(hid.ctap(cid, c.refused, {0xA1, 0x01, 0x01}).status, 0x01) << what;
    auto info = hid.ctap(cid, kGetInfo, {});
    ASSERT_EQ(info.status, 0) << what;
    // Collected as a set and compared as a whole, so an option of the other kind would fail the
    // case as much as a missing one.
    std::set<std::string> passkeyOptions;
    for (const auto& [name, value] : info.body->find(4)->entries()) {
      if (name.textString() == "credMgmt" || name.textString() == "credentialMgmtPreview") {
        passkeyOptions.insert(name.textString());
        EXPECT_TRUE(value.boolValue()) << what;
      }
    }
    EXPECT_EQ(passkeyOptions, c.option ? std::set<std::string>{c.option} : std::set<std::string>{}) << what;
  }
}

// The store: what the control channel puts in, up to the capacity, and what a reset takes out.
TEST(PasskeyStore, FillsUpToItsCapacity) {
  // No presets, a PIN and a capacity of 100, which the 50 sites with two users each fill exactly.
  PasskeyKey k(Profile::Standard, false, true, 100);
  std::set<std::string> ids;
  for (int site = 0; site < 50; ++site) {
    for (std::uint8_t userId : {1, 2}) {
      auto id = k.key->addPasskey({.rpId = "site" + std::to_string(site) + ".example",
                                   .rpName = "Site " + std::to_string(site),
                                   .userId = {userId},
                                   .userName = "user" + std::to_string(userId),
                                   .displayName = "User " + std::to_string(userId)});
      ASSERT_TRUE(id) << site;
      EXPECT_EQ(id->size(), 32u) << "16 random bytes";
      ids.insert(*id);
    }
  }
  EXPECT_EQ(ids.size(), 100u) << "every credential id its own";
  EXPECT_FALSE(k.key->addPasskey({.rpId = "one.more", .userId = {1}})) << "full";

  const Bytes token = k.managingToken();
  auto metadata = k.call(kMetadata, std::nullopt, token);
  ASSERT_EQ(metadata.status, 0);
  EXPECT_EQ(metadata.body->encode(), Value::map().put(1, Value::uint(100)).put(2, Value::uint(0)).encode());
  auto first = k.call(kRpsBegin, std::nullopt, token);
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(first.body->find(5)->rawArgument(), 50u);
  std::set<std::string> sites = {member(*first.body->find(3), "id")->textString()};
  // Starts at 1 because the begin gave the first site; 49 more calls make 50. The set would stay
  // smaller if a site came twice.
  for (int n = 1; n < 50; ++n) {
    auto next = k.call(kRpsNext, std::nullopt, {});
    ASSERT_EQ(next.status, 0) << n;
    sites.insert(member(*next.body->find(3), "id")->textString());
  }
  EXPECT_EQ(sites.size(), 50u);
  auto last = k.call(kCredsBegin, Value::map().put(1, Value::bytes(rpIdHash("site49.example"))), token);
  ASSERT_EQ(last.status, 0);
  EXPECT_EQ(last.body->find(9)->rawArgument(), 2u);

  // A smaller capacity leaves what is stored and no room; a larger one makes room.
  ASSERT_TRUE(k.key->setPasskeyCapacity(90));
  // With 100 stored and a capacity of 90 the free room is given as 0, not as a negative number.
  EXPECT_EQ(k.call(kMetadata, std::nullopt, token).body->find(2)->rawArgument(), 0u);
  ASSERT_TRUE(k.key->setPasskeyCapacity(101));
  EXPECT_TRUE(k.key->addPasskey({.rpId = "one.more", .userId = {1}}));
  EXPECT_EQ(state(*k.key)["passkeyCapacity"].asInt(), 101);
  EXPECT_EQ(state(*k.key)["passkeys"].size(), 101u);
}

TEST(PasskeyStore, ControlCommandsAndTheStateDump) {
  PasskeyKey k(Profile::Standard, false);
  auto id = k.key->addPasskey(kAlice);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, virtualkey::cbor::hex(kAliceCredential));
  const Json stored = state(*k.key)["passkeys"][0];
  EXPECT_EQ(stored["rpId"].asString(), "example.com");
  EXPECT_EQ(stored["rpName"].asString(), "Example");
  EXPECT_EQ(stored["userId"].asString(), "01");
  EXPECT_EQ(stored["userName"].asString(), "alice");
  EXPECT_EQ(stored["displayName"].asString(), kAliceDisplay);
  EXPECT_EQ(stored["credentialId"].asString(), *id);
  EXPECT_EQ(state(*k.key)["passkeyCapacity"].asInt(), 25);

  // Written by hand: JSON escapes, a surrogate pair, empty names (not the same as none).
  auto reply = k.key->command(
      R"(passkey add {"rpId": "example.com", "userId": "0A0b", "userName": "", "displayName": "d\u00e9j\u00e0 \ud83d\udd11"})");
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text.size(), 32u);
  const Json second = state(*k.key)["passkeys"][1];
  // Hex is taken in either case and shown in lower case: 0A0b comes back as 0a0b.
  EXPECT_EQ(second["userId"].asString(), "0a0b");
  EXPECT_EQ(second["userName"].asString(), "");
  EXPECT_FALSE(second["userName"].isNull());
  EXPECT_TRUE(second["rpName"].isNull());
  EXPECT_EQ(second["displayName"].asString(), "déjà 🔑");

  // A refused line must leave the store as it was, which the unchanged count of 2 below shows. Two
  // of the lines clash with alice: the same user on the same site, and her credential id on
  // another site. Through the control channel a second passkey for that user is refused, whereas
  // makeCredential replaces the old one.
  const char* const refused[] = {
      "passkey add",
      "passkey add {\"rpId\": \"a.example\"}",                                         // no user id
      "passkey add {\"userId\": \"01\"}",                                              // no site
      "passkey add {\"rpId\": \"a.example\", \"userId\": \"0\"}",                      // not hex
      "passkey add {\"rpId\": \"a.example\", \"userId\": \"01\", \"username\": \"x\"}",  // a misspelt field
      "passkey add {\"rpId\": \"a.example\", \"userId\": \"01\", \"userName\": 5}",
      "passkey add {\"rpId\": \"a.example\", \"userId\": \"01\", \"credentialId\": \"0102\"}",  // too short
      "passkey add {\"rpId\": \"a.example\", \"userId\": \"01\"} trailing",
      "passkey add {\"rpId\": \"a.example\", \"userId\": \"01\", \"userName\": \"\xff\"}",  // no UTF-8
      "passkey add {\"rpId\": \"example.com\", \"userId\": \"01\"}",  // the site has one for that user
      "passkey add {\"rpId\": \"b.example\", \"userId\": \"01\", \"credentialId\": \"a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1\"}",
      "passkey capacity -1",
      "passkey remove",
  };
  for (const char* line : refused) EXPECT_FALSE(k.key->command(line).ok) << line;
  EXPECT_EQ(state(*k.key)["passkeys"].size(), 2u);
  ASSERT_TRUE(k.key->clearPasskeys());
  EXPECT_EQ(state(*k.key)["passkeys"].size(), 0u);

  // The child process gets the capacity on its command line.
  virtualkey::Options options;
  options.config = virtualkey::KeyConfig::forProfile(Profile::StandardPreview);
  options.config.passkeyCapacity = 1;
  std::string error;
  auto child = virtualkey::VirtualKeyProcess::start(options, &error, VIRTUAL_KEY_EXECUTABLE_FOR_TESTS);
  ASSERT_TRUE(child) << error;
  EXPECT_EQ(state(*child)["passkeyCapacity"].asInt(), 1);
  // With one place, carol goes in and alice, whom a larger store accepts, does not.
  EXPECT_TRUE(child->addPasskey(kCarol));
  EXPECT_FALSE(child->addPasskey(kAlice));
}

TEST(PasskeyStore, APowerCycleKeepsThemAResetTakesThemAway) {
  PasskeyKey k(Profile::Standard);
  const auto before = storedCredentialIds(*k.key);
  ASSERT_EQ(before.size(), 3u);
  ASSERT_TRUE(k.key->unplug());
  ASSERT_TRUE(k.key->plug());
  EXPECT_EQ(storedCredentialIds(*k.key), before);

  // The client in k was opened before the unplug, so a new one is opened on the key as plugged in
  // again.
  HidClient hid(k.key->devicePath());
  const std::uint32_t cid = hid.init();
  ASSERT_TRUE(k.key->autoTouch(10));
  ASSERT_EQ(hid.ctap(cid, kReset, {}).status, 0);
  EXPECT_TRUE(storedCredentialIds(*k.key).empty());
  // The capacity is a setting of the key and not part of what it stores, so the reset leaves it at
  // 25.
  EXPECT_EQ(state(*k.key)["passkeyCapacity"].asInt(), 25);
}

// The trace names the command and its sub-command; faults strike its answers like any other's.
TEST(PasskeyStore, TraceAndFaults) {
  const std::string tracePath =
      std::filesystem::temp_directory_path() / ("virtual-key-passkey-trace-" + std::to_string(getpid()));
  std::filesystem::remove(tracePath);
  PasskeyKey k(Profile::StandardPreview);
  ASSERT_TRUE(k.key->trace(tracePath));
  const Bytes token = k.managingToken();
  ASSERT_EQ(k.call(kRpsBegin, std::nullopt, token).status, 0);
  ASSERT_EQ(k.call(kRpsNext, std::nullopt, {}).status, 0);

  // An error refuses the deletion before the key carries it out; a lost answer follows one it did.
  ASSERT_TRUE(k.key->fault("hid-error 0x7F"));
  // ctap() reports an error of the HID layer as 0x100 plus its code, so 0x7F becomes 0x17F and
  // cannot be mistaken for a CTAP status, which is one byte.
  EXPECT_EQ(k.call(kDelete, Value::map().put(2, descriptor(kBobCredential)), token).status, 0x17F);
  EXPECT_EQ(storedCredentialIds(*k.key).size(), 3u);
  ASSERT_TRUE(k.key->fault("silence"));
  // Sent by hand instead of through ctap(), because no answer will come and the test waits just
  // 500 ms to see that. The lambda is called on the spot and builds the message: the command byte,
  // then the CBOR parameters.
  k.hid->send(k.cid, testclient::kCbor, [&] {
    Bytes message{0x41};
    const Bytes request = testclient::credentialRequest(kDelete, Value::map().put(2, descriptor(kBobCredential)), token);
    message.insert(message.end(), request.begin(), request.end());
    return message;
  }());
  EXPECT_FALSE(k.hid->receive(k.cid, 500));
  // Counted after the wait: the answer was lost, but the deletion was carried out, so 3 became 2.
  EXPECT_EQ(storedCredentialIds(*k.key).size(), 2u);
  k.key->trace("off");

  std::vector<std::string> named;
  // The fault does not hide the first deletion from the trace: both requests reached the key, so
  // deleteCredential appears twice although one passkey went.
  for (const auto& line : virtualkey::readTrace(tracePath)) {
    if (line["dir"].asString() == "request" && line["name"].asString() == "credentialManagement")
      named.push_back(line["command"].asString() + " " + line["subCommand"].asString());
  }
  std::filesystem::remove(tracePath);
  EXPECT_EQ(named, (std::vector<std::string>{"0x41 enumerateRPsBegin", "0x41 enumerateRPsGetNextRP",
                                             "0x41 deleteCredential", "0x41 deleteCredential"}));
}

// makeCredential on the standard key with the three passkeys: what it takes to make one, and
// every refusal. A new passkey goes to shop.example.net for user 07 unless the case says otherwise.
TEST(MakeCredential, PermissionsParametersAndRefusals) {
  // FullStore sets the capacity to 3, which the presets use up. The finger setups enrol a template
  // and let a finger come by itself, one that matches or one that does not; they have a PIN as
  // well.
  enum class Setup { Pin, NoPin, FullStore, GoodFinger, OtherFinger };
  enum class Token { None, MakeCredential, GetPinToken, BioOnly, ManagingOnly, BoundToShop, BoundToExample };
  struct Case {
    const char* what;
    Setup setup;
    Token token;
    // Applied after the request is signed. That is how a case gets the MAC of another
    // clientDataHash; changes to the site, user or options leave the MAC valid.
    std::function<void(Request&)> change;
    int status;
    int flags = 0;  // of a credential made
  };
  const auto nothing = [](Request&) {};
  // Replaces the whole options map, so a case that adds uv has to repeat rk, and options({}) asks
  // for no passkey at all. The entries are captured by copy because the returned function outlives
  // the call.
  const auto options = [](std::vector<std::pair<const char*, Value>> entries) {
    return [entries](Request& r) {
      Value map = Value::map();
      for (const auto& [name, value] : entries) map.put(Value::text(name), value);
      r[7] = map;
    };
  };
  const auto algorithms = [](std::vector<Value> entries) {
    return [entries](Request& r) { r[4] = Value::array(entries); };
  };
  const Value yes = Value::boolean(true), no = Value::boolean(false);
  // The flags tell whether the user was verified: 0x45 with a token or a matching finger, and
  // 0x41, without the 0x04, on a key with no PIN and no token. With a PIN set, a request without a
  // token passes only through uv and a matching finger. Bound tokens and exclude lists are judged
  // by site: alice's passkey excludes on example.com and is passed over on shop.example.net.
  const Case cases[] = {
      {"a token for makeCredential", Setup::Pin, Token::MakeCredential, nothing, 0x00, 0x45},
      {"getPinToken's token", Setup::Pin, Token::GetPinToken, nothing, 0x00, 0x45},
      {"a token bound to the site", Setup::Pin, Token::BoundToShop, nothing, 0x00, 0x45},
      {"no PIN and no token: present, not verified", Setup::NoPin, Token::None, nothing, 0x00, 0x41},
      {"extensions are passed over", Setup::Pin, Token::MakeCredential,
       [](Request& r) { r[6] = Value::map().put(Value::text("hmac-secret"), Value::boolean(true)); }, 0x00, 0x45},
      {"a non-resident credential", Setup::Pin, Token::MakeCredential, options({{"rk", no}}), 0x00, 0x45},
      {"uv with a token: the token verifies", Setup::Pin, Token::MakeCredential, options({{"rk", yes}, {"uv", yes}}),
       0x00, 0x45},
      {"uv by a matching finger", Setup::GoodFinger, Token::None, options({{"rk", yes}, {"uv", yes}}), 0x00, 0x45},
      {"uv by a finger that does not match", Setup::OtherFinger, Token::None, options({{"rk", yes}, {"uv", yes}}),
       0x3F},
      {"uv with no finger enrolled", Setup::Pin, Token::None, options({{"rk", yes}, {"uv", yes}}), 0x2C},
      {"no pinUvAuthParam with a PIN set", Setup::Pin, Token::None, nothing, 0x36},
      {"a token for fingerprints only", Setup::Pin, Token::BioOnly, nothing, 0x33},
      {"a token for passkey management only", Setup::Pin, Token::ManagingOnly, nothing, 0x33},
      {"a token bound to another site", Setup::Pin, Token::BoundToExample, nothing, 0x33},
      {"the MAC of another clientDataHash", Setup::Pin, Token::MakeCredential,
       [](Request& r) { r[1] = Value::bytes(filled(32, 0)); }, 0x33},
      {"pinUvAuthParam without a protocol", Setup::Pin, Token::MakeCredential, [](Request& r) { r.erase(9); }, 0x14},
      {"pinUvAuthProtocol 3", Setup::Pin, Token::MakeCredential, [](Request& r) { r[9] = Value::uint(3); }, 0x02},
      {"pinUvAuthParam on a key without a PIN", Setup::NoPin, Token::None,
       [](Request& r) {
         // Sixteen bytes, the length of a real MAC under protocol one, so that the missing PIN is
         // what the key objects to.
         r[8] = Value::bytes(filled(16, 1));
         r[9] = Value::uint(1);
       },
       0x35},
      {"RS256 only", Setup::Pin, Token::MakeCredential,
       algorithms({Value::map().put(Value::text("alg"), Value::integer(-257)).put(Value::text("type"),
                                                                                   Value::text("public-key"))}),
       0x26},
      {"no algorithms", Setup::Pin, Token::MakeCredential, algorithms({}), 0x26},
      {"ES256 of another type", Setup::Pin, Token::MakeCredential,
       algorithms({Value::map().put(Value::text("alg"), Value::integer(-7)).put(Value::text("type"), Value::text("x"))}),
       0x26},
      {"an algorithm entry without alg", Setup::Pin, Token::MakeCredential,
       algorithms({Value::map().put(Value::text("type"), Value::text("public-key")), es256()}), 0x14},
      {"no clientDataHash", Setup::Pin, Token::MakeCredential, [](Request& r) { r.erase(1); }, 0x14},
      {"no rp", Setup::Pin, Token::MakeCredential, [](Request& r) { r.erase(2); }, 0x14},
      {"an rp id in bytes", Setup::Pin, Token::MakeCredential,
       [](Request& r) { r[2] = Value::map().put(Value::text("id"), Value::bytes({1})); }, 0x11},
      {"a user without id", Setup::Pin, Token::MakeCredential,
       [](Request& r) { r[3] = Value::map().put(Value::text("name"), Value::text("x")); }, 0x14},
      {"a user id of 65 bytes", Setup::Pin, Token::MakeCredential,
       [](Request& r) { r[3] = user(filled(65, 7), std::nullopt, std::nullopt); }, 0x03},
      {"up false", Setup::Pin, Token::MakeCredential, options({{"rk", yes}, {"up", no}}), 0x2C},
      {"rk as text", Setup::Pin, Token::MakeCredential, options({{"rk", Value::text("true")}}), 0x11},
      {"excluded: the site has that passkey", Setup::Pin, Token::MakeCredential,
       [](Request& r) {
         // The site is switched to example.com, where alice's passkey is stored; the exclude list
         // works for the site of the request alone.
         r[2] = Value::map().put(Value::text("id"), Value::text("example.com"));
         r[5] = Value::array({descriptor(kAliceCredential)});
       },
       0x19},
      {"an exclude list of another site's passkey", Setup::Pin, Token::MakeCredential,
       [](Request& r) { r[5] = Value::array({descriptor(kAliceCredential)}); }, 0x00, 0x45},
      {"a full store", Setup::FullStore, Token::MakeCredential, nothing, 0x28},
      {"a full store, the same user again", Setup::FullStore, Token::MakeCredential,
       [](Request& r) {
         r[2] = Value::map().put(Value::text("id"), Value::text("example.com"));
         r[3] = user({0x01}, "alice", std::nullopt);
       },
       0x00, 0x45},
      {"a full store, no passkey asked for", Setup::FullStore, Token::MakeCredential, options({}), 0x00, 0x45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PasskeyKey k(Profile::Standard, true, c.setup != Setup::NoPin, c.setup == Setup::FullStore ? 3 : 25);
    ASSERT_TRUE(k.key->autoTouch(5));
    if (c.setup == Setup::GoodFinger || c.setup == Setup::OtherFinger) {
      ASSERT_TRUE(k.key->addTemplate("thumb"));
      // The list holds one sample status: 0 is a finger that is accepted, and 7 leads to the
      // refusal 0x3F.
      ASSERT_TRUE(k.key->autoFinger(5, {c.setup == Setup::GoodFinger ? 0 : 7}));
    }
    testclient::PinClient pin(*k.hid, k.cid);
    // Starts as an empty token, not as no value, so Token::None passes the ASSERT below and the
    // request stays unsigned. A failed PIN exchange gives no value and stops the test.
    std::optional<Bytes> token = Bytes{};
    switch (c.token) {
      case Token::None: break;
      case Token::MakeCredential: token = pin.tokenWithPermissions(kPin, kPermissionMakeCredential); break;
      case Token::GetPinToken: token = pin.token(kPin); break;
      case Token::BioOnly: token = pin.tokenWithPermissions(kPin, kPermissionBioEnroll); break;
      case Token::ManagingOnly: token = pin.tokenWithPermissions(kPin, kPermissionCredentialManagement); break;
      case Token::BoundToShop:
        token = pin.tokenWithPermissions(kPin, kPermissionMakeCredential, "shop.example.net");
        break;
      case Token::BoundToExample:
        token = pin.tokenWithPermissions(kPin, kPermissionMakeCredential, "example.com");
        break;
    }
    ASSERT_TRUE(token);
    Request request = credentialRequest("shop.example.net", user({0x07}, "dora", std::nullopt));
    sign(request, *token);
    c.change(request);
    // Taken before the request, so that a refusal can be shown to have changed neither the
    // passkeys nor their order.
    const auto before = storedCredentialIds(*k.key);
    auto answer = k.hid->ctap(k.cid, kMakeCredential, encode(request));
    ASSERT_EQ(answer.status, c.status);
    if (c.status != 0) {
      EXPECT_FALSE(answer.body);
      EXPECT_EQ(storedCredentialIds(*k.key), before) << "the store is as it was";
      continue;
    }
    const MadeCredential made = takeApart(*answer.body);
    ASSERT_TRUE(made.parsed);
    EXPECT_EQ(made.flags, c.flags);
  }
}

// What a new credential does to the store: it joins it, replaces the passkey of the same user on
// the same site, or, not asked to be a passkey, leaves it alone.
TEST(MakeCredential, KeepsOneCredentialPerUserAndSite) {
  struct Case {
    const char* what;
    std::string rpId;
    Bytes userId;
    bool resident;
    std::vector<std::string> after;  // rpId/userId of every passkey stored, in order; "new": the one made
  };
  // A replaced passkey does not keep its place. For user 01 on example.com, the stored 01, 0202,
  // 03 become 0202, 03, new: the old entry goes and the new one is added at the end. User id and
  // site count together, so 01 on login.example.org replaces nothing.
  const Case cases[] = {
      {"a new user",
       "example.com",
       {0x09},
       true,
       {"example.com/01", "example.com/0202", "login.example.org/03", "new"}},
      {"the same user on the same site",
       "example.com",
       {0x01},
       true,
       {"example.com/0202", "login.example.org/03", "new"}},
      {"the same user id on another site",
       "login.example.org",
       {0x01},
       true,
       {"example.com/01", "example.com/0202", "login.example.org/03", "new"}},
      {"not a passkey", "example.com", {0x01}, false, {"example.com/01", "example.com/0202", "login.example.org/03"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PasskeyKey k(Profile::Standard);
    ASSERT_TRUE(k.key->autoTouch(5));
    Request request = credentialRequest(c.rpId, user(c.userId, "new name", "New Name"), c.resident);
    sign(request, k.makingToken());
    auto answer = k.hid->ctap(k.cid, kMakeCredential, encode(request));
    ASSERT_EQ(answer.status, 0);
    const MadeCredential made = takeApart(*answer.body);
    ASSERT_TRUE(made.parsed);
    EXPECT_EQ(made.rpIdHash, rpIdHash(c.rpId));
    std::vector<std::string> after;
    const Json passkeys = state(*k.key)["passkeys"];
    for (std::size_t i = 0; i < passkeys.size(); ++i) {
      const Json& p = passkeys[i];
      // The new entry is recognised by the credential id from the answer, because for a replaced
      // passkey the site and user are the same as before.
      if (p["credentialId"].asString() == virtualkey::cbor::hex(made.credentialId)) {
        after.push_back("new");
        EXPECT_EQ(p["rpId"].asString() + "/" + p["userId"].asString(), c.rpId + "/" + virtualkey::cbor::hex(c.userId));
        EXPECT_EQ(p["userName"].asString(), "new name");
        EXPECT_EQ(p["displayName"].asString(), "New Name");
      } else {
        after.push_back(p["rpId"].asString() + "/" + p["userId"].asString());
      }
    }
    EXPECT_EQ(after, c.after);
  }
}

// The user is asked for the way reset asks: a touch, with keep-alives, that a CANCEL ends.
TEST(MakeCredential, WaitsForATouch) {
  PasskeyKey k(Profile::Standard);
  Request request = credentialRequest("shop.example.net", user({0x07}, "dora", std::nullopt));
  // Sends without waiting for the answer, which ctap() would do, and returns once the key asks for
  // a touch. The token is fetched again each time and its signature overwrites members 8 and 9, so
  // the same request can be sent twice.
  auto send = [&] {
    sign(request, k.makingToken());
    Bytes message{kMakeCredential};
    const Bytes encoded = encode(request);
    message.insert(message.end(), encoded.begin(), encoded.end());
    k.hid->send(k.cid, testclient::kCbor, message);
    return k.key->waitFor("touch", 5000);
  };
  ASSERT_TRUE(send());
  EXPECT_EQ(storedCredentialIds(*k.key).size(), 3u) << "nothing made before the touch";
  k.hid->send(k.cid, testclient::kCancel, {});
  // The answer is read before the second round, so that it is not taken for the answer to the next
  // request.
  auto cancelled = k.hid->receive(k.cid);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->payload, Bytes{0x2D});

  ASSERT_TRUE(send());
  ASSERT_TRUE(k.key->touch());
  Bytes keepalives;
  auto answer = k.hid->receive(k.cid, 5000, &keepalives);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload.at(0), 0);
  EXPECT_FALSE(keepalives.empty());
  // Compared as a set, because the number of keep-alives depends on timing. Each has to be 2,
  // which in CTAP HID means that the user's touch is needed.
  EXPECT_EQ(std::set<std::uint8_t>(keepalives.begin(), keepalives.end()), std::set<std::uint8_t>{2})
      << "keep-alives: the key waits for the user";
  EXPECT_EQ(storedCredentialIds(*k.key).size(), 4u);
}

// The prototype gets passkeys only with its option: passkey management through 0x41 with
// getPinToken's token and makeCredential; without it, getInfo and both commands are as they were.
TEST(PrototypePasskeys, OnlyWithTheOption) {
  struct Case {
    const char* what;
    bool option;
    bool childProcess;  // started as `virtual-key run`, which gets the option on its command line
  };
  const Case cases[] = {{"off", false, false}, {"on", true, false}, {"on, in a child process", true, true}};
  std::optional<Bytes> infoWithoutOption;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    virtualkey::Options options;
    options.config.passkeyPreview = c.option;
    std::string error;
    // The common base lets the same checks run against a key in this process and one in a child
    // process.
    std::unique_ptr<virtualkey::KeyControl> key;
    if (c.childProcess)
      key = virtualkey::VirtualKeyProcess::start(options, &error, VIRTUAL_KEY_EXECUTABLE_FOR_TESTS);
    else
      key = virtualkey::VirtualKey::start(options, &error);
    ASSERT_TRUE(key) << error;
    ASSERT_TRUE(key->setPin(kPin));
    ASSERT_TRUE(key->autoTouch(5));
    ASSERT_TRUE(key->addPasskey(kAlice));
    HidClient hid(key->devicePath());
    const std::uint32_t cid = hid.init();

    // getInfo: the option and nothing else besides.
    auto info = hid.ctap(cid, kGetInfo, {});
    ASSERT_EQ(info.status, 0);
    // Rebuilds the getInfo answer without credentialMgmtPreview in the options map, member 4. What
    // is left has to be byte for byte the same in the three cases, so the option may change
    // nothing else there.
    Value withoutOption = Value::map();
    bool announced = false;
    for (const auto& [k, v] : info.body->entries()) {
      if (k.asInt() != 4) {
        withoutOption.put(k, v);
        continue;
      }
      Value rest = Value::map();
      for (const auto& [name, value] : v.entries()) {
        if (name.textString() == "credentialMgmtPreview")
          announced = value.boolValue();
        else
          rest.put(name, value);
      }
      withoutOption.put(k, rest);
    }
    EXPECT_EQ(announced, c.option);
    if (!infoWithoutOption) infoWithoutOption = withoutOption.encode();
    EXPECT_EQ(withoutOption.encode(), *infoWithoutOption);

    testclient::PinClient pin(hid, cid);
    const auto token = pin.token(kPin);
    ASSERT_TRUE(token);
    // This answer, the update's and makeCredential's are kept and judged below, as their expected
    // status depends on the option. 0x0A, on the other hand, is refused either way.
    auto metadata = hid.ctap(cid, 0x41, testclient::credentialRequest(kMetadata, std::nullopt, *token));
    auto update =
        hid.ctap(cid, 0x41,
                 testclient::credentialRequest(
                     kUpdate, Value::map().put(2, descriptor(kAliceCredential)).put(3, user({0x01}, "x", {})), *token));
    EXPECT_EQ(hid.ctap(cid, 0x0A, testclient::credentialRequest(kMetadata, std::nullopt, *token)).status, 0x01);
    Request request = credentialRequest("shop.example.net", user({0x07}, "dora", std::nullopt));
    sign(request, *token);
    auto made = hid.ctap(cid, kMakeCredential, encode(request));
    // Sub-command 9 is the one that asks for a token with permissions; the prototype answers 0x3E
    // with the option as without it.
    EXPECT_EQ(hid.ctap(cid, 0x06, Value::map().put(1, Value::uint(1)).put(2, Value::uint(9)).encode()).status, 0x3E)
        << "no tokens with permissions";
    if (!c.option) {
      EXPECT_EQ(metadata.status, 0x01);
      EXPECT_EQ(update.status, 0x01);
      EXPECT_EQ(made.status, 0x01);
      continue;
    }
    ASSERT_EQ(metadata.status, 0);
    // The counts were fetched before makeCredential ran, so they show alice alone: 1 stored and 24
    // of 25 free.
    EXPECT_EQ(metadata.body->encode(), Value::map().put(1, Value::uint(1)).put(2, Value::uint(24)).encode());
    EXPECT_EQ(update.status, 0x3E) << "the preview command does not update";
    ASSERT_EQ(made.status, 0);
    EXPECT_EQ(takeApart(*made.body).flags, 0x45);
    EXPECT_EQ(storedCredentialIds(*key).size(), 2u);
  }
}

}  // namespace

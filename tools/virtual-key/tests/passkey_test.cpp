// Passkeys on the standard keys: the store the control channel fills, and passkey management
// as the key answers it through 0x0A (standard) and the preview command 0x41 (standard-preview),
// spoken here with PIN protocol one; python3-fido2 and fido2-token judge it too (tests/peer).
#include "hidclient.h"
#include "virtualkey/virtualkey.h"

#include <cryptopp/ecp.h>
#include <cryptopp/integer.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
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

constexpr std::uint8_t kGetInfo = 0x04, kReset = 0x07;
constexpr std::uint8_t kMetadata = 0x01, kRpsBegin = 0x02, kRpsNext = 0x03, kCredsBegin = 0x04, kCredsNext = 0x05,
                       kDelete = 0x06, kUpdate = 0x07;
constexpr std::uint8_t kPermissionCredentialManagement = 0x04, kPermissionBioEnroll = 0x08;

const std::string kPin = "1234";
// Names with spaces, quotes, a backslash, a line break and characters of two, three and four bytes.
const std::string kAliceDisplay = "Alice \"Ål\" Ångström ✓ \\ 🔑\nsecond line";

Bytes filled(std::size_t length, std::uint8_t byte) { return Bytes(length, byte); }

// Two sites: example.com with a name and two users, login.example.org with neither names nor a
// site name. Fixed credential ids, so that the cases can name them.
const Bytes kAliceCredential = filled(16, 0xA1), kBobCredential = filled(20, 0xB0), kCarolCredential = filled(16, 0xC0);
const PasskeyPreset kAlice{"example.com", "Example", {0x01}, "alice", kAliceDisplay, kAliceCredential};
const PasskeyPreset kBob{"example.com", "Example", {0x02, 0x02}, "bob", std::nullopt, kBobCredential};
const PasskeyPreset kCarol{"login.example.org", std::nullopt, {0x03}, std::nullopt, std::nullopt, kCarolCredential};

Bytes rpIdHash(const std::string& rpId) {
  Bytes digest(32);
  CryptoPP::SHA256().CalculateDigest(digest.data(), reinterpret_cast<const std::uint8_t*>(rpId.data()), rpId.size());
  return digest;
}

Value descriptor(const Bytes& id) {
  return Value::map().put(Value::text("id"), Value::bytes(id)).put(Value::text("type"), Value::text("public-key"));
}

Value user(const Bytes& id, std::optional<std::string> name, std::optional<std::string> displayName) {
  Value entity = Value::map().put(Value::text("id"), Value::bytes(id));
  if (name) entity.put(Value::text("name"), Value::text(*name));
  if (displayName) entity.put(Value::text("displayName"), Value::text(*displayName));
  return entity;
}

const Value* member(const Value& map, const std::string& key) {
  for (const auto& [k, v] : map.entries())
    if (k.type() == virtualkey::cbor::Type::Text && k.textString() == key) return &v;
  return nullptr;
}

bool onP256(const Value& cose) {
  const Value* x = cose.find(-2);
  const Value* y = cose.find(-3);
  if (!x || !y || x->byteString().size() != 32 || y->byteString().size() != 32) return false;
  CryptoPP::ECP curve = CryptoPP::DL_GroupParameters_EC<CryptoPP::ECP>(CryptoPP::ASN1::secp256r1()).GetCurve();
  const CryptoPP::ECP::Point point(CryptoPP::Integer(x->byteString().data(), 32),
                                   CryptoPP::Integer(y->byteString().data(), 32));
  return curve.VerifyPoint(point);
}

Json state(virtualkey::KeyControl& key) {
  auto parsed = Json::parse(key.stateJson());
  EXPECT_TRUE(parsed);
  return parsed ? (*parsed)["authenticator"] : Json();
}

std::vector<std::string> storedCredentialIds(virtualkey::KeyControl& key) {
  std::vector<std::string> ids;
  const Json authenticator = state(key);
  for (std::size_t i = 0; i < authenticator["passkeys"].size(); ++i)
    ids.push_back(authenticator["passkeys"][i]["credentialId"].asString());
  return ids;
}

// A standard key, or the same key behind the preview commands, with a PIN and the three passkeys;
// a token that manages passkeys (the preview command's: getPinToken's).
class PasskeyKey {
 public:
  explicit PasskeyKey(Profile profile, bool withPasskeys = true, bool withPin = true, int capacity = 25)
      : profile_(profile) {
    virtualkey::Options options;
    options.config = virtualkey::KeyConfig::forProfile(profile);
    options.config.passkeyCapacity = capacity;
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

  bool preview() const { return profile_ == Profile::StandardPreview; }
  std::uint8_t command() const { return preview() ? 0x41 : 0x0A; }

  Bytes managingToken() {
    testclient::PinClient pin(*hid, cid);
    auto token = preview() ? pin.token(kPin) : pin.tokenWithPermissions(kPin, kPermissionCredentialManagement);
    EXPECT_TRUE(token);
    return token.value_or(Bytes{});
  }

  HidClient::CtapResult call(std::uint8_t sub, const std::optional<Value>& params, const Bytes& token) {
    return hid->ctap(cid, command(), testclient::credentialRequest(sub, params, token));
  }

  std::unique_ptr<virtualkey::VirtualKey> key;
  std::unique_ptr<HidClient> hid;
  std::uint32_t cid = 0;

 private:
  Profile profile_;
};

class PasskeyManagement : public testing::TestWithParam<Profile> {};

INSTANTIATE_TEST_SUITE_P(BothCommands, PasskeyManagement, testing::Values(Profile::Standard, Profile::StandardPreview),
                         [](const auto& info) { return info.param == Profile::Standard ? "Standard" : "Preview"; });

TEST_P(PasskeyManagement, ListsSitesAndTheirPasskeys) {
  PasskeyKey k(GetParam());
  const Bytes token = k.managingToken();

  auto metadata = k.call(kMetadata, std::nullopt, token);
  ASSERT_EQ(metadata.status, 0);
  EXPECT_EQ(metadata.body->encode(), Value::map().put(1, Value::uint(3)).put(2, Value::uint(22)).encode());

  auto first = k.call(kRpsBegin, std::nullopt, token);
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(first.body->encode(), Value::map()
                                      .put(3, Value::map()
                                                  .put(Value::text("id"), Value::text("example.com"))
                                                  .put(Value::text("name"), Value::text("Example")))
                                      .put(4, Value::bytes(rpIdHash("example.com")))
                                      .put(5, Value::uint(2))
                                      .encode());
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
  const Value& cose = *a.find(8);
  EXPECT_EQ(cose.find(1)->asInt(), 2) << "EC2";
  EXPECT_EQ(cose.find(3)->asInt(), -7) << "ES256";
  EXPECT_EQ(cose.find(-1)->asInt(), 1) << "P-256";
  EXPECT_TRUE(onP256(cose)) << "a real public key";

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
  EXPECT_EQ(storedCredentialIds(*k.key),
            (std::vector<std::string>{virtualkey::cbor::hex(kAliceCredential), virtualkey::cbor::hex(kCarolCredential)}));
  EXPECT_EQ(k.call(kDelete, Value::map().put(2, descriptor(kBobCredential)), token).status, 0x2E) << "gone";

  const Value update = Value::map().put(2, descriptor(kAliceCredential)).put(3, user({0x01}, "alice.new", std::nullopt));
  if (k.preview()) {
    EXPECT_EQ(k.call(kUpdate, update, token).status, 0x3E) << "the preview command does not update";
    return;
  }
  ASSERT_EQ(k.call(kUpdate, update, token).status, 0);
  const Json alice = state(*k.key)["passkeys"][0];
  EXPECT_EQ(alice["userName"].asString(), "alice.new");
  EXPECT_TRUE(alice["displayName"].isNull()) << "a name left out is removed";
  EXPECT_EQ(alice["userId"].asString(), "01");
  auto listed = k.call(kCredsBegin, Value::map().put(1, Value::bytes(rpIdHash("example.com"))), token);
  ASSERT_EQ(listed.status, 0);
  EXPECT_EQ(listed.body->find(6)->encode(), user({0x01}, "alice.new", std::nullopt).encode());
  EXPECT_EQ(listed.body->find(9)->rawArgument(), 1u);
}

// Every refusal, on a key with a PIN, the three passkeys and a token of the kind the case names.
TEST(PasskeyRefusals, UnderBothCommands) {
  enum class Which { Both, Standard, Preview };
  enum class Token { Managing, BioOnly, GetPinToken, BoundToExample };
  enum class Auth { Signed, Unsigned, NoProtocol, Protocol3, WrongMac };
  struct Case {
    const char* what;
    Which which;
    Token token;
    std::uint8_t sub;
    std::optional<Value> params;
    Auth auth;
    int status;
  };
  const Value exampleHash = Value::map().put(1, Value::bytes(rpIdHash("example.com")));
  const Value otherHash = Value::map().put(1, Value::bytes(rpIdHash("login.example.org")));
  const Value deleteCarol = Value::map().put(2, descriptor(kCarolCredential));
  const Value deleteAlice = Value::map().put(2, descriptor(kAliceCredential));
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
      if (c.auth == Auth::NoProtocol || c.auth == Auth::Protocol3 || c.auth == Auth::WrongMac) {
        auto decoded = virtualkey::cbor::decode(request.data(), request.size());
        Value changed = Value::map();
        for (const auto& [key, value] : decoded->entries()) {
          const auto number = key.asInt();
          if (number == 3 && c.auth == Auth::NoProtocol) continue;
          if (number == 3 && c.auth == Auth::Protocol3) {
            changed.put(3, Value::uint(3));
          } else if (number == 4 && c.auth == Auth::WrongMac) {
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
  struct Case {
    const char* what;
    std::function<void(PasskeyKey&)> between;
    int status;
  };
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
  EXPECT_EQ(other.ctap(otherCid, 0x0A, testclient::credentialRequest(kRpsNext, std::nullopt, {})).status, 0x30);
  EXPECT_EQ(k.call(kRpsNext, std::nullopt, {}).status, 0x30);
}

TEST(PasskeyRefusals, WithoutAPinOrPasskeysAndOnOtherKinds) {
  for (Profile profile : {Profile::Standard, Profile::StandardPreview}) {
    PasskeyKey k(profile, true, false);
    SCOPED_TRACE(k.preview() ? "0x41" : "0x0A");
    EXPECT_EQ(k.call(kMetadata, std::nullopt, filled(16, 7)).status, 0x35) << "no PIN";
    EXPECT_EQ(k.call(kMetadata, std::nullopt, {}).status, 0x35) << "no PIN, nothing signed";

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
    EXPECT_EQ(hid.ctap(cid, c.refused, {0xA1, 0x01, 0x01}).status, 0x01) << what;
    auto info = hid.ctap(cid, kGetInfo, {});
    ASSERT_EQ(info.status, 0) << what;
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
  EXPECT_EQ(second["userId"].asString(), "0a0b");
  EXPECT_EQ(second["userName"].asString(), "");
  EXPECT_FALSE(second["userName"].isNull());
  EXPECT_TRUE(second["rpName"].isNull());
  EXPECT_EQ(second["displayName"].asString(), "déjà 🔑");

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

  HidClient hid(k.key->devicePath());
  const std::uint32_t cid = hid.init();
  ASSERT_TRUE(k.key->autoTouch(10));
  ASSERT_EQ(hid.ctap(cid, kReset, {}).status, 0);
  EXPECT_TRUE(storedCredentialIds(*k.key).empty());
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
  EXPECT_EQ(k.call(kDelete, Value::map().put(2, descriptor(kBobCredential)), token).status, 0x17F);
  EXPECT_EQ(storedCredentialIds(*k.key).size(), 3u);
  ASSERT_TRUE(k.key->fault("silence"));
  k.hid->send(k.cid, testclient::kCbor, [&] {
    Bytes message{0x41};
    const Bytes request = testclient::credentialRequest(kDelete, Value::map().put(2, descriptor(kBobCredential)), token);
    message.insert(message.end(), request.begin(), request.end());
    return message;
  }());
  EXPECT_FALSE(k.hid->receive(k.cid, 500));
  EXPECT_EQ(storedCredentialIds(*k.key).size(), 2u);
  k.key->trace("off");

  std::vector<std::string> named;
  for (const auto& line : virtualkey::readTrace(tracePath)) {
    if (line["dir"].asString() == "request" && line["name"].asString() == "credentialManagement")
      named.push_back(line["command"].asString() + " " + line["subCommand"].asString());
  }
  std::filesystem::remove(tracePath);
  EXPECT_EQ(named, (std::vector<std::string>{"0x41 enumerateRPsBegin", "0x41 enumerateRPsGetNextRP",
                                             "0x41 deleteCredential", "0x41 deleteCredential"}));
}

}  // namespace

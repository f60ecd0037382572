// How the key ends PIN tokens on demand (a lifetime, a number of uses, a drop by command or by
// fault) and the standard profiles' PIN and UV policies (forcePINChange, alwaysUv), as a program
// meets them: signed requests answered 0x33, tokens refused with 0x37, credentials with 0x36 or
// 0x35, and getInfo saying so only while a policy is on.
#include "hidclient.h"
#include "virtualkey/virtualkey.h"

#include "quorvex/buildconstants.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace {

using testclient::Bytes;
using testclient::HidClient;
using virtualkey::Json;
using virtualkey::Profile;
using virtualkey::cbor::Value;

// These four commands have the same number on all profiles. The fingerprint and credential
// management commands do not, so TokenKey picks those by profile.
constexpr std::uint8_t kMakeCredential = 0x01, kGetInfo = 0x04, kClientPin = 0x06, kReset = 0x07;
// makeCredential, credential management and bio enrolment: what a standard key's token may do here.
constexpr std::uint8_t kEveryPermission = 0x01 | 0x04 | 0x08;
// The tests use "4321" as the wrong PIN and "5678" as the new one, so this value must stay
// different from both.
const std::string kPin = "1234";
// The same 32 bytes go into the request as key 1 and under the token's MAC. If the two differed, a
// signed request would fail whatever state its token was in.
const Bytes kClientDataHash(32, 0xCD);

// Both ways of starting give null and fill error on failure, which ThePrototypeCannotStartWithThem
// relies on. Callers see only KeyControl, so one test body can drive a key in this process and one
// in a child.
std::unique_ptr<virtualkey::KeyControl> startKey(const virtualkey::Options& options, bool child, std::string& error) {
  if (child) return virtualkey::VirtualKeyProcess::start(options, &error, VIRTUAL_KEY_EXECUTABLE_FOR_TESTS);
  return virtualkey::VirtualKey::start(options, &error);
}

// Takes a snapshot: a Json held from an earlier call does not follow later changes, so call again
// after changing the key. Text that does not parse fails the test here and gives a null Json, so
// the caller goes on with its own checks.
Json authenticatorState(virtualkey::KeyControl& key) {
  auto parsed = Json::parse(key.stateJson());
  EXPECT_TRUE(parsed);
  return parsed ? (*parsed)["authenticator"] : Json();
}

// makeCredential for a credential the key does not keep, signed with token (protocol one) unless
// it is empty; options: the request's options map, if any.
Bytes makeCredentialRequest(const Bytes& token, std::optional<Value> options = std::nullopt) {
  // Keys 1 to 4 are the parts CTAP2 requires: client data hash, relying party, user and accepted
  // algorithms, here only -7 (ES256). They are put in ascending order, with 7, 8 and 9 after them,
  // as CTAP2's canonical CBOR orders map keys.
  Value request = Value::map()
                      .put(1, Value::bytes(kClientDataHash))
                      .put(2, Value::map().put(Value::text("id"), Value::text("example.com")))
                      .put(3, Value::map().put(Value::text("id"), Value::bytes({0x07})))
                      .put(4, Value::array({Value::map()
                                                .put(Value::text("alg"), Value::integer(-7))
                                                .put(Value::text("type"), Value::text("public-key"))}));
  if (options) request.put(7, *options);
  // Keys 8 (the MAC) and 9 (its protocol) go in together or not at all. An empty token therefore
  // makes a plain unsigned request, which AlwaysUvMakeCredential uses on purpose.
  if (!token.empty())
    request.put(8, Value::bytes(testclient::PinClient::mac(token, kClientDataHash))).put(9, Value::uint(1));
  return request.encode();
}

// The flags byte of a new credential's authenticatorData, or -1.
int credentialFlags(const HidClient::CtapResult& answer) {
  // A refusal may carry no body, so that is checked before key 2, the authenticatorData, is looked
  // up.
  const Value* authData = answer.body ? answer.body->find(2) : nullptr;
  // The flags follow the 32-byte hash of the relying party's id, so they sit at index 32 and at
  // least 33 bytes are needed.
  if (!authData || authData->byteString().size() < 33) return -1;
  return authData->byteString()[32];
}

// A key with a PIN, one finger, automatic touches and a token (protocol one) that may do
// everything the kind of key grants: getPinToken's on the prototype, one with permissions on the
// standard kinds.
class TokenKey {
 public:
  // A constructor cannot use the ASSERT_ macros, since they return from the function. A failed
  // start is recorded with EXPECT_ and leaves key and hid null, so the caller must check key
  // before it calls grant() or step().
  explicit TokenKey(Profile profile, const virtualkey::KeyConfig& given) : profile_(profile) {
    virtualkey::Options options;
    options.config = given;
    std::string error;
    key = virtualkey::VirtualKey::start(options, &error);
    EXPECT_TRUE(key) << error;
    if (!key) return;
    EXPECT_TRUE(key->setPin(kPin));
    EXPECT_TRUE(key->addTemplate("thumb"));
    // makeCredential waits for a touch. Without automatic ones the "make" steps would have nobody
    // to give it.
    EXPECT_TRUE(key->autoTouch(5));
    // The client opens the device of the running key, so this can only come after a successful
    // start.
    hid = std::make_unique<HidClient>(key->devicePath());
    cid = hid->init();
    EXPECT_NE(cid, 0u);
  }

  // Replaces the held token, so later signed steps use the new one. On failure token becomes empty
  // rather than keeping the old one, and a "make" step after that would go out unsigned.
  bool grant() {
    testclient::PinClient pin(*hid, cid);
    // StandardPreview takes the branch with permissions too: it differs from Standard in its
    // command numbers, not in how its token is asked for.
    auto granted = profile_ == Profile::Prototype ? pin.token(kPin) : pin.tokenWithPermissions(kPin, kEveryPermission);
    token = granted.value_or(Bytes{});
    return granted.has_value();
  }

  // Only Standard has the final numbers, 0x09 here and 0x0A below. Prototype and StandardPreview
  // both answer to the preview ones, 0x40 and 0x41.
  std::uint8_t bioCommand() const { return profile_ == Profile::Standard ? 0x09 : 0x40; }
  std::uint8_t credentialCommand() const { return profile_ == Profile::Standard ? 0x0A : 0x41; }

  // One step of a case: a request (its status goes into statuses), a pause or a control command.
  void step(const std::string& what, std::vector<int>& statuses) {
    // Requests add exactly one status, while pauses and control commands add none, so a case lists
    // fewer statuses than steps when it has any of those. Steps with no CTAP status of their own
    // (ping, grant, the PIN changes) add 0 for success and -1 for failure.
    if (what == "bio") {
      statuses.push_back(
          hid->ctap(cid, bioCommand(), testclient::fingerprintRequest(0x04, std::nullopt, token)).status);
    } else if (what == "cred") {
      statuses.push_back(
          hid->ctap(cid, credentialCommand(), testclient::credentialRequest(0x01, std::nullopt, token)).status);
    } else if (what == "make") {
      statuses.push_back(hid->ctap(cid, kMakeCredential, makeCredentialRequest(token)).status);
    } else if (what == "info") {
      statuses.push_back(hid->ctap(cid, kGetInfo, {}).status);
    } else if (what == "ping") {
      // PING is a transport message, not a CTAP request, and carries no token. The cases use it to
      // tell plain "fault drop-token" from its "any" form.
      hid->send(cid, testclient::kPing, {1, 2, 3});
      auto echo = hid->receive(cid, 2000);
      statuses.push_back(echo && echo->command == testclient::kPing ? 0 : -1);
    } else if (what == "grant") {
      statuses.push_back(grant() ? 0 : -1);
    } else if (what == "change PIN and back") {
      testclient::PinClient pin(*hid, cid);
      // The second change restores kPin, which a later "grant" step needs. If the first change
      // fails the second is not tried, and the step counts as -1.
      statuses.push_back(pin.changePin(kPin, "5678") == 0 && pin.changePin("5678", kPin) == 0 ? 0 : -1);
    } else if (what.rfind("sleep ", 0) == 0) {
      // The six characters of "sleep " are cut off and the rest is read as milliseconds: "sleep
      // 1000" waits one second.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(what.substr(6))));
    } else {
      // Whatever is not a known step goes to the key as a control command, so a misspelt step name
      // fails here with its text instead of being skipped.
      EXPECT_TRUE(key->command(what).ok) << what;
    }
  }

  // Declared before hid so that it is destroyed after it: the client lets go of the device before
  // the key that provides it goes away.
  std::unique_ptr<virtualkey::VirtualKey> key;
  std::unique_ptr<HidClient> hid;
  std::uint32_t cid = 0;
  Bytes token;

 private:
  // Decides how grant() asks for a token and which command numbers the signed requests use.
  Profile profile_;
};

// Each case grants a token, then runs its steps: "bio" (a signed fingerprint enumeration),
// "cred" (signed passkey metadata), "make" (a signed makeCredential), "info" (getInfo), "ping",
// "grant" (a new token), "change PIN and back" (two changes, one status), "sleep MS", or a
// control command; the requests' statuses in order.
TEST(TokenEnds, ByLifetimeUsesDropAndFault) {
  // A zero in lifetimeMs or uses means no limit. The grant made before the steps is not part of
  // statuses.
  struct Case {
    const char* what;
    Profile profile;
    std::uint32_t lifetimeMs;
    int uses;
    std::vector<std::string> steps;
    std::vector<int> statuses;
  };
  // In the first case the token lives 500 ms: "bio" gives 0, and after 1000 ms it gives 0x33.
  // Turning the lifetime off adds no status and does not revive the token, so 0x33 again; then a
  // grant and a "bio" give 0 and 0. For faults with "after 1", one signed request is let through
  // and the next is struck: "ping", "bio", "cred" give 0, 0, 0x33 because PING is not counted.
  // With "any" it is, so PING uses up the free pass and "bio" already gets 0x33.
  const Case cases[] = {
      {"lifetime: before ok, well after gone for good, a new token works",
       Profile::Standard,
       500,
       0,
       {"bio", "sleep 1000", "bio", "token lifetime off", "bio", "grant", "bio"},
       {0, 0x33, 0x33, 0, 0}},
      {"lifetime set for the held token, counted from its grant",
       Profile::Prototype,
       0,
       0,
       {"bio", "token lifetime 500", "sleep 1000", "bio"},
       {0, 0x33}},
      {"two uses, counted over every kind of signed request",
       Profile::Standard,
       0,
       2,
       {"bio", "cred", "make", "grant", "bio"},
       {0, 0, 0x33, 0, 0}},
      {"uses counted under the preview commands",
       Profile::StandardPreview,
       0,
       2,
       {"cred", "info", "bio", "bio"},
       {0, 0, 0, 0x33}},
      {"one use left for the held token", Profile::Prototype, 0, 0, {"token uses 1", "bio", "bio"}, {0, 0x33}},
      {"uses off", Profile::Standard, 0, 1, {"token uses off", "bio", "bio", "cred"}, {0, 0, 0}},
      {"drop", Profile::Prototype, 0, 0, {"bio", "token drop", "bio", "grant", "bio"}, {0, 0x33, 0, 0}},
      {"a PIN change ends the token",
       Profile::Standard,
       0,
       0,
       {"bio", "change PIN and back", "bio", "grant", "bio"},
       {0, 0, 0x33, 0, 0}},
      {"drop before makeCredential", Profile::Standard, 0, 0, {"make", "token drop", "make"}, {0, 0x33}},
      {"fault: the next request", Profile::Standard, 0, 0, {"fault drop-token", "bio", "grant", "bio"}, {0x33, 0, 0}},
      {"fault after 1", Profile::Prototype, 0, 0, {"fault drop-token after 1", "bio", "bio"}, {0, 0x33}},
      {"fault: an unsigned request is answered as usual",
       Profile::StandardPreview,
       0,
       0,
       {"fault drop-token", "info", "bio"},
       {0, 0x33}},
      {"fault: PING passes by without any",
       Profile::Standard,
       0,
       0,
       {"fault drop-token after 1", "ping", "bio", "cred"},
       {0, 0, 0x33}},
      {"fault any: PING counts", Profile::Standard, 0, 0, {"fault drop-token any after 1", "ping", "bio"}, {0, 0x33}},
      {"fault any: PING strikes", Profile::Prototype, 0, 0, {"fault drop-token any", "ping", "bio"}, {0, 0x33}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    virtualkey::KeyConfig config = virtualkey::KeyConfig::forProfile(c.profile);
    // Set before the start, so the limits already hold for the first token. Cases that limit a
    // token already held leave both at 0 and use a control command instead.
    config.tokenLifetimeMs = c.lifetimeMs;
    config.tokenUses = c.uses;
    // A new key for each case, so no armed fault, used-up count or changed setting reaches the
    // next one.
    TokenKey k(c.profile, config);
    ASSERT_TRUE(k.key);
    // Without a token the signed steps would fail for the wrong reason, so a failed grant ends the
    // whole test.
    ASSERT_TRUE(k.grant());
    std::vector<int> statuses;
    for (const auto& step : c.steps) k.step(step, statuses);
    EXPECT_EQ(statuses, c.statuses);
  }
}

// The state shows the settings and what is left of the token; the KeyControl helpers set them,
// and a child process gets them on its command line.
TEST(TokenEnds, StateAndSettingsInProcessAndAsAChild) {
  // The same checks run twice, since a child gets its settings from its command line and its later
  // changes from outside the process.
  for (bool child : {false, true}) {
    SCOPED_TRACE(child ? "child" : "in process");
    virtualkey::Options options;
    options.config = virtualkey::KeyConfig::forProfile(Profile::Standard);
    // These four settings are all switched on, so one lost on the way to the key shows up below. A
    // minute is long enough for the token not to run out during the test.
    options.config.tokenLifetimeMs = 60000;
    options.config.tokenUses = 3;
    options.config.forcePinChange = true;
    options.config.alwaysUv = true;
    std::string error;
    auto key = startKey(options, child, error);
    ASSERT_TRUE(key) << error;
    // Read before a PIN exists, so no token can have been granted and the uses left must be null,
    // although the limit of 3 is already shown.
    Json state = authenticatorState(*key);
    EXPECT_EQ(state["tokenLifetimeMs"].asInt(), 60000);
    EXPECT_EQ(state["tokenUses"].asInt(), 3);
    EXPECT_TRUE(state["pinTokenUsesLeft"].isNull()) << "no token yet";
    EXPECT_TRUE(state["forcePinChange"].asBool());
    EXPECT_TRUE(state["alwaysUv"].asBool());

    // forcePinChange has to go off before the token is asked for, or the key would refuse it with
    // 0x37.
    ASSERT_TRUE(key->setForcePinChange(false));
    ASSERT_TRUE(key->setAlwaysUv(false));
    ASSERT_TRUE(key->setPin(kPin));
    ASSERT_TRUE(key->addTemplate("thumb"));
    HidClient hid(key->devicePath());
    const std::uint32_t cid = hid.init();
    testclient::PinClient pin(hid, cid);
    const auto token = pin.tokenWithPermissions(kPin, kEveryPermission);
    ASSERT_TRUE(token);
    // Being granted costs no use: the count is still 3 here, and 2 after the one signed request
    // below.
    EXPECT_EQ(authenticatorState(*key)["pinTokenUsesLeft"].asInt(), 3);
    ASSERT_EQ(hid.ctap(cid, 0x09, testclient::fingerprintRequest(0x04, std::nullopt, *token)).status, 0);
    EXPECT_EQ(authenticatorState(*key)["pinTokenUsesLeft"].asInt(), 2);
    // Lifting the limit applies to the held token at once. Its count turns to null, not 0, which
    // would read as used up.
    ASSERT_TRUE(key->setTokenUses(0));
    EXPECT_TRUE(authenticatorState(*key)["pinTokenUsesLeft"].isNull()) << "no limit any more";
    ASSERT_TRUE(key->setTokenLifetime(0));
    ASSERT_TRUE(key->dropToken());

    // Read again, because the first snapshot still holds the settings from the start.
    state = authenticatorState(*key);
    EXPECT_FALSE(state["pinTokenIssued"].asBool());
    EXPECT_EQ(state["tokenLifetimeMs"].asInt(), 0);
    EXPECT_EQ(state["tokenUses"].asInt(), 0);
    EXPECT_FALSE(state["forcePinChange"].asBool());
    EXPECT_FALSE(state["alwaysUv"].asBool());
  }
}

TEST(TokenEnds, BadControlCommands) {
  std::string error;
  auto key = virtualkey::VirtualKey::start({}, &error);
  ASSERT_TRUE(key) << error;
  // The lines cover a missing argument, a negative or non-numeric value, a surplus word, an
  // unknown subcommand and a count without its "after". Each must be refused rather than half
  // understood.
  for (const char* line :
       {"token", "token lifetime", "token lifetime -1", "token lifetime soon", "token uses 2 3", "token drop now",
        "token forget", "fault drop-token 3", "force-pin-change yes", "always-uv"}) {
    EXPECT_FALSE(key->command(line).ok) << line;
  }
  // The well-formed counterparts are accepted, so the refusals above come from the arguments and
  // not from the commands. Both 0 and "off" work as a way to remove a limit.
  EXPECT_TRUE(key->command("token lifetime 0").ok);
  EXPECT_TRUE(key->command("token uses off").ok);
}

// getInfo of the PIN and UV policies: absent while off, so that every kind of key answers as it
// always has; key 0x0C and the option "alwaysUv" while on, nothing else besides.
TEST(PinUvPolicies, GetInfoTellsThemOnlyWhileOn) {
  for (Profile profile : {Profile::Prototype, Profile::Standard, Profile::StandardPreview}) {
    // The prototype has neither policy, so it takes a branch of its own below.
    const bool policies = profile != Profile::Prototype;
    SCOPED_TRACE(virtualkey::ProfileTraits::of(profile).name);
    virtualkey::Options options;
    options.config = virtualkey::KeyConfig::forProfile(profile);
    std::string error;
    auto key = virtualkey::VirtualKey::start(options, &error);
    ASSERT_TRUE(key) << error;
    HidClient hid(key->devicePath());
    const std::uint32_t cid = hid.init();
    // Its raw bytes are the reference for the later comparisons, so it is taken before any policy
    // is touched.
    auto off = hid.ctap(cid, kGetInfo, {});
    ASSERT_EQ(off.status, 0);
    EXPECT_FALSE(off.body->find(0x0C));
    // Key 4 is the options map. The option must be missing altogether; "alwaysUv" present with the
    // value false would fail here.
    for (const auto& [name, value] : off.body->find(4)->entries()) EXPECT_NE(name.textString(), "alwaysUv");

    if (!policies) {
      // The supported model's answer, byte for byte.
      const auto& aaguid = buildconstants::kAaguid;
      // The key is fresh, with no PIN and no finger, hence false for "clientPin" and "uv":
      // supported but not set up.
      const Value expected = Value::map()
                                 .put(1, Value::array({Value::text("FIDO_2_0"), Value::text("FIDO_2_1_PRE")}))
                                 .put(2, Value::array({Value::text("hmac-secret")}))
                                 .put(3, Value::bytes({aaguid.begin(), aaguid.end()}))
                                 .put(4, Value::map()
                                             .put(Value::text("plat"), Value::boolean(false))
                                             .put(Value::text("rk"), Value::boolean(true))
                                             .put(Value::text("up"), Value::boolean(true))
                                             .put(Value::text("clientPin"), Value::boolean(false))
                                             .put(Value::text("uv"), Value::boolean(false))
                                             .put(Value::text("userVerificationMgmtPreview"), Value::boolean(true)))
                                 .put(5, Value::uint(1200))
                                 .put(6, Value::array({Value::uint(1)}));
      // Raw bytes are compared, not decoded values, so a change in order or encoding is caught as
      // well as one in content.
      EXPECT_EQ(off.raw, expected.encode());
      // Turning a policy on is refused on the prototype, and the getInfo below shows that the
      // attempts left no trace.
      EXPECT_FALSE(key->setForcePinChange(true));
      EXPECT_FALSE(key->setAlwaysUv(true));
      EXPECT_TRUE(key->setAlwaysUv(false)) << "off is what it is anyway";
      EXPECT_EQ(hid.ctap(cid, kGetInfo, {}).raw, off.raw);
      continue;
    }

    ASSERT_TRUE(key->setForcePinChange(true));
    ASSERT_TRUE(key->setAlwaysUv(true));
    auto on = hid.ctap(cid, kGetInfo, {});
    ASSERT_EQ(on.status, 0);
    ASSERT_TRUE(on.body->find(0x0C));
    EXPECT_TRUE(on.body->find(0x0C)->boolValue());
    // Rebuilds the answer without the two policy entries. If its encoding then equals the answer
    // from before, the policies added those entries and changed nothing else.
    Value withoutPolicies = Value::map();
    bool alwaysUv = false;
    for (const auto& [k, v] : on.body->entries()) {
      if (k.asInt() == 0x0C) continue;
      // Only the options map needs a look inside; other entries are copied whole.
      if (k.asInt() != 4) {
        withoutPolicies.put(k, v);
        continue;
      }
      Value rest = Value::map();
      for (const auto& [name, value] : v.entries()) {
        if (name.textString() == "alwaysUv")
          alwaysUv = value.boolValue();
        else
          rest.put(name, value);
      }
      withoutPolicies.put(k, rest);
    }
    // The flag starts as false, so this fails both when the option is missing and when it is there
    // but false.
    EXPECT_TRUE(alwaysUv);
    EXPECT_EQ(withoutPolicies.encode(), off.raw);

    ASSERT_TRUE(key->setForcePinChange(false));
    ASSERT_TRUE(key->setAlwaysUv(false));
    // Turning the policies off removes their entries again instead of leaving them with the value
    // false.
    EXPECT_EQ(hid.ctap(cid, kGetInfo, {}).raw, off.raw);
  }
}

TEST(PinUvPolicies, ThePrototypeCannotStartWithThem) {
  for (bool child : {false, true}) {
    for (bool forcePinChange : {false, true}) {
      SCOPED_TRACE(std::string(child ? "child, " : "in process, ") + (forcePinChange ? "forcePinChange" : "alwaysUv"));
      virtualkey::Options options;
      // Exactly one policy is on in each round, so a refusal caused by one cannot hide that the
      // other was let through.
      options.config.forcePinChange = forcePinChange;
      options.config.alwaysUv = !forcePinChange;
      std::string error;
      // The reason must reach the caller from the child as well, not only from a key in this
      // process.
      EXPECT_FALSE(startKey(options, child, error));
      EXPECT_FALSE(error.empty());
    }
  }
}

// While forcePINChange is on, a right PIN is counted as right (the retries are back) but gives no
// token; a wrong one is counted as ever.
TEST(PinUvPolicies, ForcePinChangeRefusesTokens) {
  enum class Ask { GetPinToken, WithPermissions };
  // fromConfig says whether the policy is on from the start, and so before the PIN is set, or is
  // switched on after it.
  struct Case {
    const char* what;
    Profile profile;
    bool fromConfig;
    Ask ask;
    std::string pin;
    int status;
    int retriesAfter;
  };
  // Retries start at 5. A right PIN puts them back to 8 even though the token is refused with
  // 0x37; a wrong one gets the usual 0x31 and leaves 5 - 1 = 4.
  const Case cases[] = {
      {"getPinToken, the right PIN", Profile::Standard, true, Ask::GetPinToken, kPin, 0x37, 8},
      {"with permissions, the right PIN", Profile::StandardPreview, false, Ask::WithPermissions, kPin, 0x37, 8},
      {"with permissions, a wrong PIN", Profile::Standard, false, Ask::WithPermissions, "4321", 0x31, 4},
      {"getPinToken, a wrong PIN", Profile::StandardPreview, true, Ask::GetPinToken, "4321", 0x31, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    virtualkey::Options options;
    options.config = virtualkey::KeyConfig::forProfile(c.profile);
    options.config.forcePinChange = c.fromConfig;
    std::string error;
    auto key = virtualkey::VirtualKey::start(options, &error);
    ASSERT_TRUE(key) << error;
    // In the fromConfig cases the policy is already on here. Setting the PIN by control does not
    // end it, as the last check of the loop shows.
    ASSERT_TRUE(key->setPin(kPin));
    // A count below the full 8 is needed to tell "put back" from "left alone".
    ASSERT_TRUE(key->setPinRetries(5));
    if (!c.fromConfig) {
      ASSERT_TRUE(key->setForcePinChange(true));
    }
    HidClient hid(key->devicePath());
    const std::uint32_t cid = hid.init();
    testclient::PinClient pin(hid, cid);
    // Starts at a value no case expects, so a call that never sets it cannot pass.
    int status = -1;
    const auto token =
        c.ask == Ask::GetPinToken ? pin.token(c.pin, &status) : pin.tokenWithPermissions(c.pin, 0x08, "", &status);
    EXPECT_FALSE(token);
    EXPECT_EQ(status, c.status);
    const Json state = authenticatorState(*key);
    EXPECT_EQ(state["pinRetries"].asInt(), c.retriesAfter);
    EXPECT_FALSE(state["pinTokenIssued"].asBool());
    EXPECT_TRUE(state["forcePinChange"].asBool()) << "only a new PIN ends it";
  }
}

// A successful changePIN ends forcePINChange (a failed one does not), and so does a reset.
TEST(PinUvPolicies, ChangingThePinOrResettingEndsForcePinChange) {
  virtualkey::Options options;
  options.config = virtualkey::KeyConfig::forProfile(Profile::Standard);
  options.config.forcePinChange = true;
  std::string error;
  auto key = virtualkey::VirtualKey::start(options, &error);
  ASSERT_TRUE(key) << error;
  ASSERT_TRUE(key->setPin(kPin));
  // The reset further down asks for a touch.
  ASSERT_TRUE(key->autoTouch(5));
  HidClient hid(key->devicePath());
  const std::uint32_t cid = hid.init();
  testclient::PinClient pin(hid, cid);

  EXPECT_EQ(pin.changePin("4321", "5678"), 0x31);
  EXPECT_TRUE(hid.ctap(cid, kGetInfo, {}).body->find(0x0C)) << "a wrong PIN changes nothing";
  // The steps after this need the new PIN, so a failure ends the test here.
  ASSERT_EQ(pin.changePin(kPin, "5678"), 0);
  EXPECT_FALSE(hid.ctap(cid, kGetInfo, {}).body->find(0x0C));
  EXPECT_FALSE(authenticatorState(*key)["forcePinChange"].asBool());
  // A token is granted again, so the policy is gone in effect and not only from what getInfo and
  // the state report.
  EXPECT_TRUE(pin.tokenWithPermissions("5678", 0x08));

  // The PIN change has already ended the policy; it is turned on again so that the reset has
  // something to clear.
  ASSERT_TRUE(key->setForcePinChange(true));
  ASSERT_EQ(hid.ctap(cid, kReset, {}, 5000).status, 0);
  EXPECT_FALSE(hid.ctap(cid, kGetInfo, {}).body->find(0x0C));
  EXPECT_FALSE(authenticatorState(*key)["forcePinChange"].asBool());
}

// alwaysUv on the standard key: makeCredential without a token is verified by the key's finger
// where it can be, else refused; the same requests without alwaysUv for comparison.
TEST(PinUvPolicies, AlwaysUvMakeCredential) {
  // uvRetries of 0 stands for a blocked finger: still enrolled, but no longer usable for
  // verification.
  struct Case {
    const char* what;
    bool alwaysUv;
    bool pinSet;
    bool fingerEnrolled;
    int uvRetries;
    bool signedWithToken;
    int status;
    // 0x45 is 0x40 (credential data included) + 0x04 (user verified) + 0x01 (user present); 0x41
    // lacks the 0x04. The default of -1 is what credentialFlags gives when no credential was made,
    // so refused cases need no value.
    int flags = -1;  // of a credential made: 0x45 verified, 0x41 only present
  };
  // With alwaysUv on and no token, a usable finger decides first. Failing that, a PIN gives 0x36,
  // since the program can get a token with it. Without a PIN the answer is 0x3C if a finger is
  // enrolled but blocked, and 0x35 if there is none. With alwaysUv off, the unsigned request makes
  // a credential that is only marked present, even with a finger enrolled.
  const Case cases[] = {
      {"a PIN, no token", true, true, false, 8, false, 0x36},
      {"no PIN, no finger", true, false, false, 8, false, 0x35},
      {"a token", true, true, false, 8, true, 0x00, 0x45},
      {"a finger: the key verifies with it", true, false, true, 8, false, 0x00, 0x45},
      {"a PIN and a blocked finger", true, true, true, 0, false, 0x36},
      {"no PIN and a blocked finger", true, false, true, 0, false, 0x3C},
      {"off: no PIN, no finger", false, false, false, 8, false, 0x00, 0x41},
      {"off: a finger is not asked for", false, false, true, 8, false, 0x00, 0x41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    virtualkey::Options options;
    options.config = virtualkey::KeyConfig::forProfile(Profile::Standard);
    std::string error;
    auto key = virtualkey::VirtualKey::start(options, &error);
    ASSERT_TRUE(key) << error;
    ASSERT_TRUE(key->setAlwaysUv(c.alwaysUv));
    if (c.pinSet) {
      ASSERT_TRUE(key->setPin(kPin));
    }
    if (c.fingerEnrolled) {
      ASSERT_TRUE(key->addTemplate("thumb"));
    }
    ASSERT_TRUE(key->setUvRetries(c.uvRetries));
    // Touch and finger are automatic in all cases, also where no finger is enrolled, so a refusal
    // comes from the key's settings and not from a missing touch.
    ASSERT_TRUE(key->autoTouch(5));
    ASSERT_TRUE(key->autoFinger(5, {0}));
    HidClient hid(key->devicePath());
    const std::uint32_t cid = hid.init();
    // Stays empty unless the case signs, and then the request goes out without its MAC and
    // protocol.
    Bytes token;
    if (c.signedWithToken) {
      testclient::PinClient pin(hid, cid);
      // Only the makeCredential permission is asked for; the one request below needs no more.
      token = pin.tokenWithPermissions(kPin, 0x01).value_or(Bytes{});
      ASSERT_FALSE(token.empty());
    }
    auto answer = hid.ctap(cid, kMakeCredential, makeCredentialRequest(token));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(credentialFlags(answer), c.flags);
  }
}

}  // namespace

// AuthNCredentialManagement against the in-memory key: the request of every sub-command under
// both PIN/UV auth protocols with its pinUvAuthParam recomputed from the token the test handed
// out, the unsigned continuations of the listings, a whole store read, the key's refusals, and
// the malformed answers every listing must refuse without handing back what it read. Also the
// passkey tokens of AuthNClientPin and the codec's text-keyed maps the requests are built with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "authn_testkey.h"
#include "authncredentialmanagement.h"
#include "casename.h"
#include "requestmap.h"

// Lists, deletes and renames passkeys through a fake HID key, and compares the recorded requests
// with ones the fixture builds itself. A test chooses the kind of key with useKey(), then
// authorise() agrees on a secret, hands out the fixed token and makes the management object from
// that session; this order matters, because both the secret and the token depend on the protocol
// chosen. Answers are queued in the order in which the operation will ask for them. Failing
// operations are given outputs that already hold values, to show that these stay untouched. Later
// parts cover how tokens are requested and the order of text keys in maps.
static constexpr char kLogModule[] = "tests/unit/authn_credentialmanagement_test";

namespace {

using namespace authntest;
using testing::HasSubstr;
using testing::Not;
using testsupport::PrintTo;

constexpr ctaphid::ChannelId kChannel = {0x7A, 0x7B, 0x7C, 0x7D};

// The key's side of the key agreement: private key 1, so its point is the curve's base point.
const Bytes kKeyPrivateKey = hex("0000000000000000000000000000000000000000000000000000000000000001");
// Must remain the point that belongs to kKeyPrivateKey. The session agrees with these coordinates
// while the fixture uses the private key, so changing one alone would give the two sides different
// secrets.
const Bytes kBaseX = hex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
const Bytes kBaseY = hex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");

// Fillers that are easy to tell apart, not the digests of the site names they are sent with.
// Reading a store succeeds with them, so a hash is not compared with its rp id.
const Bytes kHashA(32, 0xA1);
const Bytes kHashB(32, 0xB2);

// Status 0 and {1: COSE key}, with x and y under -2 and -3.
Bytes keyAgreementAnswer() {
  return answer(0, map({{integer(1), map({{integer(1), integer(2)},
                                          {integer(3), integer(-25)},
                                          {integer(-1), integer(1)},
                                          {integer(-2), bytes(kBaseX)},
                                          {integer(-3), bytes(kBaseY)}})}}));
}

// Answers as the key builds them; a field left empty (or a total below 0) is left out.
Bytes rpAnswer(const std::string& id, const std::optional<std::string>& name, const Bytes& hash, int total = -1) {
  // The id is always present. A name of std::nullopt is left out, whereas an empty string would go
  // in as an empty text, which is a different answer.
  Entries rp = {{text("id"), text(id)}};
  if (name) rp.emplace_back(text("name"), text(*name));
  Entries body = {{integer(3), map(rp)}, {integer(4), bytes(hash)}};
  // Only the first answer of a listing carries a total, so the default of -1 suits the
  // continuations. A total of 0 is still written.
  if (total >= 0) body.emplace_back(integer(5), integer(total));
  return answer(0, map(body));
}

// The user's id is a byte string, unlike the site's, which is text. Entry 6 is the user, 7 the
// credential, 8 the public key and 9 the total, which only the first answer of a listing needs.
Bytes accountAnswer(const Bytes& userId, const std::optional<std::string>& name,
                    const std::optional<std::string>& displayName, const Bytes& credentialId, int total = -1) {
  Entries user = {{text("id"), bytes(userId)}};
  if (name) user.emplace_back(text("name"), text(*name));
  if (displayName) user.emplace_back(text("displayName"), text(*displayName));
  Entries body = {{integer(6), map(user)},
                  {integer(7), map({{text("id"), bytes(credentialId)}, {text("type"), text("public-key")}})},
                  {integer(8), map({{integer(1), integer(2)}, {integer(3), integer(-7)}})}};
  if (total >= 0) body.emplace_back(integer(9), integer(total));
  return answer(0, map(body));
}

// Entry 1 is the number stored and entry 2 the number that still fit.
Bytes metadataAnswer(int stored, int remaining) {
  return answer(0, map({{integer(1), integer(stored)}, {integer(2), integer(remaining)}}));
}

// The form in which a request names a credential. "id" stands before "type" because shorter keys
// sort first, and the comparison with the request is byte for byte.
Bytes descriptor(const Bytes& credentialId) {
  return map({{text("id"), bytes(credentialId)}, {text("type"), text("public-key")}});
}

// A credential management object made as the workers make one: a PIN session on a key whose
// rows are set, with a token the test chose, taken with GetPasskeyToken.
class CredentialManagementTest : public testing::Test {
 protected:
  // The default is a key with standard passkey management, PIN protocol 1, no fingerprint sensor
  // and permission tokens. Tests that need another key call useKey() before they make a session.
  CredentialManagementTest() {
    key.actAsKey(kChannel);
    entry = std::make_unique<CTAPCommand>("/dev/fake-key");
    useKey(1, PasskeyKind::kStandard);
  }

  // Changes the command object and the fixture's own pinProtocol together, since the expected
  // values are computed with the latter. Call it before agreedSession() or authorise(): a secret
  // agreed under one protocol does not serve the other.
  void useKey(std::int64_t protocol, PasskeyKind passkeys, KeyKind fingerprints = KeyKind::kNoFingerprint,
              bool permissionTokens = true) {
    entry->setKeyCapabilities({&profileOfKind(fingerprints), &passkeyProfileOfKind(passkeys)});
    KeyFacts facts;
    facts.pinProtocol = protocol;
    facts.permissionTokens = permissionTokens;
    entry->setFacts(facts);
    pinProtocol = *PinProtocol::forVersion(protocol);
  }

  // A session with a shared secret; the secret the key derives is kept in keySecret.
  std::unique_ptr<AuthNClientPin> agreedSession() {
    auto session = std::make_unique<AuthNClientPin>(*entry);
    key.queueAnswer(keyAgreementAnswer());
    EXPECT_EQ(run([&] { return session->GetKeyAgreement(); }), 0);
    const std::uint8_t* point = session->platformPublicKey();
    PinProtocol::KeyAgreement keySide;
    // The key's half of the agreement: its private key with the platform's point, x at byte 1 and
    // y at byte 33. The result must equal what the session derived from kBaseX and kBaseY.
    EXPECT_EQ(pinProtocol.encapsulate({point + 1, 32}, {point + 33, 32}, kKeyPrivateKey, keySide), 0);
    keySecret.assign(keySide.sharedSecret.begin(), keySide.sharedSecret.end());
    return session;
  }

  // Encrypts the token under keySecret, so it is only valid after agreedSession() and for the
  // latest session. The length of the ciphertext is left to the protocol, since version 2 puts a
  // 16-byte IV in front.
  Bytes tokenAnswer() const {
    std::vector<std::uint8_t> tokenEnc;
    EXPECT_EQ(pinProtocol.encrypt(keySecret, token, tokenEnc), 0);
    return answer(0, map({{integer(2), bytes(tokenEnc)}}));
  }

  // The session ends with this function, and cm goes on working with the token it was built with.
  void authorise() {
    std::unique_ptr<AuthNClientPin> session = agreedSession();
    key.queueAnswer(tokenAnswer());
    ASSERT_EQ(run([&] { return session->GetPasskeyToken(kPin.data(), 4); }), 0);
    cm = std::make_unique<AuthNCredentialManagement>(*session);
  }

  // Captures the operation's output and returns its result. The caller's Output is replaced as a
  // whole, so it holds the lines of the latest run only.
  int run(const std::function<int()>& operation, Output* output = nullptr) {
    int result = 0;
    const Output captured = capture([&] { result = operation(); });
    if (output != nullptr) *output = captured;
    return result;
  }

  // The request of a signed sub-command: {1: sub, 2: params, 3: protocol, 4: MAC}.
  Bytes signedRequest(std::uint8_t command, std::uint8_t subCommand, const Bytes& encodedParams) const {
    // The signed message is the sub-command byte followed by the encoded params. For a deletion
    // that is 0x06 and then the map holding the descriptor; the command byte is not part of it.
    std::vector<std::uint8_t> mac;
    EXPECT_EQ(pinProtocol.authenticate(token, concat({{subCommand}, encodedParams}), mac), 0);
    Entries entries = {{integer(1), integer(subCommand)}};
    // Without params, entry 2 is missing altogether, not sent as an empty map, and the map header
    // counts three entries instead of four.
    if (!encodedParams.empty()) entries.emplace_back(integer(2), encodedParams);
    entries.emplace_back(integer(3), integer(pinProtocol.version()));
    entries.emplace_back(integer(4), bytes(mac));
    return concat({{command}, map(entries)});
  }

  // Declared first and so destroyed last, after the objects that talk to it.
  fakehid::FakeHidBackend key;
  std::unique_ptr<CTAPCommand> entry;
  std::unique_ptr<AuthNCredentialManagement> cm;
  PinProtocol pinProtocol = *PinProtocol::forVersion(1);
  // Replaced by each agreedSession(). A token answer built earlier would not decrypt in the newer
  // session.
  Bytes keySecret;
  // Serves both as what the fake key hands out and as the MAC key of the expected requests, so a
  // matching request proves that the token was decrypted correctly.
  const Bytes token = hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf");
  const Bytes kPin = {'1', '2', '3', '4'};
};

// ---- The requests

class SignedRequestTest : public CredentialManagementTest, public testing::WithParamInterface<int> {};

// The operations run one after another on a single token, under each protocol. The expected
// request is built from the table's sub-command and params, independently of the class.
TEST_P(SignedRequestTest, EverySubCommandIsSignedOverItselfAndItsParams) {
  useKey(GetParam(), PasskeyKind::kStandard);
  authorise();
  const Bytes credentialId = hex("c0ffee00112233");
  const Bytes userId = hex("75736572");
  std::array<std::uint8_t, 32> hash{};
  std::copy(kHashA.begin(), kHashA.end(), hash.begin());
  std::vector<PasskeySite> sites;
  std::vector<PasskeyAccount> accounts;
  std::uint32_t stored = 0;
  std::uint32_t remaining = 0;
  // Both listings answer with a total of 1, so they end after their first request and the last
  // recorded request is the signed one. With a larger total it would be an unsigned continuation.
  const struct {
    const char* name;
    Bytes answer;
    std::function<int()> operation;
    std::uint8_t subCommand;
    Bytes params;
  } cases[] = {
      {"metadata", metadataAnswer(1, 2), [&] { return cm->GetCredsMetadata(stored, remaining); }, 0x01, {}},
      {"sites", rpAnswer("example.com", "Example", kHashA, 1), [&] { return cm->EnumerateSites(sites); }, 0x02, {}},
      {"accounts", accountAnswer(userId, "a", "A", credentialId, 1),
       [&] { return cm->EnumerateAccounts(hash, accounts); }, 0x04, map({{integer(1), bytes(kHashA)}})},
      {"delete", answer(0), [&] { return cm->DeleteCredential(credentialId); }, 0x06,
       map({{integer(2), descriptor(credentialId)}})},
      {"update", answer(0),
       [&] {
         // The display name holds a two-byte UTF-8 character, so a text length counted in
         // characters instead of bytes would show up in the comparison.
         return cm->UpdateUserInformation({credentialId, userId, "new name", "Shown \xC3\xA9"});
       },
       0x07,
       map({{integer(2), descriptor(credentialId)},
            {integer(3), map({{text("id"), bytes(userId)},
                              {text("name"), text("new name")},
                              {text("displayName"), text("Shown \xC3\xA9")}})}})},
      // An empty name is left out: the key removes it.
      {"update without a display name", answer(0),
       [&] {
         return cm->UpdateUserInformation({credentialId, userId, "n", ""});
       },
       0x07,
       map({{integer(2), descriptor(credentialId)},
            {integer(3), map({{text("id"), bytes(userId)}, {text("name"), text("n")}})}})},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    key.queueAnswer(testCase.answer);
    Output output;
    ASSERT_EQ(run(testCase.operation, &output), 0) << output.err;
    EXPECT_EQ(key.requests().back(), signedRequest(0x0A, testCase.subCommand, testCase.params));
  }
  // The first case wrote these from metadataAnswer(1, 2), and the operations after it left them
  // alone.
  EXPECT_EQ(stored, 1u);
  EXPECT_EQ(remaining, 2u);
}

// Versions 1 and 2 differ in how the MAC is made, so each case is run under both.
INSTANTIATE_TEST_SUITE_P(Protocols, SignedRequestTest, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return "Protocol" + std::to_string(info.param);
                         });

// The continuations carry the sub-command alone and run on the Begin's channel; the preview
// row sends the same requests behind 0x41.
TEST_F(CredentialManagementTest, ListingsContinueUnsignedOnTheSameChannel) {
  useKey(1, PasskeyKind::kPreview);
  authorise();
  // The total of 2 in the first answer makes the class ask once more; the second answer carries no
  // total.
  key.queueAnswer(rpAnswer("a.example", std::nullopt, kHashA, 2));
  key.queueAnswer(rpAnswer("b.example", std::nullopt, kHashB));
  key.queueAnswer(accountAnswer(hex("01"), std::nullopt, std::nullopt, hex("aa"), 2));
  key.queueAnswer(accountAnswer(hex("02"), std::nullopt, std::nullopt, hex("bb")));
  // Taken after authorise(), so that only an INIT sent during the listings could raise the count.
  // A new INIT would move the listing to another channel.
  const int initsBefore = key.initRequests();
  std::vector<PasskeySite> sites;
  std::vector<PasskeyAccount> accounts;
  ASSERT_EQ(run([&] { return cm->EnumerateSites(sites); }), 0);
  // Asks for the second site, so the expected request must carry kHashB. A class that always sent
  // the first hash would be caught.
  ASSERT_EQ(run([&] { return cm->EnumerateAccounts(sites[1].rpIdHash, accounts); }), 0);

  const std::vector<Bytes> requests = key.requests();
  // Guards the subtraction below, since an iterator four before the end needs four elements.
  ASSERT_GE(requests.size(), 4u);
  const std::vector<Bytes> listing(requests.end() - 4, requests.end());
  // Each listing is one signed request and one continuation. The bytes 41 a1 01 03 are the preview
  // command and the map {1: 3}, with neither a protocol nor a MAC.
  EXPECT_EQ(listing,
            (std::vector<Bytes>{signedRequest(0x41, 0x02, {}), hex("41 a1 01 03"),
                                signedRequest(0x41, 0x04, map({{integer(1), bytes(kHashB)}})), hex("41 a1 01 05")}));
  EXPECT_EQ(key.initRequests(), initsBefore);
  EXPECT_EQ(accounts.size(), 2u);
}

// ---- Reading the store

TEST_F(CredentialManagementTest, ReadStoreReadsEverySiteAndAccountInTheKeysOrder) {
  authorise();
  // Not valid UTF-8. The name has to come back byte for byte, so the class may neither refuse nor
  // repair what the key stored.
  const std::string oddBytes = "\xFF\xFE not UTF-8 \xC3";
  // The queue follows the order of the requests: the counts, both sites, two accounts of the first
  // site, one of the second. Six answers serve six requests, and a changed reading order would
  // pair them wrongly.
  key.queueAnswer(metadataAnswer(3, 22));
  key.queueAnswer(rpAnswer("a.example", "Site A", kHashA, 2));
  key.queueAnswer(rpAnswer("b.example", std::nullopt, kHashB));
  key.queueAnswer(accountAnswer(hex("0001"), "alice", "Alice A", hex("c1c1"), 2));
  key.queueAnswer(accountAnswer(hex("0002"), std::nullopt, std::nullopt, hex("c2c2")));
  // A user id of 64 bytes and a credential id of 1024 are the largest accepted. The display name
  // is built with an explicit length of 10, because otherwise it would end at the zero byte inside
  // it.
  key.queueAnswer(accountAnswer(Bytes(64, 0x03), oddBytes, std::string("nul\0inside", 10), Bytes(1024, 0xC3), 1));
  PasskeyStore store;
  Output output;
  ASSERT_EQ(run([&] { return cm->ReadStore(store); }, &output), 0) << output.err;

  EXPECT_EQ(store.stored, 3u);
  EXPECT_EQ(store.remaining, 22u);
  ASSERT_EQ(store.sites.size(), 2u);
  const PasskeySite& a = store.sites[0];
  const PasskeySite& b = store.sites[1];
  EXPECT_EQ(a.rpId, "a.example");
  EXPECT_EQ(a.rpName, "Site A");
  EXPECT_EQ(Bytes(a.rpIdHash.begin(), a.rpIdHash.end()), kHashA);
  // A name the key left out is read as an empty string, which a caller cannot tell from a name
  // that is present but empty.
  EXPECT_EQ(b.rpName, "");
  ASSERT_EQ(a.accounts.size(), 2u);
  EXPECT_EQ(a.accounts[0].credentialId, hex("c1c1"));
  EXPECT_EQ(a.accounts[0].userId, hex("0001"));
  EXPECT_EQ(a.accounts[0].userName, "alice");
  EXPECT_EQ(a.accounts[0].displayName, "Alice A");
  EXPECT_EQ(a.accounts[1].userName, "");
  EXPECT_EQ(a.accounts[1].displayName, "");
  ASSERT_EQ(b.accounts.size(), 1u);
  EXPECT_EQ(b.accounts[0].userName, oddBytes);
  EXPECT_EQ(b.accounts[0].displayName, std::string("nul\0inside", 10));
  EXPECT_EQ(b.accounts[0].credentialId.size(), 1024u);

  // Each site's accounts were asked for by its hash, after the sites were all read.
  const std::vector<Bytes> requests = key.requests();
  // The last three requests are the first site's Begin, its one continuation and the second site's
  // Begin. Hence the third from the end and the last are the two that carry a hash.
  EXPECT_EQ(requests[requests.size() - 3], signedRequest(0x0A, 0x04, map({{integer(1), bytes(kHashA)}})));
  EXPECT_EQ(requests.back(), signedRequest(0x0A, 0x04, map({{integer(1), bytes(kHashB)}})));
  // Counts reach the log; names and ids do not.
  EXPECT_THAT(output.out, HasSubstr("store read: 2 sites, 3 accounts"));
  // The id c1c1 is looked for both as plain digits and as spaced upper-case bytes, the two ways a
  // hex dump might print it.
  for (const char* secretish : {"alice", "Alice", "a.example", "Site A", "c1c1", "C1 C1"}) {
    EXPECT_THAT(output.out + output.err, Not(HasSubstr(secretish)));
  }
}

// No credentials (0x2E, or a total of 0) is an empty store or an empty site, not a failure.
TEST_F(CredentialManagementTest, NoCredentialsIsAnEmptyStoreOrSite) {
  authorise();
  // The zero-total answers hold the total and nothing else. They pass because the total is looked
  // at first, and an rp, user or credential is not demanded when there is none to read.
  const struct {
    const char* name;
    std::vector<Bytes> answers;  // after the metadata
    std::size_t sites;
  } cases[] = {
      {"NoSites", {answer(0x2E)}, 0},
      {"ZeroSites", {answer(0, map({{integer(5), integer(0)}}))}, 0},
      {"SiteWithoutAccounts", {rpAnswer("a.example", std::nullopt, kHashA, 1), answer(0x2E)}, 1},
      {"SiteWithZeroAccounts",
       {rpAnswer("a.example", std::nullopt, kHashA, 1), answer(0, map({{integer(9), integer(0)}}))},
       1},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The count of stored credentials is 0 even where a site is listed, and the read succeeds, so
    // this number is not held against the listing.
    key.queueAnswer(metadataAnswer(0, 25));
    for (const Bytes& keyAnswer : testCase.answers) key.queueAnswer(keyAnswer);
    PasskeyStore store;
    ASSERT_EQ(run([&] { return cm->ReadStore(store); }), 0);
    EXPECT_EQ(store.remaining, 25u);
    ASSERT_EQ(store.sites.size(), testCase.sites);
    // The site itself is kept even though it has no accounts.
    if (testCase.sites == 1) {
      EXPECT_TRUE(store.sites[0].accounts.empty());
    }
  }
}

// ---- Refusals

// Each refusal the core acts on has a result of its own, whichever sub-command meets it.
TEST_F(CredentialManagementTest, TheKeysRefusalsMapToTheirResults) {
  authorise();
  std::array<std::uint8_t, 32> hash{};
  std::vector<PasskeySite> sites;
  std::vector<PasskeyAccount> accounts;
  PasskeyStore store;
  std::uint32_t stored = 0;
  std::uint32_t remaining = 0;
  // The store operation begins with the counts, so its single queued refusal meets it there and no
  // listing is attempted.
  const std::pair<const char*, std::function<int()>> operations[] = {
      {"metadata", [&] { return cm->GetCredsMetadata(stored, remaining); }},
      {"sites", [&] { return cm->EnumerateSites(sites); }},
      {"accounts", [&] { return cm->EnumerateAccounts(hash, accounts); }},
      {"store", [&] { return cm->ReadStore(store); }},
      {"delete", [&] { return cm->DeleteCredential(hex("01")); }},
      {"update",
       [&] {
         return cm->UpdateUserInformation({hex("01"), hex("02"), "n", "d"});
       }},
  };
  // The first three statuses have results of their own. 0x3E stands for the rest: it becomes -1,
  // and only the printed line and lastStatus() still tell which status it was.
  const struct {
    std::uint8_t status;
    int result;
    const char* line;
  } refusals[] = {
      {0x33, AuthNClientPin::kTokenRefused, "(0x33)"},
      {0x35, AuthNClientPin::kNoPinSet, "the key has no PIN (0x35)"},
      {0x40, AuthNClientPin::kPermissionNotGranted, "(0x40)"},
      {0x3E, -1, "status 0x3E"},
  };
  for (const auto& [name, operation] : operations) {
    for (const auto& refusal : refusals) {
      SCOPED_TRACE(std::string(name) + " " + refusal.line);
      // One answer for each operation, because a refusal ends it after its first request. The same
      // object goes through all the pairs, so a refusal does not make it unusable.
      key.queueAnswer(answer(refusal.status));
      Output output;
      EXPECT_EQ(run(operation, &output), refusal.result);
      EXPECT_THAT(output.err, HasSubstr(refusal.line));
      EXPECT_EQ(cm->lastStatus(), refusal.status);
    }
  }
  // These outputs were passed to every refused call and must still be as they began.
  EXPECT_TRUE(sites.empty());
  EXPECT_TRUE(store.sites.empty());
  EXPECT_EQ(stored, 0u);
}

// Status 0x2E depends on where it comes: as the first answer it means an empty list, but here two
// of three promised sites have been read, so the list is incomplete and the call returns -1.
TEST_F(CredentialManagementTest, AListThatEndsBeforeItsTotalIsAFailure) {
  authorise();
  key.queueAnswer(rpAnswer("a.example", std::nullopt, kHashA, 3));
  key.queueAnswer(rpAnswer("b.example", std::nullopt, kHashB));
  key.queueAnswer(answer(0x2E));
  // Starts with one blank entry, so an unchanged list can be told both from a cleared one and from
  // a partly filled one with two sites.
  std::vector<PasskeySite> sites = {PasskeySite{}};
  Output output;
  EXPECT_EQ(run([&] { return cm->EnumerateSites(sites); }, &output), -1);
  EXPECT_THAT(output.err, HasSubstr("the key refused the sites, status 0x2E"));
  EXPECT_EQ(sites.size(), 1u) << "the earlier list stays as it was";
}

// Requests this object cannot make, or must not, are refused before anything is sent.
TEST_F(CredentialManagementTest, RefusesWithoutTalkingToTheKey) {
  const std::size_t before = key.requests().size();
  // Made from a session that never fetched a token, so signing fails and the deletion stops before
  // it reaches the key.
  cm = std::make_unique<AuthNCredentialManagement>(AuthNClientPin(*entry));
  Output output;
  EXPECT_EQ(run([&] { return cm->DeleteCredential(hex("01")); }, &output), -1);
  EXPECT_THAT(output.err, HasSubstr("MakePinAuth() returns -1"));
  ASSERT_EQ(key.requests().size(), before);

  // The agreement and the token add requests of their own, so the count is taken again afterwards.
  authorise();
  const std::size_t authorised = key.requests().size();
  // The lengths lie just outside the limits: 0 and 1025 for a credential id of 1 to 1024 bytes,
  // and 65 for a user id of at most 64. The other rows are refused for the kind of key, with valid
  // arguments.
  const struct {
    const char* name;
    PasskeyKind kind;
    std::function<int()> operation;
    const char* line;
  } cases[] = {
      {"EmptyId", PasskeyKind::kStandard, [&] { return cm->DeleteCredential({}); }, "not 1 to 1024; nothing sent"},
      {"LongId", PasskeyKind::kStandard, [&] { return cm->DeleteCredential(Bytes(1025, 1)); },
       "not 1 to 1024; nothing sent"},
      {"LongUserId", PasskeyKind::kStandard,
       [&] {
         return cm->UpdateUserInformation({hex("01"), Bytes(65, 2), "n", "d"});
       },
       "more than 64; nothing sent"},
      {"UpdateOnPreview", PasskeyKind::kPreview,
       [&] {
         return cm->UpdateUserInformation({hex("01"), hex("02"), "n", "d"});
       },
       "does not change user information; nothing sent"},
      {"NoPasskeys", PasskeyKind::kNone, [&] { return cm->DeleteCredential(hex("01")); },
       "this key has no passkey management"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Set on cm itself and in each round, so one token serves all the cases and no case inherits
    // the kind of the one before.
    cm->setKeyCapabilities({&profileOfKind(KeyKind::kNoFingerprint), &passkeyProfileOfKind(testCase.kind)});
    EXPECT_EQ(run(testCase.operation, &output), -1);
    EXPECT_THAT(output.err, HasSubstr(testCase.line));
  }
  EXPECT_EQ(key.requests().size(), authorised);
}

// ---- Malformed answers

struct MalformedCase {
  // As the test's suffix, the name must be unique and free of spaces and punctuation.
  const char* name;
  std::vector<Bytes> answers;  // after the metadata
  const char* errorLine;
};

class MalformedStoreTest : public CredentialManagementTest, public testing::WithParamInterface<MalformedCase> {};

// Reading a store is all or nothing. The counts are read successfully before the bad answer comes,
// and still neither they nor the sites read so far may reach the caller.
TEST_P(MalformedStoreTest, FailsAndHandsBackNothing) {
  authorise();
  key.queueAnswer(metadataAnswer(2, 10));
  for (const Bytes& keyAnswer : GetParam().answers) key.queueAnswer(keyAnswer);
  PasskeyStore store;
  // A value the key does not send: the metadata answer says 10, so finding 10 here afterwards
  // would mean that the counts were handed over too early.
  store.remaining = 77;
  Output output;
  EXPECT_EQ(run([&] { return cm->ReadStore(store); }, &output), -1);
  EXPECT_THAT(output.err, HasSubstr(GetParam().errorLine));
  EXPECT_EQ(store.remaining, 77u);
  EXPECT_TRUE(store.sites.empty());
}

// A valid listing of one site, put in front of the account cases so that reading gets past the
// sites and fails at the accounts.
Bytes oneSite() { return rpAnswer("a.example", std::nullopt, kHashA, 1); }

// Takes the rp and the hash already encoded, which lets a case put an item of any CBOR type in
// either place. rpAnswer() can only build the right types.
Bytes rpWith(const Bytes& rp, const Bytes& hash, int total) {
  return answer(0, map({{integer(3), rp}, {integer(4), hash}, {integer(5), integer(total)}}));
}

// The counterpart for accounts. It has no entry 8, and the cases that fail later in the list show
// that the missing public key is not what stops the reading.
Bytes accountWith(const Bytes& user, const Bytes& credential, int total = 1) {
  return answer(0, map({{integer(6), user}, {integer(7), credential}, {integer(9), integer(total)}}));
}

// The smallest user and credential that are accepted, an id each. A case that replaces one of them
// therefore fails because of its replacement.
const Bytes kUser = map({{text("id"), bytes(hex("01"))}});
const Bytes kCredential = map({{text("id"), bytes(hex("c1"))}});

// Each case breaks one thing and names the line for it. In those lines type 4 is a positive
// integer, 5 a negative one, 6 a byte string and 7 a text. SitesNotCbor announces three pairs and
// ends after one key; NextSiteMalformed is {3: {}}, an rp without an id. NextSiteMissing queues no
// second answer. Totals of 1025 are refused from the first answer, one above the limit of 1024. A
// repeated hash or credential id fails even across two sites, since an id must name one account.
INSTANTIATE_TEST_SUITE_P(
    Answers, MalformedStoreTest,
    testing::Values(
        // The sites.
        MalformedCase{"SitesNotCbor", {answer(0, hex("a3 03"))}, "cn_cbor_decode() returns NULL"},
        MalformedCase{"SitesBareSuccess", {answer(0)}, "cn_cbor_decode() returns NULL"},
        MalformedCase{"SitesNotAMap", {answer(0, array({integer(1)}))}, "answer isn't a map"},
        MalformedCase{"NoTotal", {rpAnswer("a", std::nullopt, kHashA)}, "the answer has no totalRPs"},
        MalformedCase{"TotalIsText", {answer(0, map({{integer(5), text("1")}}))}, "totalRPs has type 7"},
        MalformedCase{"TotalIsNegative", {answer(0, map({{integer(5), integer(-1)}}))}, "totalRPs has type 5"},
        MalformedCase{
            "TooManySites", {rpAnswer("a", std::nullopt, kHashA, 1025)}, "totalRPs is 1025, more than the 1024"},
        MalformedCase{
            "NoRp", {answer(0, map({{integer(4), bytes(kHashA)}, {integer(5), integer(1)}}))}, "the answer has no rp"},
        MalformedCase{"RpNotAMap", {rpWith(text("a"), bytes(kHashA), 1)}, "rp has type 7"},
        MalformedCase{"RpWithoutId", {rpWith(map({{text("name"), text("A")}}), bytes(kHashA), 1)}, "rp has no \"id\""},
        MalformedCase{
            "RpIdIsBytes", {rpWith(map({{text("id"), bytes(hex("61"))}}), bytes(kHashA), 1)}, "rp's \"id\" has type 6"},
        MalformedCase{"RpNameIsAnInteger",
                      {rpWith(map({{text("id"), text("a")}, {text("name"), integer(1)}}), bytes(kHashA), 1)},
                      "rp's \"name\" has type 4"},
        MalformedCase{
            "RpIdKeyedByInteger", {rpWith(map({{integer(1), text("a")}}), bytes(kHashA), 1)}, "rp has no \"id\""},
        MalformedCase{"ShortHash", {rpAnswer("a", std::nullopt, Bytes(31, 1), 1)}, "rpIDHash has 31 bytes"},
        MalformedCase{"LongHash", {rpAnswer("a", std::nullopt, Bytes(33, 1), 1)}, "rpIDHash has 33 bytes"},
        MalformedCase{"HashIsText",
                      {rpWith(map({{text("id"), text("a")}}), text(std::string(32, 'h')), 1)},
                      "rpIDHash has type 7"},
        MalformedCase{"SameSiteTwice",
                      {rpAnswer("a", std::nullopt, kHashA, 2), rpAnswer("b", std::nullopt, kHashA)},
                      "the key lists site 2 twice"},
        MalformedCase{"NextSiteMissing", {rpAnswer("a", std::nullopt, kHashA, 2)}, "response() returns"},
        MalformedCase{"NextSiteMalformed",
                      {rpAnswer("a", std::nullopt, kHashA, 2), answer(0, hex("a1 03 a0"))},
                      "rp has no \"id\""},
        // The accounts.
        MalformedCase{"TooManyAccounts",
                      {oneSite(), accountWith(kUser, kCredential, 1025)},
                      "totalCredentials is 1025, more than the 1024"},
        MalformedCase{"NoAccountTotal",
                      {oneSite(), answer(0, map({{integer(6), kUser}, {integer(7), kCredential}}))},
                      "the answer has no totalCredentials"},
        MalformedCase{"NoUser",
                      {oneSite(), answer(0, map({{integer(7), kCredential}, {integer(9), integer(1)}}))},
                      "the answer has no user"},
        MalformedCase{"UserIdIsText",
                      {oneSite(), accountWith(map({{text("id"), text("u")}}), kCredential)},
                      "user's \"id\" has type 7"},
        MalformedCase{"UserIdTooLong",
                      {oneSite(), accountWith(map({{text("id"), bytes(Bytes(65, 1))}}), kCredential)},
                      "user's \"id\" has 65 bytes, not 0 to 64"},
        MalformedCase{"DisplayNameIsBytes",
                      {oneSite(), accountWith(map({{text("id"), bytes(hex("01"))}, {text("displayName"), bytes({})}}),
                                              kCredential)},
                      "user's \"displayName\" has type 6"},
        MalformedCase{"NoCredential",
                      {oneSite(), answer(0, map({{integer(6), kUser}, {integer(9), integer(1)}}))},
                      "the answer has no credentialID"},
        MalformedCase{"CredentialIdMissing",
                      {oneSite(), accountWith(kUser, map({{text("type"), text("public-key")}}))},
                      "credentialID has no \"id\""},
        MalformedCase{"CredentialIdEmpty",
                      {oneSite(), accountWith(kUser, map({{text("id"), bytes({})}}))},
                      "credentialID's \"id\" has 0 bytes, not 1 to 1024"},
        MalformedCase{"CredentialIdTooLong",
                      {oneSite(), accountWith(kUser, map({{text("id"), bytes(Bytes(1025, 1))}}))},
                      "credentialID's \"id\" has 1025 bytes, not 1 to 1024"},
        MalformedCase{"SameAccountTwice",
                      {oneSite(), accountWith(kUser, kCredential, 2), accountWith(kUser, kCredential)},
                      "the key lists account 2's credential id twice"},
        MalformedCase{"SameAccountUnderTwoSites",
                      {rpAnswer("a", std::nullopt, kHashA, 2), rpAnswer("b", std::nullopt, kHashB),
                       accountWith(kUser, kCredential), accountWith(kUser, kCredential)},
                      "the key lists a credential id under two sites"},
        MalformedCase{"NextAccountRefused",
                      {oneSite(), accountWith(kUser, kCredential, 2), answer(0x30)},
                      "the key refused the accounts, status 0x30"}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST_F(CredentialManagementTest, MalformedCountsFailTheMetadata) {
  authorise();
  // In turn: entry 2 is missing, entry 1 is a text, and there is no map at all.
  const Bytes answers[] = {answer(0, map({{integer(1), integer(1)}})),
                           answer(0, map({{integer(1), text("1")}, {integer(2), integer(1)}})), answer(0)};
  for (const Bytes& keyAnswer : answers) {
    key.queueAnswer(keyAnswer);
    // Both start at 9, a number that is in none of the answers. In the second answer the remaining
    // count is valid, yet it must not be written, because the two are handed over together or not
    // at all.
    std::uint32_t stored = 9;
    std::uint32_t remaining = 9;
    EXPECT_EQ(run([&] { return cm->GetCredsMetadata(stored, remaining); }), -1);
    EXPECT_EQ(stored, 9u);
    EXPECT_EQ(remaining, 9u);
  }
}

// ---- The passkey tokens

struct TokenCase {
  const char* name;
  KeyKind fingerprints;
  PasskeyKind passkeys;
  bool permissionTokens;
  bool combined;    // GetFingerprintAndPasskeyToken rather than GetPasskeyToken
  // Two negative values select an outcome, and from 0 upwards the number is the exact permission
  // value expected in the request.
  int permissions;  // the request's key 9; -1: getPinToken (0x05) without one; -2: nothing sent
};

class PasskeyTokenTest : public CredentialManagementTest, public testing::WithParamInterface<TokenCase> {};

TEST_P(PasskeyTokenTest, AsksForWhatTheRowsNeed) {
  const TokenCase& testCase = GetParam();
  // Protocol 2 is used throughout, which is why each expected request begins its map with 01 02.
  useKey(2, testCase.passkeys, testCase.fingerprints, testCase.permissionTokens);
  std::unique_ptr<AuthNClientPin> session = agreedSession();
  const std::size_t before = key.requests().size();
  // Queued in all cases. Where the call is refused beforehand the answer stays unread, and the
  // unchanged request count proves that nothing was sent.
  key.queueAnswer(tokenAnswer());
  const auto take = [&] {
    return testCase.combined ? session->GetFingerprintAndPasskeyToken(kPin.data(), 4)
                             : session->GetPasskeyToken(kPin.data(), 4);
  };
  Output output;
  const int result = run(take, &output);
  // Asked after the attempt, but it depends on the kind of key as well as the call: it is expected
  // to be true in the Combined row alone.
  EXPECT_EQ(session->takesCombinedToken(), testCase.combined && testCase.permissions >= 0);
  if (testCase.permissions == -2) {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(key.requests().size(), before);
    return;
  }
  ASSERT_EQ(result, 0) << output.err;
  const Bytes request = key.requests().back();
  // The first six bytes are command 0x06, the map header, {1: 2} and the sub-command. With
  // permissions the map has five entries and sub-command 9; without them it has four and
  // sub-command 5.
  EXPECT_EQ(slice(request, 0, 6), (testCase.permissions >= 0 ? hex("06 a5 01 02 02 09") : hex("06 a4 01 02 02 05")));
  if (testCase.permissions >= 0) {
    // Entry 9 comes last because keys are in ascending order. Values below 24 take one byte in
    // CBOR, so 0x0C ends the request as 09 0c and two bytes are enough to look at.
    EXPECT_EQ(slice(request, request.size() - 2, 2), concat({{0x09}, integer(testCase.permissions)}));
  }
  // The token serves the signed requests that follow.
  AuthNCredentialManagement cmWithToken(*session);
  std::uint32_t stored = 0;
  std::uint32_t remaining = 0;
  if (testCase.passkeys == PasskeyKind::kNone) return;
  key.queueAnswer(metadataAnswer(0, 1));
  ASSERT_EQ(run([&] { return cmWithToken.GetCredsMetadata(stored, remaining); }), 0);
  // The command byte is taken from the passkey profile, so the same check holds for the standard
  // row with 0x0A and the preview row with 0x41.
  EXPECT_EQ(key.requests().back(), signedRequest(passkeyProfileOfKind(testCase.passkeys).command, 0x01, {}));
}

// 0x0C is 0x04 for passkeys joined with 0x08 for fingerprints. The preview row uses getPinToken
// although the key offers permission tokens. A combined token needs all three at once, a
// fingerprint row, a standard passkey row and permission tokens; each of the last three cases
// lacks one, and nothing is sent.
INSTANTIATE_TEST_SUITE_P(
    Rows, PasskeyTokenTest,
    testing::Values(
        TokenCase{"StandardWithPermissionTokens", KeyKind::kNoFingerprint, PasskeyKind::kStandard, true, false, 0x04},
        TokenCase{"StandardWithoutPermissionTokens", KeyKind::kNoFingerprint, PasskeyKind::kStandard, false, false, -1},
        TokenCase{"Preview", KeyKind::kNoFingerprint, PasskeyKind::kPreview, true, false, -1},
        TokenCase{"NoPasskeys", KeyKind::kStandardFingerprint, PasskeyKind::kNone, true, false, -2},
        TokenCase{"Combined", KeyKind::kStandardFingerprint, PasskeyKind::kStandard, true, true, 0x0C},
        TokenCase{"CombinedWithoutFingerprints", KeyKind::kNoFingerprint, PasskeyKind::kStandard, true, true, -2},
        TokenCase{"CombinedOnPreview", KeyKind::kStandardFingerprint, PasskeyKind::kPreview, true, true, -2},
        TokenCase{"CombinedWithoutPermissionTokens", KeyKind::kStandardFingerprint, PasskeyKind::kStandard, false, true,
                  -2}),
    [](const testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

TEST_F(CredentialManagementTest, TokenRefusalsAreToldApart) {
  // The key needs both fingerprints and standard passkeys here; otherwise the combined call would
  // be refused before it reached the queued status.
  useKey(1, PasskeyKind::kStandard, KeyKind::kStandardFingerprint);
  std::unique_ptr<AuthNClientPin> session = agreedSession();
  const struct {
    std::uint8_t status;
    int result;
  } cases[] = {{0x35, AuthNClientPin::kNoPinSet},
               {0x40, AuthNClientPin::kPermissionNotGranted},
               {0x31, AuthNClientPin::kPinInvalid},
               {0x32, AuthNClientPin::kPinBlocked},
               {0x01, -1}};
  // Each status is met by both ways of asking, and both must give the same result. A status
  // without a meaning of its own, such as 0x01, is -1.
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.status);
    key.queueAnswer(answer(testCase.status));
    EXPECT_EQ(run([&] { return session->GetFingerprintAndPasskeyToken(kPin.data(), 4); }), testCase.result);
    key.queueAnswer(answer(testCase.status));
    EXPECT_EQ(run([&] { return session->GetPasskeyToken(kPin.data(), 4); }), testCase.result);
    // Checked after both calls, so neither a refused combined token nor a refused passkey token
    // leaves anything behind that could sign a request.
    EXPECT_FALSE(session->hasPinToken());
  }
}

// ---- Text-keyed maps in the codec

TEST(TextKeyedMapTest, EntriesGoInCanonicalOrderAndAreFoundByKey) {
  const Bytes credentialId = hex("0102");
  CnCborPtr user = requestmap::createMap(AUTHN_CALLER);
  // The refused entries print error lines, which are captured here so that one of them can be
  // checked afterwards.
  Output output = capture([&] {
    EXPECT_TRUE(requestmap::putNamedBytes(user.get(), "id", credentialId.data(), credentialId.size(), AUTHN_CALLER));
    EXPECT_TRUE(requestmap::putNamedText(user.get(), "name", "n\xFF", AUTHN_CALLER));
    EXPECT_TRUE(requestmap::putNamedText(user.get(), "type", "t", AUTHN_CALLER));
    // Out of order: a shorter key after a longer one, an equal-length key that sorts before, a
    // repeated key.
    EXPECT_FALSE(requestmap::putNamedText(user.get(), "id", "x", AUTHN_CALLER));
    // "nick" is as long as "type" but sorts before it, so comparing lengths alone would let it
    // through. Each new key must come strictly after the last one, by length first and then by
    // bytes.
    EXPECT_FALSE(requestmap::putNamedText(user.get(), "nick", "x", AUTHN_CALLER));
    EXPECT_FALSE(requestmap::putNamedText(user.get(), "type", "x", AUTHN_CALLER));
    // Longer than "type", so it is in order. It also shows that the refusals above did not spoil
    // the map, and that an empty text is stored, not skipped.
    EXPECT_TRUE(requestmap::putNamedText(user.get(), "displayName", "", AUTHN_CALLER));
  });
  EXPECT_THAT(output.err, HasSubstr("cn_cbor_mapput_string() returns 0"));
  // encode() is given no size, so the buffer has room for the largest message. It is cut to the
  // returned length before the comparison.
  Bytes encoded(ctaphid::kMaxMessageSize);
  const int length = requestmap::encode(user.get(), encoded.data(), AUTHN_CALLER);
  ASSERT_GT(length, 0);
  encoded.resize(static_cast<std::size_t>(length));
  // Holds the four accepted entries only, with the first values of "id" and "type". The byte 0xFF
  // in the name shows that text is not checked for valid UTF-8.
  EXPECT_EQ(encoded, map({{text("id"), bytes(credentialId)},
                          {text("name"), text("n\xFF")},
                          {text("type"), text("t")},
                          {text("displayName"), text("")}}));

  CnCborPtr decoded(cn_cbor_decode(encoded.data(), encoded.size(), nullptr));
  ASSERT_NE(decoded, nullptr);
  const cn_cbor* type = cn_cbor_mapget_string(decoded.get(), "type");
  ASSERT_NE(type, nullptr);
  // The decoded text is taken with its length and not as a C string, because in the encoded bytes
  // the next item follows without a terminating zero.
  EXPECT_EQ(std::string(type->v.str, static_cast<std::size_t>(type->length)), "t");
  EXPECT_NE(cn_cbor_mapget_string(decoded.get(), "displayName"), nullptr);
  // "display" and "typ" are beginnings of keys that are present, so a lookup that compared only
  // the given characters would wrongly find them.
  EXPECT_EQ(cn_cbor_mapget_string(decoded.get(), "display"), nullptr);
  EXPECT_EQ(cn_cbor_mapget_string(decoded.get(), "typ"), nullptr);
  // Integer keys and chunked text keys are not text keys.
  const Bytes mixed = hex("a2 01 61 61 7f 62 6964 ff 02");
  CnCborPtr other(cn_cbor_decode(mixed.data(), mixed.size(), nullptr));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(cn_cbor_mapget_string(other.get(), "id"), nullptr);
  // A text of the one byte 0x01 must not match the integer key 1, although their values look
  // alike.
  EXPECT_EQ(cn_cbor_mapget_string(other.get(), "\x01"), nullptr);
}

}  // namespace

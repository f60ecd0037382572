// AuthNClientPin against the in-memory key. The test plays the key's side of the protocol with
// a key pair of its own, so it derives the shared secret independently and checks what the
// requests carry: the exact map bytes, newPinEnc, pinHashEnc and pinAuth.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "authn_testkey.h"
#include "authnclientpin.h"
#include "casename.h"
#include "requestmap.h"

// Runs the retry counter, key agreement, PIN setting and changing, and token fetching over a fake
// HID key, then takes the recorded requests apart. A test queues the key's answer before it starts
// the operation that reads it, runs the operation with its output captured, and then checks the
// result, the error line and the last request. The fixture shares one fake key, one session and
// one key-side key pair. SetPIN, ChangePIN and GetPINToken need agree() first, because they work
// under the secret it leaves in the session. The closing part signs requests with a token under
// PIN protocols 1 and 2.
static constexpr char kLogModule[] = "tests/unit/authn_clientpin_test";

namespace {

using namespace authntest;
using testing::HasSubstr;
using testsupport::PrintTo;

constexpr ctaphid::ChannelId kChannel = {0x11, 0x22, 0x33, 0x44};

// Exposes the PIN token so tests can compare it with the one the key sent.
class ClientPinProbe : public AuthNClientPin {
 public:
  using AuthNClientPin::AuthNClientPin;
  using AuthNClientPin::pinToken;
};

// Takes the characters alone, without a terminating zero: "1234" becomes the four bytes 31 32 33
// 34, which is also what the PIN hash is computed over.
Bytes pinBytes(const std::string& pin) { return Bytes(pin.begin(), pin.end()); }

// Members are destroyed in reverse order of declaration, so the session and the command object are
// gone before the fake key they talk to. Keep key declared first.
class ClientPinTest : public testing::Test {
 protected:
  ClientPinTest() {
    key.actAsKey(kChannel);
    entry = std::make_unique<CTAPCommand>("/dev/fake-key");
    pin = std::make_unique<ClientPinProbe>(*entry);
  }

  // Runs GetKeyAgreement against the test's key pair; returns the secret the key derives.
  Bytes agree() {
    // The answer has to be waiting before the call, since GetKeyAgreement sends its request and
    // reads the reply before it returns.
    key.queueAnswer(keySide.keyAgreementAnswer());
    int result = -1;
    capture([&] { result = pin->GetKeyAgreement(); });
    EXPECT_EQ(result, 0);
    // The point is 65 bytes: the marker 0x04, x in bytes 1 to 32 and y in bytes 33 to 64. That is
    // why the two slices start at 1 and 33.
    const std::uint8_t* point = pin->platformPublicKey();
    // A function that returns a value cannot use ASSERT, so a missing point gives an empty secret,
    // which a caller can tell from a real one by its size.
    if (point == nullptr) return {};
    return keySide.sharedSecretWith(Bytes(point + 1, point + 33), Bytes(point + 33, point + 65));
  }

  // Needs at least one recorded request, because back() on an empty list is undefined.
  Bytes lastRequest() const { return key.requests().back(); }

  // Both coordinates are read through the session's pointer at the time of the call, so they
  // belong to the latest agreement. Take a copy before agreeing again if the old point is still
  // needed.
  Bytes platformX() const { return Bytes(pin->platformPublicKey() + 1, pin->platformPublicKey() + 33); }
  Bytes platformY() const { return Bytes(pin->platformPublicKey() + 33, pin->platformPublicKey() + 65); }

  // Captures what the operation prints and hands it over only when asked. The whole Output is
  // replaced on each call, so one object can serve several runs without lines of an earlier run
  // satisfying a later check.
  int run(const std::function<int()>& operation, Output* output = nullptr) {
    int result = 0;
    const Output captured = capture([&] { result = operation(); });
    if (output != nullptr) *output = captured;
    return result;
  }

  fakehid::FakeHidBackend key;
  std::unique_ptr<CTAPCommand> entry;
  std::unique_ptr<ClientPinProbe> pin;
  // Stays the same through a test, so when two agreements give different secrets the difference
  // comes from the platform's side.
  KeySideKeyPair keySide;
};

// ---- GetRetries

TEST_F(ClientPinTest, GetRetriesSendsSubCommandOneAndReturnsTheCounter) {
  // The answer is a status byte 0 followed by the map {3: 8}. The request it belongs to is command
  // 0x06 with the two-entry map {1: 1, 2: 1}.
  key.queueAnswer(answer(0, map({{integer(3), integer(8)}})));
  EXPECT_EQ(run([&] { return pin->GetRetries(); }), 8);
  EXPECT_EQ(key.requests(), std::vector<Bytes>{hex("06 a2 01 01 02 01")});

  // A counter of 0 is a valid result and has to stay apart from the -1 that reports a failure.
  key.queueAnswer(answer(0, map({{integer(3), integer(0)}})));
  EXPECT_EQ(run([&] { return pin->GetRetries(); }), 0);
}

// The name also becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores. errorLine is a part of the expected output, not the whole line.
struct BadRetriesCase {
  const char* name;
  Bytes answer;
  const char* errorLine;
};

// ClientPinTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class BadRetriesTest : public ClientPinTest, public testing::WithParamInterface<BadRetriesCase> {};

TEST_P(BadRetriesTest, FailsWithItsLine) {
  key.queueAnswer(GetParam().answer);
  Output output;
  EXPECT_EQ(run([&] { return pin->GetRetries(); }, &output), -1);
  EXPECT_THAT(output.err, HasSubstr(GetParam().errorLine));
}

// The cases go from no bytes at all, through a status without a map, to a map whose counter has
// the wrong type or sign. In NotCbor the bytes a1 03 announce one pair but end after its key, so
// decoding fails before any lookup.
INSTANTIATE_TEST_SUITE_P(
    Answers, BadRetriesTest,
    testing::Values(
        BadRetriesCase{"Empty", {}, "buffer is NULL"}, BadRetriesCase{"ErrorStatus", answer(0x3B), " : 0x3B\n"},
        BadRetriesCase{"BareSuccess", answer(0), "cn_cbor_decode() returns NULL"},
        BadRetriesCase{"NotCbor", answer(0, hex("a1 03")), "cn_cbor_decode() returns NULL"},
        BadRetriesCase{"NoCounter", answer(0, map({{integer(1), integer(8)}})), "cn_cbor_mapget_int() returns NULL"},
        BadRetriesCase{"CounterIsText", answer(0, map({{integer(3), text("8")}})), "retries isn't a counter"},
        BadRetriesCase{"CounterIsNegative", answer(0, map({{integer(3), integer(-1)}})), "retries isn't a counter"}),
    [](const testing::TestParamInfo<BadRetriesCase>& info) { return std::string(info.param.name); });

// ---- GetKeyAgreement and MakeSharedSecret

TEST_F(ClientPinTest, KeyAgreementMakesAFreshKeyPairAndSecretEachTime) {
  // The size check also catches an agreement that failed, since agree() then returns an empty
  // secret and the comparisons below would mean little.
  const Bytes firstSecret = agree();
  ASSERT_EQ(firstSecret.size(), 32u);
  EXPECT_EQ(key.requests().back(), hex("06 a2 01 01 02 02"));
  EXPECT_EQ(pin->platformPublicKey()[0], 0x04);
  const Bytes firstX = platformX();

  // The key side has not changed, so both a new x and a new secret show that the platform drew a
  // new key pair and did not reuse the first.
  const Bytes secondSecret = agree();
  EXPECT_NE(platformX(), firstX);
  EXPECT_NE(secondSecret, firstSecret);
  EXPECT_TRUE(pin->hasSharedSecret());
}

// Wraps a COSE key in {1: key} behind status 0. The coordinates go in at whatever length they
// have, and either can be left out, so one helper builds the valid shape and its damaged variants.
Bytes coseAnswer(const Bytes& x, const Bytes& y, bool withX = true, bool withY = true) {
  Entries cose = {{integer(1), integer(2)}, {integer(3), integer(-25)}, {integer(-1), integer(1)}};
  if (withX) cose.emplace_back(integer(-2), bytes(x));
  if (withY) cose.emplace_back(integer(-3), bytes(y));
  return answer(0, map({{integer(1), map(cose)}}));
}

// The answer is a function because the table is set up outside any fixture, while the key pair
// whose coordinates it needs exists only once a test's fixture does.
struct BadAgreementCase {
  const char* name;
  std::function<Bytes(const KeySideKeyPair&)> answer;
  const char* errorLine;  // empty: refused without a line (the point check)
};

class BadAgreementTest : public ClientPinTest, public testing::WithParamInterface<BadAgreementCase> {};

// No agreement has been made before the bad answer, so hasSharedSecret() must still be false
// afterwards: nothing from a refused answer may count as a secret.
TEST_P(BadAgreementTest, IsRefusedWithoutTouchingPastTheAnswer) {
  key.queueAnswer(GetParam().answer(keySide));
  Output output;
  EXPECT_EQ(run([&] { return pin->GetKeyAgreement(); }, &output), -1);
  EXPECT_FALSE(pin->hasSharedSecret());
  EXPECT_THAT(output.err, HasSubstr(GetParam().errorLine));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BadAgreementTest,
    testing::Values(
        BadAgreementCase{"ErrorStatus", [](const KeySideKeyPair&) { return answer(0x01); }, " : 0x01\n"},
        BadAgreementCase{"NoCoseKey",
                         [](const KeySideKeyPair&) {
                           // The map is well formed but uses key 2, so the lookup of key 1 finds
                           // nothing.
                           return answer(0, map({{integer(2), integer(1)}}));
                         },
                         "cn_cbor_mapget_int() returns NULL"},
        BadAgreementCase{"CoseKeyNotAMap",
                         [](const KeySideKeyPair& k) {
                           // Key 1 is present and holds a byte string, which must be refused
                           // before anything looks for coordinates inside it.
                           return answer(0, map({{integer(1), bytes(k.x())}}));
                         },
                         "keyAgreement isn't a map"},
        BadAgreementCase{"NoX", [](const KeySideKeyPair& k) { return coseAnswer(k.x(), k.y(), false, true); },
                         "cn_cbor_mapget_int() returns NULL"},
        BadAgreementCase{"NoY", [](const KeySideKeyPair& k) { return coseAnswer(k.x(), k.y(), true, false); },
                         "cn_cbor_mapget_int() returns NULL"},
        BadAgreementCase{"ShortX", [](const KeySideKeyPair& k) { return coseAnswer(slice(k.x(), 0, 31), k.y()); },
                         "key -2 isn't a byte string of 32 bytes"},
        BadAgreementCase{"LongY",
                         [](const KeySideKeyPair& k) {
                           // One extra zero byte makes y 33 bytes long. ShortX covers the other
                           // side with 31, so only exactly 32 passes.
                           return coseAnswer(k.x(), concat({k.y(), {0}}));
                         },
                         "key -3 isn't a byte string of 32 bytes"},
        BadAgreementCase{"XAsText",
                         [](const KeySideKeyPair& k) {
                           // The text is 32 characters long, the right length for x, so only the
                           // check of the type can refuse it.
                           return answer(0, map({{integer(1), map({{integer(-2), text(std::string(32, 'x'))},
                                                                   {integer(-3), bytes(k.y())}})}}));
                         },
                         "key -2 isn't a byte string of 32 bytes"},
        BadAgreementCase{"PointOffTheCurve",
                         [](const KeySideKeyPair& k) {
                           Bytes y = k.y();
                           // Both coordinates keep their 32 bytes, so the checks of type and
                           // length pass. For a given x only two values of y lie on the curve, and
                           // with one bit changed the point fails the curve check.
                           y[31] ^= 0x01;
                           return coseAnswer(k.x(), y);
                         },
                         ""}),
    [](const testing::TestParamInfo<BadAgreementCase>& info) { return std::string(info.param.name); });

// Two failures at different depths. Status 0x01 ends the call before the new agreement begins, so
// the old secret survives; a well-formed answer with an impossible point gets as far as the
// agreement, and by then the old secret is gone.
TEST_F(ClientPinTest, AFailedAnswerKeepsTheEarlierSecretButABadPointDropsIt) {
  agree();
  key.queueAnswer(answer(0x01));
  EXPECT_EQ(run([&] { return pin->GetKeyAgreement(); }), -1);
  EXPECT_TRUE(pin->hasSharedSecret()) << "failed before the agreement step";

  Bytes y = keySide.y();
  // Changing the top bit keeps y at 32 bytes, so the answer still parses and the failure comes
  // from the point itself.
  y[0] ^= 0x80;
  key.queueAnswer(coseAnswer(keySide.x(), y));
  EXPECT_EQ(run([&] { return pin->GetKeyAgreement(); }), -1);
  EXPECT_FALSE(pin->hasSharedSecret());
}

// ---- SetPIN and ChangePIN

TEST_F(ClientPinTest, SetPinSendsTheNewPinEncryptedAndAuthenticated) {
  // The secret comes from the key's side of the agreement, so decrypting with it below also proves
  // that both sides derived the same value.
  const Bytes secret = agree();
  const Bytes newPin = pinBytes("123456");
  key.queueAnswer(answer(0));
  ASSERT_EQ(run([&] { return pin->SetPIN(newPin.data(), static_cast<int>(newPin.size())); }), 0);

  const Bytes request = lastRequest();
  // Command, map header, two small pairs, then key 3 with a 77-byte COSE key, key 4 with a
  // one-byte header and 16 bytes, key 5 with a two-byte header and 64 bytes: 169 in all. The
  // slices below count back from this end.
  ASSERT_EQ(request.size(), 1u + 1 + 4 + 1 + 77 + 2 + 16 + 3 + 64);
  const Bytes newPinEnc = slice(request, request.size() - 64, 64);
  const Bytes pinAuth = slice(request, request.size() - 64 - 3 - 16, 16);
  // pinAuth and newPinEnc are cut from the request itself, so this comparison proves the layout,
  // the order and the headers only. Their contents are checked separately below.
  EXPECT_EQ(request, concat({{0x06},
                             map({{integer(1), integer(1)},
                                  {integer(2), integer(3)},
                                  {integer(3), platformKeyMap(platformX(), platformY())},
                                  {integer(4), bytes(pinAuth)},
                                  {integer(5), bytes(newPinEnc)}})}));
  // The PIN is filled with zeros to 64 bytes before encryption: six digits are followed by 58
  // zeros. The fixed size keeps the PIN's length out of the request.
  Bytes padded = newPin;
  padded.resize(64, 0);
  EXPECT_EQ(aesCbc(secret, newPinEnc, false), padded);
  // The MAC covers the encrypted block, not the plain PIN, and is cut to its first 16 bytes.
  EXPECT_EQ(pinAuth, hmacFirst16(secret, newPinEnc));
}

TEST_F(ClientPinTest, ChangePinAuthenticatesNewPinEncFollowedByPinHashEnc) {
  const Bytes secret = agree();
  const Bytes currentPin = pinBytes("1234");
  // Sixty-four bytes is the longest PIN the session accepts and leaves no room for padding, so the
  // decrypted block must equal the PIN itself.
  const Bytes newPin = Bytes(64, '7');
  key.queueAnswer(answer(0));
  ASSERT_EQ(run([&] {
              return pin->ChangePIN(currentPin.data(), static_cast<int>(currentPin.size()), newPin.data(),
                                    static_cast<int>(newPin.size()));
            }),
            0);

  // Counting back from the end: 16 bytes of pinHashEnc, its key and header in 2, 64 bytes of
  // newPinEnc, its key and header in 3, then pinAuth. In this 187-byte request they start at 171,
  // 105 and 86.
  const Bytes request = lastRequest();
  const Bytes pinHashEnc = slice(request, request.size() - 16, 16);
  const Bytes newPinEnc = slice(request, request.size() - 16 - 2 - 64, 64);
  const Bytes pinAuth = slice(request, request.size() - 16 - 2 - 64 - 3 - 16, 16);
  EXPECT_EQ(request, concat({{0x06},
                             map({{integer(1), integer(1)},
                                  {integer(2), integer(4)},
                                  {integer(3), platformKeyMap(platformX(), platformY())},
                                  {integer(4), bytes(pinAuth)},
                                  {integer(5), bytes(newPinEnc)},
                                  {integer(6), bytes(pinHashEnc)}})}));
  EXPECT_EQ(aesCbc(secret, newPinEnc, false), newPin);
  // Only the first 16 bytes of the PIN's SHA-256 are sent, exactly one AES block.
  EXPECT_EQ(aesCbc(secret, pinHashEnc, false), slice(sha256(currentPin), 0, 16));
  // The order matters: the MAC runs over the 64 bytes of newPinEnc and then the 16 of pinHashEnc,
  // 80 in all. Swapped, it would be a different value.
  EXPECT_EQ(pinAuth, hmacFirst16(secret, concat({newPinEnc, pinHashEnc})));
}

// A null pointer is accepted when the length is 0. The session sets no lower limit on a new PIN,
// so even an empty one is sent and the key decides.
TEST_F(ClientPinTest, AnEmptyNewPinGoesOutAsSixtyFourZeroBytes) {
  const Bytes secret = agree();
  key.queueAnswer(answer(0));
  ASSERT_EQ(run([&] { return pin->SetPIN(nullptr, 0); }), 0);
  const Bytes request = lastRequest();
  EXPECT_EQ(aesCbc(secret, slice(request, request.size() - 64, 64), false), Bytes(64, 0));
}

// The same status can give different results by call: 0x37 is a plain -1 from SetPIN, while
// ChangePIN returns kPinPolicyViolation for it. One agreement serves all the calls here.
TEST_F(ClientPinTest, TheKeysRefusalOfANewPinIsReportedWithItsStatus) {
  agree();
  const Bytes newPin = pinBytes("1");
  key.queueAnswer(answer(0x37));
  Output output;
  EXPECT_EQ(run([&] { return pin->SetPIN(newPin.data(), 1); }, &output), -1);
  EXPECT_THAT(output.err, HasSubstr(" : 0x37\n"));

  // The key checks the current PIN of a change as it does for a token, and says so the same way.
  key.queueAnswer(answer(0x31));
  EXPECT_EQ(run([&] { return pin->ChangePIN(newPin.data(), 1, newPin.data(), 1); }, &output), -4);
  EXPECT_THAT(output.err, HasSubstr("PIN Invalid."));
  key.queueAnswer(answer(0x32));
  EXPECT_EQ(run([&] { return pin->ChangePIN(newPin.data(), 1, newPin.data(), 1); }, &output), -2);
  // A new PIN the key's rules refuse is told apart from a failure, to be asked again.
  key.queueAnswer(answer(0x37));
  EXPECT_EQ(run([&] { return pin->ChangePIN(newPin.data(), 1, newPin.data(), 1); }, &output),
            AuthNClientPin::kPinPolicyViolation);
  EXPECT_THAT(output.err, HasSubstr("PIN policy violation (0x37)"));
}

TEST_F(ClientPinTest, RefusesWithoutTalkingToTheKey) {
  // One byte over the 64 that the padded block can hold.
  const Bytes longPin(65, '1');
  const Bytes shortPin = pinBytes("1234");
  // No shared secret yet.
  EXPECT_EQ(run([&] { return pin->SetPIN(shortPin.data(), 4); }), -1);
  EXPECT_EQ(run([&] { return pin->ChangePIN(shortPin.data(), 4, shortPin.data(), 4); }), -1);
  EXPECT_EQ(run([&] { return pin->GetPINToken(shortPin.data(), 4); }), -1);
  EXPECT_TRUE(key.requests().empty());

  agree();
  // The agreement has sent requests of its own, so from here the test compares counts instead of
  // expecting an empty list.
  const std::size_t requestsAfterAgreement = key.requests().size();
  EXPECT_EQ(run([&] { return pin->SetPIN(longPin.data(), 65); }), -1);
  EXPECT_EQ(run([&] { return pin->SetPIN(shortPin.data(), -1); }), -1);
  // Null with a length of 4 is refused, whereas null with 0 is a valid empty PIN.
  EXPECT_EQ(run([&] { return pin->SetPIN(nullptr, 4); }), -1);
  EXPECT_EQ(run([&] { return pin->ChangePIN(longPin.data(), 65, shortPin.data(), 4); }), -1);
  EXPECT_EQ(run([&] { return pin->ChangePIN(shortPin.data(), 4, longPin.data(), 65); }), -1);
  EXPECT_EQ(run([&] { return pin->GetPINToken(shortPin.data(), -1); }), -1);
  EXPECT_EQ(key.requests().size(), requestsAfterAgreement);
}

// ---- GetPINToken

TEST_F(ClientPinTest, GetPinTokenSendsThePinHashAndDecryptsTheToken) {
  const Bytes secret = agree();
  const Bytes currentPin = pinBytes("0000");
  const Bytes token = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // Plays the key: the token is encrypted under the agreed secret and sent as {2: ciphertext}. The
  // last argument of aesCbc is true to encrypt and false to decrypt.
  key.queueAnswer(answer(0, map({{integer(2), bytes(aesCbc(secret, token, true))}})));
  ASSERT_EQ(run([&] { return pin->GetPINToken(currentPin.data(), 4); }), 0);

  const Bytes request = lastRequest();
  const Bytes pinHashEnc = slice(request, request.size() - 16, 16);
  // Unlike SetPIN and ChangePIN, this request has no entries 4 and 5: there is no new PIN to carry
  // and no pinAuth.
  EXPECT_EQ(request, concat({{0x06},
                             map({{integer(1), integer(1)},
                                  {integer(2), integer(5)},
                                  {integer(3), platformKeyMap(platformX(), platformY())},
                                  {integer(6), bytes(pinHashEnc)}})}));
  EXPECT_EQ(aesCbc(secret, pinHashEnc, false), slice(sha256(currentPin), 0, 16));
  ASSERT_TRUE(pin->hasPinToken());
  EXPECT_EQ(Bytes(pin->pinToken(), pin->pinToken() + 32), token);
}

// The answer takes the secret as an argument because a token can be encrypted only after the test
// has made its agreement.
struct PinTokenCase {
  const char* name;
  std::function<Bytes(const Bytes& secret)> answer;
  int result;
  const char* errorLine;
};

class PinTokenAnswerTest : public ClientPinTest, public testing::WithParamInterface<PinTokenCase> {};

// A good token is fetched first, so each failing answer has something to destroy. The caller's old
// token must survive all of them, whatever result the failure returns.
TEST_P(PinTokenAnswerTest, KeepsTheEarlierTokenOnFailure) {
  const Bytes secret = agree();
  const Bytes token(32, 0x5A);
  const Bytes currentPin = pinBytes("0000");
  key.queueAnswer(answer(0, map({{integer(2), bytes(aesCbc(secret, token, true))}})));
  ASSERT_EQ(run([&] { return pin->GetPINToken(currentPin.data(), 4); }), 0);

  key.queueAnswer(GetParam().answer(secret));
  Output output;
  EXPECT_EQ(run([&] { return pin->GetPINToken(currentPin.data(), 4); }, &output), GetParam().result);
  EXPECT_THAT(output.err, HasSubstr(GetParam().errorLine));
  EXPECT_EQ(Bytes(pin->pinToken(), pin->pinToken() + 32), token);
}

// The length has to be a whole number of 16-byte AES blocks. The cases use 16 and 48, the nearest
// such lengths on either side of the valid 32, so only the length is wrong.
Bytes tokenAnswer(const Bytes& secret, std::size_t length) {
  return answer(0, map({{integer(2), bytes(aesCbc(secret, Bytes(length, 0x33), true))}}));
}

// Statuses 0x31, 0x32 and 0x34 have results and wording of their own. Others, such as 0x33, end as
// -1 with the status in hex, and a malformed answer under status 0 is -1 as well.
INSTANTIATE_TEST_SUITE_P(
    Answers, PinTokenAnswerTest,
    testing::Values(PinTokenCase{"WrongPin", [](const Bytes&) { return answer(0x31); }, -4, " : PIN Invalid.\n"},
                    PinTokenCase{"Blocked", [](const Bytes&) { return answer(0x32); }, -2, " : PIN Blocked.\n"},
                    PinTokenCase{"AuthBlocked", [](const Bytes&) { return answer(0x34); }, -3,
                                 " : PIN authentication, pinAuth, blocked. Requires power recycle to reset.\n"},
                    PinTokenCase{"PinAuthInvalid", [](const Bytes&) { return answer(0x33); }, -1, " : 0x33\n"},
                    PinTokenCase{"BareSuccess", [](const Bytes&) { return answer(0); }, -1,
                                 "cn_cbor_decode() returns NULL"},
                    PinTokenCase{"NoToken",
                                 [](const Bytes&) {
                                   return answer(0, map({{integer(1), integer(1)}}));
                                 },
                                 -1, "cn_cbor_mapget_int() returns NULL"},
                    PinTokenCase{"ShortToken", [](const Bytes& s) { return tokenAnswer(s, 16); }, -1,
                                 "key 2 isn't a byte string of 32 bytes"},
                    PinTokenCase{"LongToken", [](const Bytes& s) { return tokenAnswer(s, 48); }, -1,
                                 "key 2 isn't a byte string of 32 bytes"},
                    PinTokenCase{"TokenAsText",
                                 [](const Bytes&) {
                                   return answer(0, map({{integer(2), text(std::string(32, 't'))}}));
                                 },
                                 -1, "key 2 isn't a byte string of 32 bytes"}),
    [](const testing::TestParamInfo<PinTokenCase>& info) { return std::string(info.param.name); });

// ---- Copies

TEST_F(ClientPinTest, CopiesOwnTheirKeyMaterial) {
  const Bytes secret = agree();
  const Bytes token(32, 0x42);
  const Bytes currentPin = pinBytes("0000");
  key.queueAnswer(answer(0, map({{integer(2), bytes(aesCbc(secret, token, true))}})));
  ASSERT_EQ(run([&] { return pin->GetPINToken(currentPin.data(), 4); }), 0);
  // Copied out now, because the pointer leads into the session that is destroyed a few lines
  // below.
  const Bytes platformPoint(pin->platformPublicKey(), pin->platformPublicKey() + 65);

  ClientPinProbe copy(*pin);
  pin.reset();  // the copy must not point into the destroyed original

  ASSERT_TRUE(copy.hasPinToken());
  EXPECT_EQ(Bytes(copy.pinToken(), copy.pinToken() + 32), token);
  EXPECT_EQ(Bytes(copy.platformPublicKey(), copy.platformPublicKey() + 65), platformPoint);
  EXPECT_EQ(copy.channel(), kChannel);

  // The copy still agrees on the same secret: its ChangePIN is readable with it.
  const Bytes newPin = pinBytes("9999");
  key.queueAnswer(answer(0));
  ASSERT_EQ(run([&] { return copy.ChangePIN(currentPin.data(), 4, newPin.data(), 4); }), 0);
  const Bytes request = lastRequest();
  // Reading the copy's pinHashEnc with the secret agreed by the original shows that the copy kept
  // the secret and did not need an agreement of its own.
  EXPECT_EQ(aesCbc(secret, slice(request, request.size() - 16, 16), false), slice(sha256(currentPin), 0, 16));
}

// ---- Requests signed with a token

// Runs a signed request the way a command class does.
class SignedCallProbe : public AuthNClientPin {
 public:
  using AuthNClientPin::AuthNClientPin;
  // Passes the request on by move, since it owns its params. A result of 0 is success, a positive
  // one is the key's status, and -1 means that the call failed on this side.
  int run(SignedRequest request, const Bytes& token, Bytes& answer) {
    return runSignedCommand(AUTHN_CALLER, std::move(request), token, {}, answer);
  }
};

// The parameter is the PIN protocol version; it selects both the facts given to the command object
// and the protocol used for the expected MAC.
class SignedCallTest : public ClientPinTest, public testing::WithParamInterface<int> {};

// Credential management's shape: {1: subCommand, 2: params, 3: protocol, 4: pinUvAuthParam},
// the MAC over subCommand || params under the token, with the key's protocol.
TEST_P(SignedCallTest, CredentialManagementRequestsAreSignedOverSubCommandAndParams) {
  entry->setProfile(profileOfKind(KeyKind::kStandardFingerprint));
  KeyFacts facts;
  facts.pinProtocol = GetParam();
  entry->setFacts(facts);
  SignedCallProbe call(*entry);
  const PinProtocol protocol = *PinProtocol::forVersion(GetParam());
  const Bytes token = hex("404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f");
  // Computes the expected parameter with PinProtocol under the same token. What the test pins down
  // is therefore which bytes are signed and where the result goes, not the MAC algorithm.
  const auto mac = [&](const Bytes& message) {
    Bytes param;
    EXPECT_EQ(protocol.authenticate(token, message, param), 0);
    return param;
  };

  const Bytes metadata = answer(0, map({{integer(1), integer(3)}, {integer(2), integer(22)}}));
  key.queueAnswer(metadata);
  Bytes received;
  // Without params, entry 2 is absent from the map and the MAC covers the single byte 0x01.
  EXPECT_EQ(run([&] { return call.run({.command = 0x0A, .subCommand = 0x01}, token, received); }), 0);
  EXPECT_EQ(
      lastRequest(),
      concat({{0x0A},
              map({{integer(1), integer(1)}, {integer(3), integer(GetParam())}, {integer(4), bytes(mac({0x01}))}})}));
  // The caller gets the answer whole, with its status byte in front of the map.
  EXPECT_EQ(received, metadata);

  const Bytes credentialId = hex("c0ffee0102");
  CnCborPtr params = requestmap::createMap(AUTHN_CALLER);
  ASSERT_TRUE(requestmap::putBytes(params.get(), 2, credentialId.data(), credentialId.size(), AUTHN_CALLER));
  // Encoded separately by the test's own helper. The same bytes must appear as entry 2 and in the
  // signed message, here 06 a1 02 45 c0 ff ee 01 02.
  const Bytes encodedParams = map({{integer(2), bytes(credentialId)}});
  // A refusal by the key comes back as its own status, 0x2E, and not as -1, so a command class can
  // act on it.
  key.queueAnswer(answer(0x2E));
  EXPECT_EQ(run([&] {
              return call.run({.command = 0x0A, .subCommand = 0x06, .params = std::move(params)}, token, received);
            }),
            0x2E);
  EXPECT_EQ(lastRequest(), concat({{0x0A},
                                   map({{integer(1), integer(6)},
                                        {integer(2), encodedParams},
                                        {integer(3), integer(GetParam())},
                                        {integer(4), bytes(mac(concat({{0x06}, encodedParams})))}})}));

  // Without a token nothing goes to the key.
  const std::size_t sent = key.requests().size();
  EXPECT_EQ(run([&] { return call.run({.command = 0x0A, .subCommand = 0x01}, {}, received); }), -1);
  EXPECT_EQ(key.requests().size(), sent);
}

// The generated names are Protocol1 and Protocol2.
INSTANTIATE_TEST_SUITE_P(Protocols, SignedCallTest, testing::Values(1, 2), [](const testing::TestParamInfo<int>& info) {
  return "Protocol" + std::to_string(info.param);
});

}  // namespace

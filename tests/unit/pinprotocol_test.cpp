// PinProtocol against python-fido2's PinProtocolV1 and PinProtocolV2: known answers for the
// secret, the encryptions, the MACs and the token, computed by tests/unit/pinprotocol_vectors.py
// from fixed keys and IVs; then the inputs it has to refuse, and the random paths (a fresh
// platform key pair, a fresh IV) checked by the other side of the exchange.
#include <gtest/gtest.h>

#include <cryptopp/secblock.h>

#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "casename.h"
#include "fakehid.h"
#include "messagesize.h"
#include "pinprotocol.h"
#include "requestmap.h"

// Drives PinProtocol through parametrised suites in which a version number or a row of a table
// becomes a protocol object through protocol(), one operation runs, and the result is compared
// byte for byte. Calls answer 0 for success and -1 for a refusal, and results come back through
// output parameters. The known-answer suite takes its inputs from the table, so encryption, MAC
// and token checks do not depend on the agreement test passing. The refusal suites hand in outputs
// that already hold bytes, to see that a failure empties them. The random suite has no fixed
// answers and uses the same class as the other party to confirm the result. Tests share nothing
// but constants, so they can run in any order.
static constexpr char kLogModule[] = "tests/unit/pinprotocol_test";

namespace {

using fakehid::Bytes;
using fakehid::hex;
using testsupport::PrintTo;

// What python-fido2 answers for one protocol; hex strings, empty where the protocol has none.
struct KnownAnswers {
  int version;
  const char* coseKey;  // the platform's keyAgreement map, CBOR
  const char* sharedSecret;
  const char* iv;            // protocol two's, for every encryption below but the token's
  const char* paddedPinEnc;  // newPinEnc of kPaddedPin
  const char* pinHashEnc;    // pinHashEnc of kPinHash
  const char* secretAuth;    // MAC of paddedPinEnc under the shared secret (setPin)
  const char* changeAuth;    // of paddedPinEnc || pinHashEnc under the secret (changePin)
  const char* tokenEnc;      // the key's getPinToken answer, with an IV of its own
  const char* token;
  const char* tokenAuth;      // MAC of kMessage under the token
  const char* shortTokenEnc;  // a 16-byte token, protocol one only
  const char* shortToken;
};

// clang-format off
// ---- python-fido2 vectors (tests/unit/pinprotocol_vectors.py), begin
const char kPlatformPrivateKey[] = "7f2d6da347f13294c7fde7c2a589727a8185b39db0dad2c5cc5eb9361286ff0d";
// The private half of the point kKeyX, kKeyY. The known answers do without it; the random tests
// need it to play the key's side, so the three constants have to be replaced together.
const char kKeyPrivateKey[] = "1c088bb532b7e6934d781effbc823b9822bf649c7da4a555a2b10ebb3ebe8584";
const char kKeyX[] = "0c395fba873bce491519466a730165ae2691034c30270d8a1ca8922a9b36e85d";
const char kKeyY[] = "2fb4d0144c07057c38edaef95b03af482e93fff1dbec59be5c9240e37dceab4f";
// Four digits and zeros up to 64 bytes, which is four cipher blocks of 16. The length has to stay
// a multiple of 16, since encrypt refuses a part block.
const char kPaddedPin[] = "31323334000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000";
const char kPinHash[] = "03ac674216f3e15c761ee1a5e255f067";
const char kMessage[] = "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f";

// Both rows start from the same key pairs, so coseKey is the same while the derived secret is 32
// bytes for protocol one and 64 for protocol two. Protocol two's ciphertexts carry their 16-byte
// IV in front: paddedPinEnc is 16 + 64 = 80 bytes there and 64 in protocol one. The MACs are 16
// and 32 bytes long. As the token and message are equal in both rows, protocol one's tokenAuth is
// the first half of protocol two's, both starting cf7d08df.
const KnownAnswers kKnownAnswers[] = {
  {
    .version = 1,
    .coseKey = "a50102033818200121582015ae75dd959d6ba563b1a0951db53e1c8d2ca24bdd36cf718a167f13162f3ae9225820d7a143b3726f12fd8646f6e71091be70d5efeecb9ee19e155c5536ddec67c63a",
    .sharedSecret = "4155ac36b7ce1e5d50bb74b3845eceeb7c6495f7f9d698540317e9116799343a",
    .iv = "",
    .paddedPinEnc = "2bf87934710c0e4ab81c69cf7f0622d9fe594cc85578a93cff9901f86841053770ea3c546db3c8892e3076c365e9fe174aaf9f67de339e80a36f79a9533eb6f1",
    .pinHashEnc = "b3f7cc16dbeefeb1a12e3f556758907d",
    .secretAuth = "a4da0c1eb6cc9299b6a3dda0e558890a",
    .changeAuth = "776e0cfb38066bac60479b4086098f23",
    .tokenEnc = "a5b94274e2a7920b7eb953998640ccadd63f02f6936778d5dcf0b141844d3104",
    .token = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf",
    .tokenAuth = "cf7d08dfa976c33932eb825a46e8c2cf",
    .shortTokenEnc = "812a9036a3cf538cea751699b9ca6f71",
    .shortToken = "e0e1e2e3e4e5e6e7e8e9eaebecedeeef",
  },
  {
    .version = 2,
    .coseKey = "a50102033818200121582015ae75dd959d6ba563b1a0951db53e1c8d2ca24bdd36cf718a167f13162f3ae9225820d7a143b3726f12fd8646f6e71091be70d5efeecb9ee19e155c5536ddec67c63a",
    .sharedSecret = "b5066dc21983970aefd7ab4b28f94d8f57068de0af2db00bcf1a939d5838107d11a1f7f742c44796f60243d153e276ae42963dc5ceb103db24afcee34046d27c",
    .iv = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
    .paddedPinEnc = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafef38f31db2f65228298c4805cda14f1813858a51e62137bbf64e197dd4cf7c19fc16f73a5598acdb3dbb56de99697570e7de4633d20a8133289d0d0a73224726",
    .pinHashEnc = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaff00adf733e76cfd3ec5b6ffc704dec1c",
    .secretAuth = "e25ce1af10e27e9d476b2d04c6a8fc409cf1e4f90ccc60a1393cc92bc3721c27",
    .changeAuth = "2db8a8ca6a8807e606457d979a685f31142dbbe7e5e8f8b76c2ae2975aee5006",
    .tokenEnc = "5a5b5c5d5e5f606162636465666768695b50760f9d3136eba886c39d6eaf0d4bba8195a7363ff905e2c87ba51abea724",
    .token = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf",
    .tokenAuth = "cf7d08dfa976c33932eb825a46e8c2cf8a2e57ff8d2fa27f03b4b5d7abc82094",
    .shortTokenEnc = "",
    .shortToken = "",
  },
};
// ---- python-fido2 vectors, end
// clang-format on

void PrintTo(const KnownAnswers& answers, std::ostream* stream) { *stream << "protocol " << answers.version; }

// Copies into an ordinary vector so that EXPECT_EQ can compare the block with expected bytes, and
// print both when they differ.
Bytes bytesOf(const CryptoPP::SecByteBlock& block) { return Bytes(block.begin(), block.end()); }

// Dereferences the optional without checking it, so version has to be 1 or 2;
// PinProtocolVersionTest asks forVersion directly for the others.
PinProtocol protocol(int version) { return *PinProtocol::forVersion(version); }

// The platform's side of the fixed exchange.
PinProtocol::KeyAgreement fixedAgreement(const PinProtocol& pinProtocol) {
  PinProtocol::KeyAgreement agreement;
  // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
  // value. After a failure the agreement is still returned and the calling test goes on with it.
  EXPECT_EQ(pinProtocol.encapsulate(hex(kKeyX), hex(kKeyY), hex(kPlatformPrivateKey), agreement), 0);
  return agreement;
}

// Gives an empty vector when encoding fails, which cannot equal the non-empty expected CBOR, so
// the comparison in the test reports the failure.
Bytes encoded(const cn_cbor* map) {
  // encode is told no buffer size, so the buffer is made as large as the largest message first and
  // cut to the returned length afterwards.
  std::vector<std::uint8_t> buffer(ctaphid::kMaxMessageSize);
  const int length = requestmap::encode(map, buffer.data(), AUTHN_CALLER);
  if (length < 0) return {};
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

class PinProtocolKnownAnswerTest : public testing::TestWithParam<KnownAnswers> {
 protected:
  // GetParam() is valid here because googletest constructs a new fixture for each test after
  // setting its parameter. The protocol and secret are therefore rebuilt for every row.
  PinProtocol pinProtocol = protocol(GetParam().version);
  Bytes secret = hex(GetParam().sharedSecret);
};

TEST_P(PinProtocolKnownAnswerTest, AgreesTheSecretAndSendsTheCoseKey) {
  const PinProtocol::KeyAgreement agreement = fixedAgreement(pinProtocol);
  EXPECT_EQ(bytesOf(agreement.sharedSecret), secret);
  const CnCborPtr coseKey = PinProtocol::coseKey(agreement);
  // Fatal, since the next line would hand a null map to the encoder.
  ASSERT_NE(coseKey, nullptr);
  EXPECT_EQ(encoded(coseKey.get()), hex(GetParam().coseKey));
}

// Each direction is checked against the table separately: decrypt gets the expected ciphertext,
// not the one just produced. An error that encrypt and decrypt share would cancel out in a round
// trip, but not here.
TEST_P(PinProtocolKnownAnswerTest, EncryptsAndDecryptsThePaddedPinAndThePinHash) {
  const Bytes iv = hex(GetParam().iv);
  const struct {
    Bytes plaintext;
    Bytes ciphertext;
  } pairs[] = {{hex(kPaddedPin), hex(GetParam().paddedPinEnc)}, {hex(kPinHash), hex(GetParam().pinHashEnc)}};
  for (const auto& [plaintext, ciphertext] : pairs) {
    std::vector<std::uint8_t> encrypted;
    EXPECT_EQ(pinProtocol.encrypt(secret, iv, plaintext, encrypted), 0);
    EXPECT_EQ(encrypted, ciphertext);
    CryptoPP::SecByteBlock decrypted;
    // decrypt takes no IV argument: protocol two reads it from the first 16 bytes of the
    // ciphertext, and protocol one uses zeros.
    EXPECT_EQ(pinProtocol.decrypt(secret, ciphertext, decrypted), 0);
    EXPECT_EQ(bytesOf(decrypted), plaintext);
  }
}

TEST_P(PinProtocolKnownAnswerTest, AuthenticatesUnderTheSecretAndUnderTheToken) {
  const Bytes paddedPinEnc = hex(GetParam().paddedPinEnc);
  Bytes changeMessage = paddedPinEnc;
  const Bytes pinHashEnc = hex(GetParam().pinHashEnc);
  // The order matters, as the MAC covers the joined bytes: the new PIN first, then the hash. The
  // message is 64 + 16 = 80 bytes for protocol one and 80 + 32 = 112 for protocol two, whose IVs
  // are authenticated as well.
  changeMessage.insert(changeMessage.end(), pinHashEnc.begin(), pinHashEnc.end());
  const struct {
    Bytes key;
    Bytes message;
    Bytes pinAuth;
  } cases[] = {{secret, paddedPinEnc, hex(GetParam().secretAuth)},
               {secret, changeMessage, hex(GetParam().changeAuth)},
               {hex(GetParam().token), hex(kMessage), hex(GetParam().tokenAuth)}};
  // The key may be the shared secret or a token. For protocol two these differ in length, 64 and
  // 32 bytes, and authenticate has to accept both.
  for (const auto& [key, message, pinAuth] : cases) {
    std::vector<std::uint8_t> mac;
    EXPECT_EQ(pinProtocol.authenticate(key, message, mac), 0);
    EXPECT_EQ(mac, pinAuth);
  }
}

TEST_P(PinProtocolKnownAnswerTest, DecryptsTheTokenOfAGetPinTokenAnswer) {
  CryptoPP::SecByteBlock token;
  EXPECT_EQ(pinProtocol.decryptToken(secret, hex(GetParam().tokenEnc), token), 0);
  EXPECT_EQ(bytesOf(token), hex(GetParam().token));
  // Protocol one also takes a token of 16 bytes, which protocol two refuses (see TwoToken16Bytes).
  // The same block is reused while it still holds 32 bytes, so this also shows that a shorter
  // token replaces the longer one completely.
  if (GetParam().version == 1) {
    EXPECT_EQ(pinProtocol.decryptToken(secret, hex(GetParam().shortTokenEnc), token), 0);
    EXPECT_EQ(bytesOf(token), hex(GetParam().shortToken));
  }
}

INSTANTIATE_TEST_SUITE_P(PythonFido2, PinProtocolKnownAnswerTest, testing::ValuesIn(kKnownAnswers),
                         [](const testing::TestParamInfo<KnownAnswers>& info) {
                           return info.param.version == 1 ? std::string("ProtocolOne") : std::string("ProtocolTwo");
                         });

// ---- Inputs to refuse

// A run of one operation on malformed input; it returns the operation's result and leaves in
// output whatever the operation wrote there.
struct RefusedCase {
  // Becomes the suffix of the test's name, so it has to be unique in the table and made of letters
  // and digits.
  const char* name;
  // A plain function pointer, to which the lambdas in the table convert only because they capture
  // nothing; sizes therefore have to be written inside each lambda.
  int (*run)(Bytes& output);
};

// Output buffers start non-empty, so a refusal that leaves earlier contents behind shows.
const Bytes kStale(48, 0x5A);

// The plaintext is copied to output whether or not decrypt succeeds, so stale bytes that survive a
// refusal reach the test. The filler values are irrelevant, as the cases turn on lengths alone.
template <int version>
int decryptOfLength(std::size_t length, std::size_t secretSize, Bytes& output) {
  CryptoPP::SecByteBlock plaintext(kStale.data(), kStale.size());
  const int result = protocol(version).decrypt(Bytes(secretSize, 0x11), Bytes(length, 0x22), plaintext);
  output = bytesOf(plaintext);
  return result;
}

// Encrypts a token of the given length properly first, so the ciphertext is well formed and
// decryption itself has nothing to object to. What must be refused is the length of the decrypted
// token: 48 bytes is three whole blocks, yet no token of either protocol.
template <int version>
int tokenOfLength(std::size_t length, Bytes& output) {
  CryptoPP::SecByteBlock token(kStale.data(), kStale.size());
  const PinProtocol pinProtocol = protocol(version);
  const Bytes secret(pinProtocol.sharedSecretSize(), 0x11);
  std::vector<std::uint8_t> tokenEnc;
  // Protocol one has to be given an IV of length 0, because its encrypt refuses one that is passed
  // in.
  const Bytes iv(version == 2 ? 16 : 0, 0x33);
  if (pinProtocol.encrypt(secret, iv, Bytes(length, 0x44), tokenEnc) < 0) return 0;  // fails the case: bad setup
  const int result = pinProtocol.decryptToken(secret, tokenEnc, token);
  output = bytesOf(token);
  return result;
}

template <int version>
int encryptWith(std::size_t secretSize, std::size_t ivSize, std::size_t length, Bytes& output) {
  output = kStale;
  return protocol(version).encrypt(Bytes(secretSize, 0x11), Bytes(ivSize, 0x33), Bytes(length, 0x44), output);
}

// HMAC itself accepts a key of any length, so a wrong key size is noticed only if authenticate
// checks it.
template <int version>
int authenticateWith(std::size_t keySize, Bytes& output) {
  output = kStale;
  return protocol(version).authenticate(Bytes(keySize, 0x11), hex(kMessage), output);
}

class PinProtocolRefusalTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(PinProtocolRefusalTest, FailsAndLeavesNothingBehind) {
  // Starts empty, so the second expectation means something only when run fills output with
  // kStale, or copies back a buffer that held it. A new case has to do the same.
  Bytes output;
  EXPECT_EQ(GetParam().run(output), -1);
  EXPECT_TRUE(output.empty()) << output.size() << " bytes left";
}

// Each row breaks one rule and keeps the other sizes valid, so a refusal can be put down to that
// rule. For protocol one, 15 and 17 bytes are not multiples of 16. For protocol two the IV counts
// too: 8 bytes is less than an IV, 24 is an IV and 8 bytes, and 33 is an IV, a block and one byte.
INSTANTIATE_TEST_SUITE_P(
    Malformed, PinProtocolRefusalTest,
    testing::Values(RefusedCase{"OneDecryptPartBlock", [](Bytes& o) { return decryptOfLength<1>(15, 32, o); }},
                    RefusedCase{"OneDecryptBlockAndAByte", [](Bytes& o) { return decryptOfLength<1>(17, 32, o); }},
                    RefusedCase{"OneDecryptUnderATwoSecret", [](Bytes& o) { return decryptOfLength<1>(32, 64, o); }},
                    RefusedCase{"TwoDecryptEmpty", [](Bytes& o) { return decryptOfLength<2>(0, 64, o); }},
                    RefusedCase{"TwoDecryptHalfAnIv", [](Bytes& o) { return decryptOfLength<2>(8, 64, o); }},
                    RefusedCase{"TwoDecryptIvAndPartBlock", [](Bytes& o) { return decryptOfLength<2>(24, 64, o); }},
                    RefusedCase{"TwoDecryptIvAndBlockAndAByte", [](Bytes& o) { return decryptOfLength<2>(33, 64, o); }},
                    RefusedCase{"TwoDecryptUnderAOneSecret", [](Bytes& o) { return decryptOfLength<2>(48, 32, o); }},
                    RefusedCase{"OneToken48Bytes", [](Bytes& o) { return tokenOfLength<1>(48, o); }},
                    RefusedCase{"TwoToken16Bytes", [](Bytes& o) { return tokenOfLength<2>(16, o); }},
                    RefusedCase{"TwoToken48Bytes", [](Bytes& o) { return tokenOfLength<2>(48, o); }},
                    RefusedCase{"OneEncryptPartBlock", [](Bytes& o) { return encryptWith<1>(32, 0, 63, o); }},
                    RefusedCase{"OneEncryptWithAnIv", [](Bytes& o) { return encryptWith<1>(32, 16, 64, o); }},
                    RefusedCase{"TwoEncryptPartBlock", [](Bytes& o) { return encryptWith<2>(64, 16, 17, o); }},
                    RefusedCase{"TwoEncryptShortIv", [](Bytes& o) { return encryptWith<2>(64, 8, 64, o); }},
                    RefusedCase{"TwoEncryptUnderAOneSecret", [](Bytes& o) { return encryptWith<2>(32, 16, 64, o); }},
                    RefusedCase{"OneMacUnderATwoSecret", [](Bytes& o) { return authenticateWith<1>(64, o); }},
                    RefusedCase{"OneMacUnderNoKey", [](Bytes& o) { return authenticateWith<1>(0, o); }},
                    RefusedCase{"TwoMacUnderAShortToken", [](Bytes& o) { return authenticateWith<2>(16, o); }}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A point off the curve must not reach the multiplication: with it the key could learn the
// platform's private key bit by bit.
struct BadAgreementCase {
  const char* name;
  Bytes x;
  Bytes y;
  Bytes privateKey;
};

class PinProtocolBadAgreementTest : public testing::TestWithParam<BadAgreementCase> {};

// Both versions run every row, since the point and private key have to be checked before the
// protocols derive their different secrets.
TEST_P(PinProtocolBadAgreementTest, MakesNoSecret) {
  for (const int version : {1, 2}) {
    PinProtocol::KeyAgreement agreement;
    // Stale bytes go in first, so an early return that forgets to clear the secret would be seen.
    agreement.sharedSecret.Assign(kStale.data(), kStale.size());
    EXPECT_EQ(protocol(version).encapsulate(GetParam().x, GetParam().y, GetParam().privateKey, agreement), -1)
        << "protocol " << version;
    EXPECT_TRUE(agreement.sharedSecret.empty());
  }
}

// Takes a copy, which must not be empty. For kKeyY the last byte goes from 4f to 4e: still 32
// bytes and a valid coordinate, but a given x has just two y values on the curve, and this is
// neither.
Bytes withLastByteFlipped(Bytes bytes) {
  bytes.back() ^= 0x01;
  return bytes;
}

// Leaves 31 bytes of the 32, to show that a short coordinate is refused and not padded.
Bytes withoutFirstByte(Bytes bytes) {
  bytes.erase(bytes.begin());
  return bytes;
}

// Above the group order of P-256 (ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551):
// not a private key, though the multiplication would take it.
const Bytes kAboveTheOrder(32, 0xFF);

// The origin is off the curve because the constant term of P-256's equation is not zero. A private
// key of zero would give the point at infinity, which has no x coordinate to derive a secret from.
INSTANTIATE_TEST_SUITE_P(
    Points, PinProtocolBadAgreementTest,
    testing::Values(BadAgreementCase{"YOffTheCurve", hex(kKeyX), withLastByteFlipped(hex(kKeyY)),
                                     hex(kPlatformPrivateKey)},
                    BadAgreementCase{"Origin", Bytes(32, 0), Bytes(32, 0), hex(kPlatformPrivateKey)},
                    BadAgreementCase{"ShortX", withoutFirstByte(hex(kKeyX)), hex(kKeyY), hex(kPlatformPrivateKey)},
                    BadAgreementCase{"PrivateKeyZero", hex(kKeyX), hex(kKeyY), Bytes(32, 0)},
                    BadAgreementCase{"PrivateKeyAboveTheOrder", hex(kKeyX), hex(kKeyY), kAboveTheOrder}),
    [](const testing::TestParamInfo<BadAgreementCase>& info) { return std::string(info.param.name); });

TEST(PinProtocolVersionTest, OnlyOneAndTwoExist) {
  EXPECT_FALSE(PinProtocol::forVersion(0).has_value());
  EXPECT_FALSE(PinProtocol::forVersion(3).has_value());
  EXPECT_EQ(PinProtocol::forVersion(2)->version(), 2);
}

// ---- The random paths, checked by the key's side

class PinProtocolRandomTest : public testing::TestWithParam<int> {};

// Each agreement has a platform key pair of its own, and the key, multiplying the platform's
// point by its private key, arrives at the same secret.
TEST_P(PinProtocolRandomTest, FreshKeyPairsAgreeWithTheKeysSide) {
  const PinProtocol pinProtocol = protocol(GetParam());
  PinProtocol::KeyAgreement first;
  PinProtocol::KeyAgreement second;
  // Without a private key argument, encapsulate makes a fresh pair. Failure is fatal because the
  // comparisons below need two real agreements.
  ASSERT_EQ(pinProtocol.encapsulate(hex(kKeyX), hex(kKeyY), first), 0);
  ASSERT_EQ(pinProtocol.encapsulate(hex(kKeyX), hex(kKeyY), second), 0);
  EXPECT_NE(first.x, second.x);
  EXPECT_NE(bytesOf(first.sharedSecret), bytesOf(second.sharedSecret));
  for (const PinProtocol::KeyAgreement* agreement : {&first, &second}) {
    PinProtocol::KeyAgreement keySide;
    // The roles are swapped: the platform's public point goes in with the key's private key.
    // Multiplying either side's point by the other's private key gives the same point, so the
    // secrets must match. The result goes to its own object, leaving the agreement under test
    // untouched.
    ASSERT_EQ(pinProtocol.encapsulate(agreement->x, agreement->y, hex(kKeyPrivateKey), keySide), 0);
    EXPECT_EQ(bytesOf(keySide.sharedSecret), bytesOf(agreement->sharedSecret));
  }
}

// Protocol two sends a fresh IV with every ciphertext; protocol one's zero IV makes equal
// plaintexts equal ciphertexts. Either way the ciphertext decrypts to the plaintext.
TEST_P(PinProtocolRandomTest, EncryptionRoundTrips) {
  const PinProtocol pinProtocol = protocol(GetParam());
  const PinProtocol::KeyAgreement agreement = fixedAgreement(pinProtocol);
  const Bytes plaintext = hex(kPaddedPin);
  std::vector<std::uint8_t> first;
  std::vector<std::uint8_t> second;
  // This overload is given no IV and chooses it itself, unlike the one the known answers use.
  ASSERT_EQ(pinProtocol.encrypt(agreement.sharedSecret, plaintext, first), 0);
  ASSERT_EQ(pinProtocol.encrypt(agreement.sharedSecret, plaintext, second), 0);
  const std::size_t ivSize = GetParam() == 2 ? 16 : 0;
  EXPECT_EQ(first.size(), ivSize + plaintext.size());
  // One line states both expectations: protocol one must give equal ciphertexts and protocol two
  // different ones. A chance repeat of a random 16-byte IV is too unlikely to matter.
  EXPECT_EQ(first != second, GetParam() == 2);
  for (const auto* ciphertext : {&first, &second}) {
    CryptoPP::SecByteBlock decrypted;
    ASSERT_EQ(pinProtocol.decrypt(agreement.sharedSecret, *ciphertext, decrypted), 0);
    EXPECT_EQ(bytesOf(decrypted), plaintext);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, PinProtocolRandomTest, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("ProtocolOne") : std::string("ProtocolTwo");
                         });

}  // namespace

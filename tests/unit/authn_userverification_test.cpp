// AuthNUserVerification against the in-memory key: the request bytes of every sub-command, the
// pinAuth recomputed from a token the test handed out, and the answers each parser refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "authn_testkey.h"
#include "authnuserverification.h"
#include "casename.h"

namespace {

using namespace authntest;
using testing::HasSubstr;
using testsupport::PrintTo;

constexpr ctaphid::ChannelId kChannel = {0x5A, 0x5B, 0x5C, 0x5D};
// The exact-output tests give this to withoutLinePrefixes, so that their expected text holds just
// the messages.
const char kModule[] = "classes/authn/authnuserverification";

// Status 0 with the map {1: 1}. Modality 1 passes the check for fingerprint in
// CheckFingerprintSupport; the cases below show 2 and 0 refused.
const Bytes kModalityAnswer = answer(0, map({{integer(1), integer(1)}}));
// Command byte 0x40, then a map of one pair (a1): key 6 with the value true (f5).
const Bytes kGetModalityRequest = hex("40 a1 06 f5");

// Builds a listing answer: status 0 and {7: [{1: identifier, 2: name}, ...]}. The elements keep
// the order of the argument, so a test can look templates up by index.
Bytes templateList(const std::vector<std::pair<Bytes, std::string>>& templates) {
  std::vector<Bytes> items;
  for (const auto& [identifier, name] : templates) {
    items.push_back(map({{integer(1), bytes(identifier)}, {integer(2), text(name)}}));
  }
  return answer(0, map({{integer(7), array(items)}}));
}

// An AuthNUserVerification made the way the workers make it: from a PIN session that holds a
// token the test chose.
class UserVerificationTest : public testing::Test {
 protected:
  // The fake key is set up before CTAPCommand is constructed, so that whatever the constructor
  // exchanges with the device already meets a key that answers.
  UserVerificationTest() {
    key.actAsKey(kChannel);
    entry = std::make_unique<CTAPCommand>("/dev/fake-key");
  }

  // Plays both ends of the PIN handshake so that uv ends up with the fixture's token. An answer
  // has to be queued before the call that consumes it, and the second one can be made only after
  // GetKeyAgreement, because it is encrypted under a secret derived from the platform's public
  // key. The handshake talks to the key itself, so tests that follow look at the last request or
  // at a count taken beforehand.
  void authorise() {
    AuthNClientPin session(*entry);
    key.queueAnswer(keySide.keyAgreementAnswer());
    ASSERT_EQ(run([&] { return session.GetKeyAgreement(); }), 0);
    // An uncompressed curve point: one format byte, which is skipped, then the 32-byte X at
    // offsets 1 to 32 and the 32-byte Y at offsets 33 to 64.
    const std::uint8_t* point = session.platformPublicKey();
    const Bytes secret = keySide.sharedSecretWith(Bytes(point + 1, point + 33), Bytes(point + 33, point + 65));
    // The token travels encrypted under key 2 of the answer. Its 32 bytes are two whole AES
    // blocks, so CBC needs no padding.
    key.queueAnswer(answer(0, map({{integer(2), bytes(aesCbc(secret, token, true))}})));
    const Bytes pin = {'1', '2', '3', '4'};
    ASSERT_EQ(run([&] { return session.GetPINToken(pin.data(), 4); }), 0);
    // session is a local and is gone when this helper returns, while the tests go on using uv; its
    // constructor has to take over what it needs from the session.
    uv = std::make_unique<AuthNUserVerification>(session);
  }

  // The session here never ran a key agreement and holds no token. Queries that carry no pinAuth
  // still work on such an object; BeginEnroll fails before it sends anything.
  void withoutPin() { uv = std::make_unique<AuthNUserVerification>(AuthNClientPin(*entry)); }

  // Stores modality 1 in uv, the value authenticatedRequest expects both under key 1 of the
  // request and as the first byte under the MAC.
  void readModality() {
    key.queueAnswer(kModalityAnswer);
    ASSERT_EQ(run([&] { return uv->GetModality(); }), 0);
  }

  // Runs the operation while its output is captured and returns its result. The captured text
  // replaces what output held, so an Output used for several calls shows just the latest one.
  int run(const std::function<int()>& operation, Output* output = nullptr) {
    int result = 0;
    const Output captured = capture([&] { result = operation(); });
    if (output != nullptr) *output = captured;
    return result;
  }

  // The request the key must see for an authenticated sub-command with these encoded params.
  Bytes authenticatedRequest(std::uint8_t subCommand, const Bytes& encodedParams) const {
    // The MAC covers the modality, the sub-command as a raw byte and the encoded params; the
    // request carries the same params bytes under key 3. For sub-command 0x01 with params a0 the
    // MAC input is 01 01 a0, and the request is 40 a5 01 01 02 01 03 a0 04 01 05 50 followed by
    // the 16 bytes of pinAuth.
    const Bytes pinAuth = hmacFirst16(token, concat({{0x01, subCommand}, encodedParams}));
    return concat({{0x40, 0xA5, 0x01, 0x01, 0x02},
                   integer(subCommand),
                   {0x03},
                   encodedParams,
                   {0x04, 0x01, 0x05},
                   bytes(pinAuth)});
  }

  // For identifiers that must be accepted. Tests of a refusal call uv->SetTemplateId directly,
  // since this helper fails the test on any result but 0.
  void setTemplateId(const Bytes& identifier) {
    ASSERT_EQ(run([&] { return uv->SetTemplateId(identifier.data(), static_cast<std::int32_t>(identifier.size())); }),
              0);
  }

  // Members are destroyed in reverse order, so uv goes before entry and entry before the fake key:
  // none outlives what it was built on.
  fakehid::FakeHidBackend key;
  std::unique_ptr<CTAPCommand> entry;
  std::unique_ptr<AuthNUserVerification> uv;
  KeySideKeyPair keySide;
  const Bytes token = hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
};

// ---- Modality and sensor

TEST_F(UserVerificationTest, GetModalityAsksWithTrueAndListsTheModality) {
  withoutPin();
  key.queueAnswer(kModalityAnswer);
  Output output;
  ASSERT_EQ(run([&] { return uv->GetModality(); }, &output), 0);

  // Comparing the whole log, not just its last entry, also shows that building uv sent no request
  // of its own.
  EXPECT_EQ(key.requests(), std::vector<Bytes>{kGetModalityRequest});
  EXPECT_EQ(uv->modality(), 1);
  EXPECT_EQ(withoutLinePrefixes(output.out, kModule),
            "AuthNUserVerification::GetModality\nstatus: 0x00\nmodality: 1\n");
}

// Both answers are queued in every case, modality first, in the order CheckFingerprintSupport asks
// for them. A case that fails on the modality leaves the sensor answer unused.
struct SupportCase {
  const char* name;
  Bytes modalityAnswer;
  Bytes sensorAnswer;
  int result;
  const char* errorLine;
};

class FingerprintSupportTest : public UserVerificationTest, public testing::WithParamInterface<SupportCase> {};

TEST_P(FingerprintSupportTest, NeedsATouchFingerprintSensor) {
  withoutPin();
  key.queueAnswer(GetParam().modalityAnswer);
  key.queueAnswer(GetParam().sensorAnswer);
  Output output;
  EXPECT_EQ(run([&] { return uv->CheckFingerprintSupport(); }, &output), GetParam().result);
  EXPECT_THAT(output.err, HasSubstr(GetParam().errorLine));
}

// Kind 1 under key 2, which counts as touch, and a sample count of 5 under key 3.
const Bytes kTouchSensor = answer(0, map({{integer(2), integer(1)}, {integer(3), integer(5)}}));

// A bare status to the modality query is no parse error: the modality stays 0 and fails the
// fingerprint check instead. "a2 02" announces two pairs and ends after the first key, so the
// decoder refuses it. The empty answer lacks even the status byte and is caught by its length.
INSTANTIATE_TEST_SUITE_P(
    Answers, FingerprintSupportTest,
    testing::Values(
        SupportCase{"TouchSensor", kModalityAnswer, kTouchSensor, 0, ""},
        SupportCase{"SwipeSensor", kModalityAnswer,
                    answer(0, map({{integer(2), integer(2)}, {integer(3), integer(5)}})), -1,
                    "fingerPrintKind isn't touch, 2"},
        SupportCase{"OtherModality", answer(0, map({{integer(1), integer(2)}})), kTouchSensor, -1,
                    "modality isn't fingerprint, 2"},
        SupportCase{"ModalityBareStatus", answer(0), kTouchSensor, -1, "modality isn't fingerprint, 0"},
        SupportCase{"ModalityIsText", answer(0, map({{integer(1), text("1")}})), kTouchSensor, -1,
                    "parseCBORGetModality() returns -1"},
        SupportCase{"NoSampleCount", kModalityAnswer, answer(0, map({{integer(2), integer(1)}})), -1,
                    "parseCBORGetFingerprintSensorInfo() returns -1"},
        SupportCase{"SensorNotCbor", kModalityAnswer, answer(0, hex("a2 02")), -1, "cn_cbor_decode() returns NULL"},
        SupportCase{"SensorEmptyAnswer", kModalityAnswer, {}, -1, "bufferLength is too small,  bufferLength: 0"}),
    [](const testing::TestParamInfo<SupportCase>& info) { return std::string(info.param.name); });

// The parser stores values as it goes, so the kind is already 1 when the missing sample count
// makes the call return -1. The request names modality 1 although GetModality has not run on this
// object.
TEST_F(UserVerificationTest, SensorInfoStoresTheKindBeforeAMissingSampleCount) {
  withoutPin();
  key.queueAnswer(answer(0, map({{integer(2), integer(1)}})));
  Output output;
  EXPECT_EQ(run([&] { return uv->GetFingerprintSensorInfo(); }, &output), -1);
  EXPECT_EQ(key.requests(), std::vector<Bytes>{hex("40 a2 01 01 02 07")});
  EXPECT_EQ(uv->fingerPrintKind(), 1);
  EXPECT_THAT(output.out, HasSubstr("fingerPrintKind: 1\n"));
  EXPECT_THAT(output.err, HasSubstr("cn_cbor_mapget_int() returns NULL"));
}

// ---- Enrolment

TEST_F(UserVerificationTest, BeginEnrollAuthenticatesTheEmptyParamsMap) {
  // No timeout has been set on this object, so the params are the empty map a0, which is still
  // sent and still covered by the MAC.
  authorise();
  readModality();
  key.queueAnswer(
      answer(0, map({{integer(4), bytes(hex("0102"))}, {integer(5), integer(0)}, {integer(6), integer(4)}})));
  Output output;
  ASSERT_EQ(run([&] { return uv->BeginEnroll(); }, &output), 0) << output.err;

  EXPECT_EQ(key.requests().back(), authenticatedRequest(0x01, hex("a0")));
  EXPECT_EQ(uv->templateIdLength(), 2);
  EXPECT_EQ(Bytes(uv->templateId(), uv->templateId() + 2), hex("0102"));
  EXPECT_EQ(uv->remainingSamples(), 4);
  EXPECT_EQ(withoutLinePrefixes(output.out, kModule),
            "AuthNUserVerification::BeginEnroll\n"
            "status: 0x00\n"
            "templateId: 01 02 \n"
            "lastEnrollSampleStatus: 0\n"
            "remainingSamples: 4\n"
            "lastEnrollSampleStatus: 0x00\n");
}

TEST_F(UserVerificationTest, EnrolmentRequestsCarryTheTimeoutAndTheTemplateId) {
  authorise();
  ASSERT_EQ(uv->ResetEnrollState(), 0);
  ASSERT_EQ(uv->timeoutMilliseconds(), 20000);
  readModality();
  key.queueAnswer(answer(0, map({{integer(4), bytes(hex("0102"))}, {integer(6), integer(3)}})));
  ASSERT_EQ(run([&] { return uv->BeginEnroll(); }), 0);
  // ResetEnrollState has set the timeout, so the params become {3: 20000}. 20000 is 0x4E20 and
  // needs the two-byte form 19 4e20.
  EXPECT_EQ(key.requests().back(), authenticatedRequest(0x01, hex("a1 03 19 4e20")));

  key.queueAnswer(answer(0, map({{integer(5), integer(0)}, {integer(6), integer(2)}})));
  ASSERT_EQ(run([&] { return uv->CaptureSamples(); }), 0);
  // The identifier 0102 was not set by the test: BeginEnroll kept it from its answer, and
  // CaptureSamples sends it as key 1 ahead of the timeout.
  EXPECT_EQ(key.requests().back(), authenticatedRequest(0x02, hex("a2 01 42 0102 03 19 4e20")));
  EXPECT_EQ(uv->remainingSamples(), 2);
}

// The MAC is made before anything goes out, so the log still holds the modality query alone.
TEST_F(UserVerificationTest, WithoutAPinTokenNothingIsSent) {
  withoutPin();
  readModality();
  Output output;
  EXPECT_EQ(run([&] { return uv->BeginEnroll(); }, &output), -1);

  EXPECT_THAT(output.err, HasSubstr("MakePinAuth() returns -1"));
  EXPECT_EQ(key.requests(), std::vector<Bytes>{kGetModalityRequest});
}

// lastStatus and remaining are what uv reports after the call, whether it succeeded or not.
struct SampleCase {
  const char* name;
  Bytes answer;
  int result;
  std::int32_t lastStatus;
  std::int32_t remaining;
  const char* errorLine;
  bool complete = false;  // the fingerprint counts as enrolled
};

class CaptureSamplesTest : public UserVerificationTest, public testing::WithParamInterface<SampleCase> {};

TEST_P(CaptureSamplesTest, JudgesTheStatusThenParsesTheProgress) {
  authorise();
  readModality();
  // Without an identifier CaptureSamples would fail while building its request and would not get
  // to the queued answer.
  setTemplateId(hex("0102"));
  key.queueAnswer(GetParam().answer);
  Output output;
  EXPECT_EQ(run([&] { return uv->CaptureSamples(); }, &output), GetParam().result);
  EXPECT_EQ(uv->lastEnrollSampleStatus(), GetParam().lastStatus);
  EXPECT_EQ(uv->remainingSamples(), GetParam().remaining);
  EXPECT_EQ(uv->enrollmentComplete(), GetParam().complete);
  EXPECT_THAT(output.err, HasSubstr(GetParam().errorLine));
}

// Statuses 0x03, 0x04 and 0x05 mean a sample to repeat and return 0, while 0x0A fails before the
// body is read, so its 10 and 3 do not reach the counters. When the body has no key 5, the status
// byte itself becomes the last sample status, as with 0x04. Enrolment is complete only when a body
// states 0 remaining; BareStatus also shows 0 remaining but is not complete.
INSTANTIATE_TEST_SUITE_P(
    Answers, CaptureSamplesTest,
    testing::Values(
        SampleCase{"Taken", answer(0, map({{integer(5), integer(0)}, {integer(6), integer(2)}})), 0, 0, 2, ""},
        SampleCase{"RefusedSample", answer(0x05, map({{integer(5), integer(5)}, {integer(6), integer(3)}})), 0, 5, 3,
                   ""},
        SampleCase{"FailedSample", answer(0x0A, map({{integer(5), integer(10)}, {integer(6), integer(3)}})), -1, 0, 0,
                   ""},
        SampleCase{"LastSample", answer(0, map({{integer(5), integer(0)}, {integer(6), integer(0)}})), 0, 0, 0, "",
                   true},
        // A status without a body says nothing of the samples left, however the counter stands.
        SampleCase{"BareStatus", answer(0), 0, 0, 0, ""}, SampleCase{"BareRefusedStatus", answer(0x03), 0, 3, 0, ""},
        SampleCase{"RefusedStatusWithoutSampleStatus", answer(0x04, map({{integer(6), integer(2)}})), 0, 4, 2, ""},
        SampleCase{"OnlyRemaining", answer(0, map({{integer(6), integer(1)}})), 0, 0, 1, ""},
        SampleCase{"NotCbor", answer(0, hex("a1 05")), -1, 0, 0, "parseCBORCaptureSamples() returns -1"},
        SampleCase{"StatusIsText", answer(0, map({{integer(5), text("0")}})), -1, 0, 0,
                   "lastEnrollSampleStatus isn't an unsigned integer"}),
    [](const testing::TestParamInfo<SampleCase>& info) { return std::string(info.param.name); });

// The limit is 256 bytes. No identifier, one of 257 bytes and a null pointer are all refused
// before a request goes out, which the unchanged request count proves; 256 bytes pass, with the
// two-byte length head 59 0100.
TEST_F(UserVerificationTest, TemplateIdsMustFitTheBuffer) {
  authorise();
  readModality();
  const std::size_t requestsBefore = key.requests().size();

  Output output;
  EXPECT_EQ(run([&] { return uv->CaptureSamples(); }, &output), -1);
  EXPECT_THAT(output.err, HasSubstr("empty templateId"));
  EXPECT_THAT(output.err, HasSubstr("createCBORCaptureSamples() returns -1"));

  const Bytes tooLong(257, 0x77);
  EXPECT_EQ(run([&] { return uv->SetTemplateId(tooLong.data(), 257); }, &output), -1);
  EXPECT_THAT(output.err, HasSubstr("templateId size is bigger than 256"));
  EXPECT_EQ(uv->templateIdLength(), 0);
  EXPECT_EQ(run([&] { return uv->SetTemplateId(nullptr, 2); }), -1);
  EXPECT_EQ(key.requests().size(), requestsBefore);

  const Bytes longest(256, 0x77);
  setTemplateId(longest);
  key.queueAnswer(answer(0));
  ASSERT_EQ(run([&] { return uv->CaptureSamples(); }), 0);
  EXPECT_EQ(key.requests().back(), authenticatedRequest(0x02, concat({hex("a1 01 59 0100"), longest})));
}

// The two queued answers serve the two calls in turn. In the first, the refusal of SetTemplateId
// passes up through the parser, and since key 4 is read before key 6, the 4 remaining samples are
// not stored.
TEST_F(UserVerificationTest, BeginEnrollRefusesAnIdentifierThatDoesNotFit) {
  authorise();
  readModality();
  key.queueAnswer(answer(0, map({{integer(4), bytes(Bytes(257, 0x01))}, {integer(6), integer(4)}})));
  key.queueAnswer(answer(0, map({{integer(4), text("ab")}})));
  Output tooLong;
  Output asText;
  EXPECT_EQ(run([&] { return uv->BeginEnroll(); }, &tooLong), -1);
  EXPECT_EQ(run([&] { return uv->BeginEnroll(); }, &asText), -1);

  EXPECT_THAT(tooLong.err, HasSubstr("templateId size is bigger than 256"));
  EXPECT_THAT(tooLong.err, HasSubstr("SetTemplateId() returns -1"));
  EXPECT_THAT(tooLong.err, HasSubstr("parseCBORBeginEnroll() returns -1"));
  EXPECT_THAT(asText.err, HasSubstr("templateId isn't a byte string"));
  EXPECT_EQ(uv->templateIdLength(), 0);
  EXPECT_EQ(uv->remainingSamples(), 0);
}

// An answer that names no template begins nothing: a bare status, a body without 0x04, and on
// an object that enrolled before, an identifier left over from the earlier enrolment.
struct BeginCase {
  const char* name;
  Bytes answer;
};

class BeginEnrollWithoutTemplateTest : public UserVerificationTest, public testing::WithParamInterface<BeginCase> {};

TEST_P(BeginEnrollWithoutTemplateTest, Fails) {
  authorise();
  readModality();
  // Stands for the identifier of an earlier enrolment. BeginEnroll has to clear it, or a failed
  // start would leave CaptureSamples working on the old template.
  setTemplateId(hex("0a0b"));
  key.queueAnswer(GetParam().answer);
  Output output;
  EXPECT_EQ(run([&] { return uv->BeginEnroll(); }, &output), -1);
  EXPECT_THAT(output.err, HasSubstr("the answer names no templateId"));
  EXPECT_EQ(uv->templateIdLength(), 0);
  EXPECT_FALSE(uv->enrollmentComplete());
}

// The last body reports 0 samples remaining, which would mark a capture as complete; without a
// template it must not.
INSTANTIATE_TEST_SUITE_P(
    Answers, BeginEnrollWithoutTemplateTest,
    testing::Values(BeginCase{"BareStatus", answer(0x02)}, BeginCase{"BareGoodStatus", answer(0x00)},
                    BeginCase{"BodyWithoutTemplateId",
                              answer(0, map({{integer(5), integer(0)}, {integer(6), integer(0)}}))}),
    [](const testing::TestParamInfo<BeginCase>& info) { return std::string(info.param.name); });

// ---- Listing and retries

TEST_F(UserVerificationTest, EnumerateTemplateListsOnAFreshChannelEachTime) {
  withoutPin();
  key.queueAnswer(templateList({{hex("0001"), "Finger 1"}, {hex("07"), "Thumb"}}));
  const int initsBefore = key.initRequests();
  ASSERT_EQ(run([&] { return uv->EnumerateTemplate(); }), 0);

  EXPECT_EQ(key.initRequests(), initsBefore + 1);
  // Sub-command 0xF0 is above 23 and so is encoded as 18 f0. The map has two pairs and no pinAuth.
  EXPECT_EQ(key.requests().back(), hex("40 a2 01 01 02 18 f0"));
  ASSERT_EQ(uv->templates().size(), 2u);
  EXPECT_EQ(uv->templates()[0].templateIdLength, 2);
  // Reads one byte past the two-byte identifier: the rest of the fixed buffer must be zero.
  EXPECT_EQ(Bytes(uv->templates()[0].templateId.begin(), uv->templates()[0].templateId.begin() + 3), hex("0001 00"));
  EXPECT_EQ(uv->templates()[0].friendlyName, "Finger 1");
  EXPECT_EQ(uv->templates()[1].templateIdLength, 1);
  EXPECT_EQ(uv->templates()[1].friendlyName, "Thumb");

  // Status 0x2C means that nothing is enrolled. The call succeeds and drops the two templates
  // listed before.
  key.queueAnswer(answer(0x2C));
  Output output;
  ASSERT_EQ(run([&] { return uv->EnumerateTemplate(); }, &output), 0);
  EXPECT_TRUE(uv->templates().empty());
  EXPECT_THAT(output.err, HasSubstr(" : There are no enrollments existing on authenticator for passed templateId\n"));
}

// A standard key's listing carries a token: its MAC covers modality and sub-command alone, as
// the request has no params; templates may come without a name.
TEST_F(UserVerificationTest, AStandardKeyListsWithTheTokenAndTakesNamelessTemplates) {
  // Profile and facts go into entry before authorise() builds the session and uv from it.
  entry->setProfile(profileOfKind(KeyKind::kStandardFingerprint));
  KeyFacts facts;
  facts.pinProtocol = 1;
  entry->setFacts(facts);
  authorise();
  const Bytes longId(16, 0xA7);
  key.queueAnswer(answer(0, map({{integer(7), array({map({{integer(1), bytes(longId)}}),
                                                      map({{integer(1), bytes(hex("01"))}, {integer(2), text("Ring")}})})}})));
  Output output;
  ASSERT_EQ(run([&] { return uv->EnumerateTemplate(); }, &output), 0) << output.err;

  // Four pairs without key 3: modality 1, sub-command 4, PIN protocol 1 and the pinAuth over 01
  // 04. The 16-byte identifier and the missing name are accepted here, while the listing under
  // 0xF0 refuses both.
  EXPECT_EQ(key.requests().back(),
            concat({hex("09 a4 01 01 02 04 04 01 05"), bytes(hmacFirst16(token, {0x01, 0x04}))}));
  ASSERT_EQ(uv->templates().size(), 2u);
  EXPECT_EQ(uv->templates()[0].templateIdLength, 16);
  EXPECT_EQ(uv->templates()[0].friendlyName, "");
  EXPECT_EQ(uv->templates()[1].friendlyName, "Ring");
}

struct ListCase {
  const char* name;
  Bytes answer;
  std::size_t kept;  // records appended before the fault
  const char* errorLine;
};

class BadTemplateListTest : public UserVerificationTest, public testing::WithParamInterface<ListCase> {};

// The list is filled element by element, so the records before the faulty one stay in templates()
// although the call returns -1.
TEST_P(BadTemplateListTest, StopsAtTheFaultyElement) {
  withoutPin();
  key.queueAnswer(GetParam().answer);
  Output output;
  EXPECT_EQ(run([&] { return uv->EnumerateTemplate(); }, &output), -1);
  EXPECT_EQ(uv->templates().size(), GetParam().kept);
  EXPECT_THAT(output.err, HasSubstr(GetParam().errorLine));
  EXPECT_THAT(output.err, HasSubstr("parseCBORResponse() returns -1"));
}

TEST_F(UserVerificationTest, ARefusedListingIsNotAnEmptyList) {
  withoutPin();
  key.queueAnswer(answer(0x7F));
  Output output;
  EXPECT_EQ(run([&] { return uv->EnumerateTemplate(); }, &output), -1);
  EXPECT_THAT(output.err, HasSubstr("the key refused the listing, status 0x7F"));
}

// Puts a well-formed template ahead of the given element. The element is passed already encoded,
// so that it can also be something other than a map.
Bytes listWithSecond(const Bytes& secondElement) {
  return answer(
      0, map({{integer(7), array({map({{integer(1), bytes(hex("01"))}, {integer(2), text("a")}}), secondElement})}}));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BadTemplateListTest,
    testing::Values(
        ListCase{"IdentifierTooLong",
                 listWithSecond(map({{integer(1), bytes(hex("010203"))}, {integer(2), text("b")}})), 1,
                 "value->length is bigger than 2"},
        ListCase{"NoName", listWithSecond(map({{integer(1), bytes(hex("02"))}})), 1,
                 "cn_cbor_mapget_int() returns NULL"},
        ListCase{"NoIdentifier", listWithSecond(map({{integer(2), text("b")}})), 1,
                 "cn_cbor_mapget_int() returns NULL"},
        ListCase{"NameIsAnInteger", listWithSecond(map({{integer(1), bytes(hex("02"))}, {integer(2), integer(2)}})), 1,
                 "friendlyName isn't a string"},
        ListCase{"IdentifierIsText", listWithSecond(map({{integer(1), text("02")}, {integer(2), text("b")}})), 1,
                 "templateId isn't a byte string"},
        ListCase{"ElementNotAMap", listWithSecond(bytes(hex("02"))), 1, "templateInfo isn't a map"},
        ListCase{"NoList", answer(0, map({{integer(6), array({})}})), 0, "cn_cbor_mapget_int() returns NULL"},
        ListCase{"ListNotAnArray", answer(0, map({{integer(7), map({})}})), 0, "templateInfos isn't an array"},
        ListCase{"NotCbor", answer(0, hex("ff")), 0, "cn_cbor_decode() returns NULL"}),
    [](const testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

// result is either the retry counter or -1 for a failure.
struct RetriesCase {
  const char* name;
  Bytes answer;
  int result;
  const char* errorLine;
};

class FingerprintRetriesTest : public UserVerificationTest, public testing::WithParamInterface<RetriesCase> {};

// The counter is cut to eight bits: 300 is 0x12C, so the caller gets 0x2C, which is 44. A bare
// status 0 and status 0x2C both give 0, not an error.
TEST_P(FingerprintRetriesTest, ReturnsTheLowByteOfTheCounter) {
  withoutPin();
  key.queueAnswer(GetParam().answer);
  Output output;
  EXPECT_EQ(run([&] { return uv->GettingRetries(); }, &output), GetParam().result);
  EXPECT_EQ(key.requests().back(), hex("40 a2 01 01 02 18 f2"));
  EXPECT_THAT(output.err, HasSubstr(GetParam().errorLine));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FingerprintRetriesTest,
    testing::Values(
        RetriesCase{"Five", answer(0, map({{integer(0xF2), integer(5)}})), 5, ""},
        RetriesCase{"ThreeHundred", answer(0, map({{integer(0xF2), integer(300)}})), 44, ""},
        RetriesCase{"NoEnrollments", answer(0x2C), 0, "There are no enrollments existing"},
        RetriesCase{"BareStatus", answer(0), 0, ""},
        RetriesCase{"RefusedWithAnErrorStatus", answer(0x7F), -1, "the key refused the retry query, status 0x7F"},
        RetriesCase{"NoCounter", answer(0, map({{integer(3), integer(5)}})), -1, "parseCBORResponse() returns -1"},
        RetriesCase{"CounterIsText", answer(0, map({{integer(0xF2), text("5")}})), -1,
                    "retries isn't an unsigned integer"}),
    [](const testing::TestParamInfo<RetriesCase>& info) { return std::string(info.param.name); });

TEST_F(UserVerificationTest, TheRetryCounterIsNotCarriedIntoTheNextQuery) {
  withoutPin();
  key.queueAnswer(answer(0, map({{integer(0xF2), integer(4)}})));
  key.queueAnswer(answer(0));
  EXPECT_EQ(run([&] { return uv->GettingRetries(); }), 4);
  EXPECT_EQ(run([&] { return uv->GettingRetries(); }), 0);
}

// ---- Removal

TEST_F(UserVerificationTest, RemoveTemplateAuthenticatesTheIdentifierAndResetsTheState) {
  // The sequence of a removal: token, modality, identifier, then the call. The answer's body is an
  // empty map, and the dump shows it behind the status byte as 00 A0.
  authorise();
  readModality();
  setTemplateId(hex("0002"));
  key.queueAnswer(answer(0, hex("a0")));
  Output output;
  ASSERT_EQ(run([&] { return uv->RemoveTemplate(); }, &output), 0);

  EXPECT_EQ(key.requests().back(), authenticatedRequest(0x06, hex("a1 01 42 0002")));
  EXPECT_THAT(output.err, HasSubstr(" : invalid bufferLength\n"));
  EXPECT_THAT(output.out, HasSubstr("    [  Offset  ] : 0x00 0x01"));
  EXPECT_THAT(output.out, HasSubstr("\n    [0x00000000] : 0x00 0xA0 \n"));
  // Success puts the object back to its start: modality and identifier are cleared and the timeout
  // is 20000, though the request just sent carried none.
  EXPECT_EQ(uv->modality(), 0);
  EXPECT_EQ(uv->templateIdLength(), 0);
  EXPECT_EQ(uv->timeoutMilliseconds(), 20000);
}

TEST_F(UserVerificationTest, RemoveTemplateFailsOnAnyErrorStatusOrWithoutAnIdentifier) {
  authorise();
  readModality();
  Output output;
  EXPECT_EQ(run([&] { return uv->RemoveTemplate(); }, &output), -1);
  EXPECT_THAT(output.err, HasSubstr("empty templateId"));
  EXPECT_THAT(output.err, HasSubstr("createCBORRemoveTemplate() returns -1"));

  setTemplateId(hex("0002"));
  // The listing takes 0x2C as an empty result; a removal takes it as a failure and keeps the
  // identifier.
  key.queueAnswer(answer(0x2C));
  EXPECT_EQ(run([&] { return uv->RemoveTemplate(); }), -1);
  EXPECT_EQ(uv->templateIdLength(), 2) << "a refused removal resets nothing";
}

}  // namespace

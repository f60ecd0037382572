// AuthNReset against the in-memory key: the status is shown and not judged, the body dumped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "authn_testkey.h"
#include "authnreset.h"
#include "casename.h"

namespace {

using namespace authntest;
using testing::HasSubstr;
using testsupport::PrintTo;

// Drives AuthNReset::ResetAuthenticator with a scripted key and checks its return value, the
// stored status, the printed listing and the error log. The parameterized suite covers answers
// that arrive, whatever their status byte; the two separate tests cover a missing answer and an
// empty one. In each, the fake is put into key mode and any answer is queued before the reset is
// sent.
constexpr ctaphid::ChannelId kChannel = {0x71, 0x72, 0x73, 0x74};

struct ResetCase {
  const char* name;
  Bytes answer;
  // Tells whether the exchange completed, not whether the key agreed: status 0x30 still goes with
  // result 0.
  int result;
  const char* listing;  // standard output
  int status;           // what the caller is told the key answered
};

class ResetTest : public testing::TestWithParam<ResetCase> {};

TEST_P(ResetTest, ShowsTheStatusAndTheBody) {
  fakehid::FakeHidBackend key;
  key.actAsKey(kChannel);
  const CTAPCommand entry("/dev/fake-key");
  key.queueAnswer(GetParam().answer);
  AuthNReset reset(entry);
  int result = 99;
  const Output output = capture([&] { result = reset.ResetAuthenticator(); });

  EXPECT_EQ(result, GetParam().result);
  // The request is the command byte 0x07 alone, with no CBOR parameters after it.
  EXPECT_EQ(key.requests(), std::vector<Bytes>{hex("07")});
  EXPECT_EQ(key.initRequests(), 1) << "the entry's channel is used";
  EXPECT_EQ(output.out, GetParam().listing);
  EXPECT_EQ(reset.lastStatus(), GetParam().status);
}

// Byte i holds i modulo 256, so a dropped or reordered byte shows up in the dump.
Bytes countingBody(std::size_t length) {
  Bytes body(length);
  for (std::size_t index = 0; index < length; ++index) body[index] = static_cast<std::uint8_t>(index);
  return body;
}

// A body of 17 bytes is one more than a dump row holds: 00 to 0F fill the first row and 10 starts
// a second. Each row keeps a space before its line break.
INSTANTIATE_TEST_SUITE_P(Answers, ResetTest,
                         testing::Values(ResetCase{"Success", answer(0x00), 0, "status: 0x00\n", 0},
                                         ResetCase{"RefusedStillCompletes", answer(0x30), 0, "status: 0x30\n", 0x30},
                                         ResetCase{"BodyInThePlainDump", answer(0x00, countingBody(17)), 0,
                                                   "status: 0x00\n"
                                                   "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n"
                                                   "10 \n",
                                                   0}),
                         [](const testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

TEST(ResetFailureTest, AKeyThatNeverAnswersLeavesTheTrail) {
  fakehid::FakeHidBackend key;
  key.actAsKey(kChannel);
  const CTAPCommand entry("/dev/fake-key");
  AuthNReset reset(entry);
  // Starts at the success value, so the -1 below has to come from the call.
  int result = 0;
  const Output output = capture([&] { result = reset.ResetAuthenticator(); });

  EXPECT_EQ(result, -1);
  EXPECT_EQ(reset.lastStatus(), -1);
  const std::size_t responseLine = output.err.find("response() returns -1");
  ASSERT_NE(responseLine, std::string::npos) << output.err;
  // Searching from responseLine onward checks order too: the reset's own line must come after the
  // response() failure that caused it.
  EXPECT_NE(output.err.find("classes/authn/authnreset#", responseLine), std::string::npos);
  EXPECT_THAT(output.err, HasSubstr(" : CommandCBOR() returns -1\n"));
}

TEST(ResetFailureTest, AnEmptyAnswerIsRefused) {
  fakehid::FakeHidBackend key;
  key.actAsKey(kChannel);
  const CTAPCommand entry("/dev/fake-key");
  // Queues an answer of zero bytes, without even a status byte, unlike the test above, where
  // nothing is queued.
  key.queueAnswer({});
  AuthNReset reset(entry);
  const Output output = capture([&] { reset.ResetAuthenticator(); });
  EXPECT_THAT(output.err, HasSubstr("classes/authn/authnreset#"));
  EXPECT_THAT(output.err, HasSubstr(" : bufferLength is too small,  bufferLength: 0\n"));
}

}  // namespace

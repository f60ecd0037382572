// The command layer over the in-memory device: channel allocation, one exchange, the stored
// response, cancel, and what copies keep.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "casename.h"
#include "ctapcommand.h"
#include "fakehid.h"

namespace {

using fakehid::Bytes;
using fakehid::FakeHidBackend;
using fakehid::Report;
using testing::HasSubstr;
using testsupport::PrintTo;

// The four bytes differ from each other, so a channel id copied in the wrong order or only in part
// fails the comparisons below.
constexpr ctaphid::ChannelId kChannel = {0x0A, 0x0B, 0x0C, 0x0D};

// Runs the action with stderr redirected and returns what it wrote. GoogleTest allows one stderr
// capture at a time, so the action must not start another. The callers use EXPECT inside their
// lambdas because a failed ASSERT would leave only the lambda and let the test go on.
std::string capturedErrorsOf(const std::function<void()>& action) {
  testing::internal::CaptureStderr();
  action();
  return testing::internal::GetCapturedStderr();
}

TEST(CommandInitTest, AllocatesAChannelAndClosesTheDevice) {
  FakeHidBackend device;
  device.actAsKey(kChannel, 0x05);
  CTAPCommand command("/dev/fake-key");

  ASSERT_TRUE(command.hasChannel());
  EXPECT_EQ(command.channel(), kChannel);
  EXPECT_EQ(command.capabilities(), 0x05);
  EXPECT_EQ(command.majorVersion(), 1);
  EXPECT_EQ(command.minorVersion(), 2);
  EXPECT_EQ(command.buildVersion(), 3);
  // The constructor opens the device just for the INIT exchange; the channel lives on in the
  // object without an open handle.
  EXPECT_EQ(device.openHandles(), 0);

  const Report request = device.written().at(0);
  // The header is the broadcast channel (4 bytes), the INIT command 0x86 and the length 8, high
  // byte first. The 8 nonce bytes fill indexes 7 to 14, which is why the zero padding is checked
  // from 15.
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 7), fakehid::hex("ffffffff 86 0008"));
  EXPECT_TRUE(std::all_of(request.begin() + 15, request.end(), [](std::uint8_t byte) { return byte == 0; }));
}

// One way to spoil an otherwise valid INIT answer. keepsNewChannel tells whether the channel id
// from the answer stays in the object although the INIT failed.
struct InitAnswerCase {
  const char* name;
  std::function<void(Report&)> tweak;
  const char* logLine;
  bool keepsNewChannel;
};

class InitAnswerTest : public testing::TestWithParam<InitAnswerCase> {};

TEST_P(InitAnswerTest, RefusesAWrongAnswer) {
  FakeHidBackend device;
  device.actAsKey(kChannel);
  device.tweakInitAnswer(GetParam().tweak);
  // The object has to be constructed inside the capture and examined after it, hence the pointer.
  // A constructor returns no result, so the failure shows only in the log and in the state left
  // behind.
  std::unique_ptr<CTAPCommand> command;
  const std::string log = capturedErrorsOf([&] { command = std::make_unique<CTAPCommand>("/dev/fake-key"); });

  EXPECT_THAT(log, HasSubstr(GetParam().logLine));
  EXPECT_THAT(log, HasSubstr("CommandINIT() returns -1\n"));
  EXPECT_EQ(command->channel(), GetParam().keepsNewChannel ? kChannel : ctaphid::kNoChannel);
  EXPECT_EQ(command->capabilities(), 0);
  EXPECT_EQ(device.openHandles(), 0);
}

// Index 7 is the first nonce byte. Index 19 is the protocol version: 7 header bytes, 8 of nonce
// and 4 of channel id come before it. The version is refused only after the channel was stored, so
// that case alone keeps kChannel, still with capabilities 0.
INSTANTIATE_TEST_SUITE_P(Answers, InitAnswerTest,
                         testing::Values(InitAnswerCase{"LengthSixteen",
                                                        [](Report& answer) {
                                                          // The two length bytes now read 0x0110, which is
                                                          // 272, yet the log names 16: only the low byte at
                                                          // index 6 is compared with 17.
                                                          answer[5] = 0x01;
                                                          answer[6] = 0x10;
                                                        },
                                                        " : bcntl isn't 17, 16\n", false},
                                         // Not ours: skipped, and no other answer comes.
                                         InitAnswerCase{"OtherNonce", [](Report& answer) { answer[7] ^= 0xFF; },
                                                        " : hidRecv() returns -1\n", false},
                                         InitAnswerCase{"ProtocolVersionOne", [](Report& answer) { answer[19] = 1; },
                                                        " : CTAPHID protocol version identifier isn't 2, 1\n", true}),
                         [](const testing::TestParamInfo<InitAnswerCase>& info) { return info.param.name; });

TEST(CommandInitTest, HighByteOfTheLengthIsNotExamined) {
  FakeHidBackend device;
  device.actAsKey(kChannel);
  // The length becomes 0x0111, or 273. Its low byte is still 17, so the answer is accepted.
  device.tweakInitAnswer([](Report& answer) { answer[5] = 0x01; });
  CTAPCommand command("/dev/fake-key");
  EXPECT_EQ(command.channel(), kChannel);
}

// Other clients' traffic and their INIT answers (another nonce) arrive on every handle; the
// answer is the first INIT on the broadcast channel that carries this nonce.
TEST(CommandInitTest, SkipsReportsAndInitAnswersOfOtherClients) {
  FakeHidBackend device;
  device.actAsKey(kChannel);
  const ctaphid::ChannelId otherChannel = {0x77, 0x66, 0x55, 0x44};
  // These are 17 bytes like a real answer: 8 of nonce, 4 of channel id, protocol version 2, three
  // version bytes and the capabilities.
  Bytes otherInitAnswer = fakehid::hex("0102030405060708 77665544 02 010203 05");
  // The middle report has the right channel, command and length, so only the nonce comparison can
  // reject it. Taking it would give the command otherChannel instead of kChannel.
  device.pushInputs({fakehid::initPacket(otherChannel, ctaphid::kCommandKeepAlive, 1, {0x01}),
                     fakehid::initPacket(ctaphid::kNoChannel, ctaphid::kCommandInit, 17, otherInitAnswer),
                     fakehid::initPacket(otherChannel, ctaphid::kCommandCbor, 1, {0x00})});
  std::unique_ptr<CTAPCommand> command;
  const std::string log = capturedErrorsOf([&] { command = std::make_unique<CTAPCommand>("/dev/fake-key"); });
  // Skipping foreign reports is normal operation and logs nothing.
  EXPECT_EQ(log, "");
  EXPECT_EQ(command->channel(), kChannel);
}

// Two channels allocated at once (within one second) must not share a nonce, or each could take
// the other's answer.
TEST(CommandInitTest, EachInitCarriesItsOwnNonce) {
  FakeHidBackend device;
  device.actAsKey(kChannel);
  CTAPCommand first("/dev/fake-key");
  CTAPCommand second("/dev/fake-key");
  const std::vector<Report> sent = device.written();
  // The size must be asserted before both elements are indexed. Each constructor sends exactly one
  // report, with its nonce at indexes 7 to 14.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(Bytes(sent[0].begin() + 7, sent[0].begin() + 15), Bytes(sent[1].begin() + 7, sent[1].begin() + 15));
}

// A fake device that answers as a key from the start, so members can allocate a channel.
struct FakeKey : FakeHidBackend {
  FakeKey() { actAsKey(kChannel); }
};

class CommandCborTest : public testing::Test {
 protected:
  // Must stay declared before command: members are constructed in this order, and command already
  // sends its INIT while it is being constructed.
  FakeKey device;
  CTAPCommand command{"/dev/fake-key"};
  // One byte more than the largest message of 7550 bytes, so any response fits.
  std::uint8_t responseCopy[7551] = {};
};

TEST_F(CommandCborTest, SendsTheCommandByteAloneWithoutPayload) {
  device.queueAnswer(fakehid::hex("00 a1 0101"));
  ASSERT_EQ(command.CommandCBOR(0x04, nullptr, 0, 5000), 0);
  // The INIT sent by the fixture is not in requests(), which holds just the CBOR message: the
  // command byte followed by no payload.
  EXPECT_EQ(device.requests(), std::vector<Bytes>{Bytes{0x04}});
  EXPECT_EQ(device.written().back()[6], 1) << "a 1-byte message";
  ASSERT_EQ(command.responseLength, 4);
  ASSERT_EQ(command.GetResponseBuffer(responseCopy, 4), 0);
  EXPECT_EQ(Bytes(responseCopy, responseCopy + 4), fakehid::hex("00 a1 0101"));
  EXPECT_EQ(device.openHandles(), 0);
}

TEST_F(CommandCborTest, SkipsKeepAlivesWhileTheKeyWaits) {
  const Report keepAlive = fakehid::initPacket(kChannel, ctaphid::kCommandKeepAlive, 1, {0x02});
  device.queueAnswer(fakehid::hex("00"), std::vector<Report>(20, keepAlive));
  // The timeout is the largest 32-bit value, and the call must still wait for the answer and not
  // treat the limit as already passed.
  ASSERT_EQ(command.CommandCBOR(0x07, nullptr, 0, 0xFFFFFFFF), 0);
  EXPECT_EQ(command.responseLength, 1);
}

// ERR_CHANNEL_BUSY: another client holds the key for a moment; the request goes again.
TEST_F(CommandCborTest, SendsAgainWhileTheKeyIsBusyWithAnotherClient) {
  const Report busy = fakehid::initPacket(kChannel, ctaphid::kCommandError, 1, {0x06});
  // Each request uses up one queued entry: two busy answers and then the real one make the three
  // requests counted below. The retries leave the log empty.
  device.queueReports({busy});
  device.queueReports({busy});
  device.queueAnswer(fakehid::hex("00 a1 0101"));
  std::string log = capturedErrorsOf([&] { EXPECT_EQ(command.CommandCBOR(0x04, nullptr, 0, 5000), 0); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(device.requests().size(), 3u);
  EXPECT_EQ(command.responseLength, 4);
}

TEST_F(CommandCborTest, GivesUpWhenTheKeyStaysBusy) {
  const Report busy = fakehid::initPacket(kChannel, ctaphid::kCommandError, 1, {0x06});
  // The queue holds more busy answers than two seconds of retrying can use up. Fewer than 100
  // requests in at least 2 s therefore proves a pause of some 20 ms or more between tries. The 2 s
  // limit holds although the call allows 5000 ms.
  for (int answer = 0; answer < 100; ++answer) device.queueReports({busy});
  const auto start = std::chrono::steady_clock::now();
  const std::string log = capturedErrorsOf([&] { EXPECT_EQ(command.CommandCBOR(0x04, nullptr, 0, 5000), -1); });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // It sends again for 2 s and then gives up: the last try ends a pause and an exchange after
  // that, which even a loaded machine running the sanitizers does well within a second.
  EXPECT_GE(elapsed, std::chrono::seconds(2));
  EXPECT_LT(elapsed, std::chrono::seconds(3)) << "the busy key is not tried for longer";
  EXPECT_THAT(log, HasSubstr(" : CTAPHID_ERROR, error code: 0x06\n"));
  EXPECT_THAT(log, HasSubstr(" : response() returns -1\n"));
  EXPECT_GT(device.requests().size(), 10u);
  EXPECT_LT(device.requests().size(), 100u);
  EXPECT_EQ(command.responseLength, 0);
}

// Any other error on the channel is the answer: nothing is sent again.
TEST_F(CommandCborTest, OtherErrorsFailAtOnce) {
  device.queueReports({fakehid::initPacket(kChannel, ctaphid::kCommandError, 1, {0x7F})});
  const std::string log = capturedErrorsOf([&] { EXPECT_EQ(command.CommandCBOR(0x04, nullptr, 0, 5000), -1); });
  EXPECT_THAT(log, HasSubstr(" : CTAPHID_ERROR, error code: 0x7F\n"));
  EXPECT_EQ(device.requests().size(), 1u);
}

TEST_F(CommandCborTest, PayloadLimitIsOneByteBelowTheMessageLimit) {
  // The command byte goes in front of the payload, so 7549 + 1 gives exactly the 7550 bytes a
  // message may have.
  const Bytes largest(7549, 0xA5);
  device.queueAnswer(fakehid::hex("00"));
  ASSERT_EQ(command.CommandCBOR(0x40, largest.data(), largest.size(), 5000), 0);
  ASSERT_EQ(device.requests().size(), 1u);
  EXPECT_EQ(device.requests()[0].size(), 7550u);
  EXPECT_EQ(device.requests()[0][0], 0x40);

  const Bytes tooLarge(7550, 0xA5);
  // The INIT and the first request are already recorded, so the refusal is checked by an unchanged
  // count and not by an empty list.
  const std::size_t reportsBefore = device.written().size();
  const std::string log =
      capturedErrorsOf([&] { EXPECT_EQ(command.CommandCBOR(0x40, tooLarge.data(), tooLarge.size(), 5000), -1); });
  EXPECT_THAT(log, HasSubstr(" : bcnt is bigger than 7550\n"));
  EXPECT_THAT(log, HasSubstr(" : request() returns -1\n"));
  EXPECT_EQ(device.written().size(), reportsBefore);
  EXPECT_EQ(device.openHandles(), 0);
}

TEST_F(CommandCborTest, FailedExchangeLeavesNoResponse) {
  device.queueAnswer(fakehid::hex("00 a0"));
  // The first exchange succeeds so that a response is stored; the failed one after it has to drop
  // that response, or a caller could read the old answer as the new one.
  ASSERT_EQ(command.CommandCBOR(0x04, nullptr, 0, 5000), 0);
  // No answer queued: the read times out.
  const std::string log = capturedErrorsOf([&] { EXPECT_EQ(command.CommandCBOR(0x04, nullptr, 0, 5000), -1); });
  EXPECT_THAT(log, HasSubstr(" : response() returns -1\n"));
  EXPECT_EQ(command.responseLength, 0);
  const std::string copyLog =
      capturedErrorsOf([&] { EXPECT_EQ(command.GetResponseBuffer(responseCopy, sizeof responseCopy), -1); });
  EXPECT_THAT(copyLog, HasSubstr(" : responseBuffer is NULL\n"));
}

TEST_F(CommandCborTest, ResponseCopyNeedsRoomForTheWholeResponse) {
  device.queueAnswer(fakehid::hex("00 a1 01 02"));
  ASSERT_EQ(command.CommandCBOR(0x04, nullptr, 0, 5000), 0);
  EXPECT_EQ(command.GetResponseBuffer(responseCopy, 4), 0);
  // A buffer that is one byte short is refused outright; the caller never gets a truncated copy
  // reported as success.
  const std::string log = capturedErrorsOf([&] { EXPECT_EQ(command.GetResponseBuffer(responseCopy, 3), -1); });
  EXPECT_THAT(log, HasSubstr(" : responseLength is bigger than 3\n"));
}

TEST(CommandCborWithoutChannelTest, NeedsTheCborCapabilityBeforeTouchingTheDevice) {
  FakeHidBackend device;
  // A default-constructed command has made no INIT, so its capabilities are 0 and the call ends
  // before any open.
  CTAPCommand command;
  const std::string log = capturedErrorsOf([&] { EXPECT_EQ(command.CommandCBOR(0x04, nullptr, 0, 5000), -1); });
  EXPECT_THAT(log, HasSubstr("classes/authn/ctapcommand#"));
  EXPECT_THAT(log, HasSubstr(" : CAPABILITY_CBOR is 0\n"));
  EXPECT_EQ(device.opens(), 0);
}

TEST(CommandCopyTest, CopyKeepsTheChannelAndTheResponse) {
  FakeHidBackend device;
  device.actAsKey(kChannel);
  CTAPCommand entry("/dev/fake-key");
  device.queueAnswer(fakehid::hex("00 a0"));
  ASSERT_EQ(entry.CommandCBOR(0x04, nullptr, 0, 5000), 0);

  CTAPCommand copy(entry);
  EXPECT_EQ(copy.channel(), kChannel);
  EXPECT_EQ(copy.responseLength, 2);
  std::uint8_t copied[2] = {};
  ASSERT_EQ(copy.GetResponseBuffer(copied, 2), 0);
  EXPECT_EQ(Bytes(copied, copied + 2), fakehid::hex("00 a0"));

  // The copy now gets a response of its own, one byte long. The entry must still report 2 bytes,
  // which would fail if both objects shared the stored response.
  device.queueAnswer(fakehid::hex("2c"));
  ASSERT_EQ(copy.CommandCBOR(0x40, nullptr, 0, 5000), 0);
  EXPECT_EQ(device.initRequests(), 1) << "a copy uses the entry's channel without a new INIT";
  EXPECT_EQ(entry.responseLength, 2) << "the entry keeps its own response";

  CTAPCommand assigned;
  // Assignment takes over the state of the copy at this moment: the channel and the later 1-byte
  // response, not the 2 bytes it was first copied with.
  assigned = copy;
  EXPECT_EQ(assigned.channel(), kChannel);
  EXPECT_EQ(assigned.responseLength, 1);
}

TEST(CommandCancelTest, SendsOneCancelPacketOnTheChannel) {
  FakeHidBackend device;
  device.actAsKey(kChannel);
  CTAPCommand command("/dev/fake-key");
  // No answer is queued, and the call still succeeds: a cancel is a single packet of length 0 with
  // no reply to wait for.
  ASSERT_EQ(command.CommandCANCEL(), 0);
  const Report cancel = device.written().back();
  EXPECT_EQ(cancel, fakehid::initPacket(kChannel, ctaphid::kCommandCancel, 0));
  EXPECT_EQ(device.openHandles(), 0);

  // The earlier cancel worked, so the failure now shows that the device is opened anew for every
  // call.
  device.setRefuseOpen(true);
  const std::string log = capturedErrorsOf([&] { EXPECT_EQ(command.CommandCANCEL(), -1); });
  EXPECT_THAT(log, HasSubstr(" : open() returns -1\n"));
}

}  // namespace

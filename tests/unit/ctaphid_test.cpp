// CTAPHID framing over the in-memory device: how messages are cut into packets, and how
// answers are put together again or refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <numeric>
#include <thread>

#include "casename.h"
#include "ctaphid.h"
#include "fakehid.h"

namespace {

using fakehid::Bytes;
using fakehid::FakeHidBackend;
using fakehid::Report;
using testing::HasSubstr;
using testing::Not;
using testsupport::PrintTo;

constexpr ctaphid::ChannelId kChannel = {0x11, 0x22, 0x33, 0x44};
constexpr ctaphid::ChannelId kOtherChannel = {0x55, 0x66, 0x77, 0x88};
constexpr std::uint32_t kTimeoutMs = 5000;

// Makes a pattern in which lost, repeated or shifted bytes show. The values start 3, 10, 17 and
// wrap at 256, so index 36 gives 255 and index 37 gives 6. As 7 is odd, a value comes back only
// after 256 bytes, which is no multiple of the packet sizes 57 and 59.
Bytes countingBytes(std::size_t length) {
  Bytes bytes(length);
  for (std::size_t index = 0; index < length; ++index) bytes[index] = static_cast<std::uint8_t>(index * 7 + 3);
  return bytes;
}

class CtaphidTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may rely on an open
  // transport.
  void SetUp() override { ASSERT_EQ(transport.open(), 0); }

  // Receives on kChannel and keeps what came back.
  int receive() {
    // Both streams are captured because an empty answer is reported on stdout and errors on
    // stderr. No assertion belongs between here and the end of the captures, since its message
    // would land in the captured text.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int result = transport.response(kChannel, &payload, &length, kTimeoutMs);
    errors = testing::internal::GetCapturedStderr();
    output = testing::internal::GetCapturedStdout();
    return result;
  }

  // Gives an empty vector when there is no buffer, so tests can compare without checking the
  // pointer first.
  Bytes received() const { return payload ? Bytes(payload.get(), payload.get() + length) : Bytes{}; }

  FakeHidBackend device;
  // Declared after device, so it is destroyed first, while the fake device still exists.
  CTAPHID transport{"/dev/fake-key"};
  std::unique_ptr<std::uint8_t[]> payload;
  // Starts at a value no answer can have, so a length of 0 after a failure proves that response()
  // has set it.
  std::uint16_t length = 0xFFFF;
  std::string errors;
  std::string output;
};

// The first packet carries up to 57 bytes and each further one up to 59. A message of 117 bytes is
// 57 + 59 + 1: three packets, the last with sequence 1, because sequence numbers start at 0 in the
// second packet.
struct FramingCase {
  std::size_t length;
  std::size_t packets;
  int lastSequence;  // -1: no continuation packet
};

// GoogleTest finds this overload through the namespace of the type and prints a readable length in
// place of the raw bytes of the struct.
void PrintTo(const FramingCase& framing, std::ostream* out) {
  *out << framing.length << (framing.length == 1 ? " byte" : " bytes");
}

class RequestFramingTest : public CtaphidTest, public testing::WithParamInterface<FramingCase> {};

TEST_P(RequestFramingTest, SplitsIntoInitialisationAndContinuationPackets) {
  const FramingCase framing = GetParam();
  const Bytes message = countingBytes(framing.length);
  ASSERT_EQ(transport.request(kChannel, message.data(), message.size(), kTimeoutMs), static_cast<int>(framing.length));

  const std::vector<Report> packets = device.written();
  ASSERT_EQ(packets.size(), framing.packets);
  EXPECT_EQ(packets[0],
            fakehid::initPacket(kChannel, ctaphid::kCommandCbor, static_cast<std::uint16_t>(framing.length), message));
  // The payload follows 7 header bytes: channel, command and a 2-byte length. The minimum keeps
  // the padding of a short message out of the reassembled bytes.
  Bytes reassembled(packets[0].begin() + 7, packets[0].begin() + 7 + std::min<std::size_t>(framing.length, 57));
  for (std::size_t index = 1; index < packets.size(); ++index) {
    EXPECT_EQ(packets[index][4], index - 1) << "sequence of packet " << index;
    // A continuation has 5 header bytes, the last of them the sequence number. With 117 bytes the
    // third packet has 1 byte left to carry, so its padding must start at index 6.
    const std::size_t chunk = std::min<std::size_t>(framing.length - reassembled.size(), 59);
    reassembled.insert(reassembled.end(), packets[index].begin() + 5, packets[index].begin() + 5 + chunk);
    EXPECT_TRUE(std::all_of(packets[index].begin() + 5 + chunk, packets[index].end(),
                            [](std::uint8_t byte) { return byte == 0; }))
        << "padding of packet " << index;
  }
  EXPECT_EQ(reassembled, message);
  EXPECT_EQ(packets.size() > 1 ? packets.back()[4] : -1, framing.lastSequence);
}

// The lengths lie on both sides of each packet boundary: 57 and 58, 116 and 117. The largest
// message, 7550, is 57 + 127 * 59, so it fills its last packet completely and ends with sequence
// 126.
INSTANTIATE_TEST_SUITE_P(Lengths, RequestFramingTest,
                         testing::Values(FramingCase{0, 1, -1}, FramingCase{1, 1, -1}, FramingCase{57, 1, -1},
                                         FramingCase{58, 2, 0}, FramingCase{116, 2, 0}, FramingCase{117, 3, 1},
                                         FramingCase{7550, 128, 126}));

TEST_F(CtaphidTest, RefusesOversizedOrMissingMessagesBeforeSendingAnything) {
  const Bytes tooLong = countingBytes(7551);
  testing::internal::CaptureStderr();
  EXPECT_EQ(transport.request(kChannel, tooLong.data(), tooLong.size(), kTimeoutMs), -1);
  // A null message is refused only when it claims to have bytes. With length 0 it is valid, as the
  // last call shows, and goes out as one packet with an empty payload.
  EXPECT_EQ(transport.request(kChannel, nullptr, 3, kTimeoutMs), -1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("classes/authn/ctaphid#"));
  EXPECT_THAT(log, HasSubstr(" : bcnt is bigger than 7550\n"));
  EXPECT_THAT(log, HasSubstr(" : message is NULL\n"));
  EXPECT_TRUE(device.written().empty());
  EXPECT_EQ(transport.request(kChannel, nullptr, 0, kTimeoutMs), 0);
  EXPECT_EQ(device.written().size(), 1u);
}

TEST_F(CtaphidTest, FailedWriteEndsTheMessage) {
  // 100 bytes need two packets. Only the first write fails, so the empty list of written reports
  // shows that the second packet was not sent after the failure.
  const Bytes message = countingBytes(100);
  device.failNextWrite(EIO);
  testing::internal::CaptureStderr();
  EXPECT_EQ(transport.request(kChannel, message.data(), message.size(), kTimeoutMs), -1);
  const std::string log = testing::internal::GetCapturedStderr();
  // EIO is 5 on Linux, and the log prints it as eight hexadecimal digits. Each layer adds its own
  // line on the way up.
  EXPECT_THAT(log, HasSubstr("WriteFile() return -1, error: 0x00000005"));
  EXPECT_THAT(log, HasSubstr("ret is not TRUE"));
  EXPECT_THAT(log, HasSubstr("send() returns -1"));
  EXPECT_TRUE(device.written().empty());
}

TEST_F(CtaphidTest, ReassemblesTheLargestMessage) {
  const Bytes message = countingBytes(7550);
  device.pushInputs(fakehid::frameMessage(kChannel, ctaphid::kCommandCbor, message));
  ASSERT_EQ(receive(), 7550);
  EXPECT_EQ(length, 7550);
  EXPECT_EQ(received(), message);
  // Reading one past the payload is allowed because the buffer is allocated one byte larger than
  // the length.
  EXPECT_EQ(payload[7550], 0) << "one spare zero byte after the payload";
}

TEST_F(CtaphidTest, SkipsKeepAlivesBeforeTheAnswer) {
  for (int index = 0; index < 50; ++index) {
    device.pushInput(fakehid::initPacket(kChannel, ctaphid::kCommandKeepAlive, 1, {0x02}));
  }
  device.pushInputs(fakehid::frameMessage(kChannel, ctaphid::kCommandCbor, {0x00, 0xA0}));
  ASSERT_EQ(receive(), 2);
  EXPECT_EQ(received(), (Bytes{0x00, 0xA0}));
}

TEST_F(CtaphidTest, EmptyAnswerReturnsZeroWithoutBuffer) {
  // A failure also leaves length 0 and no buffer, so the return value, 0 against -1, is what tells
  // a caller that an empty answer did arrive.
  device.pushInput(fakehid::initPacket(kChannel, ctaphid::kCommandCbor, 0));
  EXPECT_EQ(receive(), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(payload, nullptr);
  EXPECT_THAT(output, HasSubstr(" : responseLength is 0\n"));
  EXPECT_EQ(errors, "");
}

// The reports are the whole input of the device; when they are used up, a receiver that still
// needs bytes waits until its time limit.
struct RefusedAnswer {
  const char* name;
  std::vector<Report> reports;
  const char* logLine;
};

class RefusedAnswerTest : public CtaphidTest, public testing::WithParamInterface<RefusedAnswer> {};

TEST_P(RefusedAnswerTest, FailsWithItsLineAndNoBuffer) {
  device.pushInputs(GetParam().reports);
  EXPECT_EQ(receive(), -1);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(payload, nullptr);
  EXPECT_THAT(errors, HasSubstr(GetParam().logLine));
}

// Builds the first packet with 57 bytes and one full continuation for each given sequence number.
// The length is just announced and not matched to the data: 200 with sequences {0, 1} supplies 57
// + 118 = 175 bytes, 25 too few. Passing another channel moves only the continuations there.
std::vector<Report> withContinuations(std::uint16_t length, std::initializer_list<int> sequences,
                                      const ctaphid::ChannelId& continuationChannel = kChannel) {
  std::vector<Report> reports{fakehid::initPacket(kChannel, ctaphid::kCommandCbor, length, countingBytes(57))};
  for (int sequence : sequences) {
    reports.push_back(fakehid::contPacket(continuationChannel, static_cast<std::uint8_t>(sequence), countingBytes(59)));
  }
  return reports;
}

// An answer of 200 bytes needs three continuations, numbered 0 to 2, so sequence 3 is refused.
// TooLong fails on the announced length alone, before any continuation. When only unusable or too
// few reports come, the log says timeout; when none comes at all, it names the failed recv().
INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedAnswerTest,
    testing::Values(
        RefusedAnswer{"OnlyOtherChannels", {fakehid::initPacket(kOtherChannel, 0x90, 1, {0})}, " : timeout\n"},
        RefusedAnswer{"Cancel", {fakehid::initPacket(kChannel, 0x91, 0)}, " : HID_CTAP_CANCEL\n"},
        RefusedAnswer{"Error", {fakehid::initPacket(kChannel, 0xBF, 1, {0x06})}, "0x06"},
        RefusedAnswer{"UnknownCommand", {fakehid::initPacket(kChannel, 0x83, 1, {0})}, "0x83"},
        RefusedAnswer{
            "TooLong", {fakehid::initPacket(kChannel, 0x90, 7551)}, " : bcnt is bigger than 7550, bcnt: 7551\n"},
        RefusedAnswer{"Truncated", withContinuations(200, {0, 1}), " : timeout\n"},
        RefusedAnswer{"SequenceBeyondLength", withContinuations(200, {0, 3}), " : seq is bigger than 2, deq: 3\n"},
        RefusedAnswer{"ContinuationOnlyOnOtherChannel", withContinuations(200, {0, 1}, kOtherChannel), " : timeout\n"},
        RefusedAnswer{"NothingArrives", {}, " : recv() returns -1\n"}),
    [](const testing::TestParamInfo<RefusedAnswer>& info) { return info.param.name; });

// Every open handle receives every report of the device; another client's reports, wherever
// they fall, leave the answer on our channel as it is.
struct ForeignReports {
  const char* name;
  std::vector<Report> reports;  // the answer of 200 bytes on kChannel with foreign reports mixed in
};

class ForeignReportsTest : public CtaphidTest, public testing::WithParamInterface<ForeignReports> {};

TEST_P(ForeignReportsTest, AreSkippedAndTheAnswerStaysWhole) {
  device.pushInputs(GetParam().reports);
  ASSERT_EQ(receive(), 200);
  Bytes expected = countingBytes(57);
  // Three continuations bring the data to 57 + 3 * 59 = 234 bytes. The resize below drops the last
  // 34, which are beyond the announced length and must not reach the caller.
  for (int sequence = 0; sequence < 3; ++sequence) {
    const Bytes continuation = countingBytes(59);
    expected.insert(expected.end(), continuation.begin(), continuation.end());
  }
  expected.resize(200);
  EXPECT_EQ(received(), expected);
  EXPECT_EQ(errors, "");
}

// Puts the foreign reports in front of the given index of the complete answer: 0 is before the
// first packet, 1 before the first continuation, 2 before the second. The answer has four reports,
// so position must not exceed 4.
std::vector<Report> answerWithForeign(std::size_t position, const std::vector<Report>& foreign) {
  std::vector<Report> reports = withContinuations(200, {0, 1, 2});
  reports.insert(reports.begin() + static_cast<std::ptrdiff_t>(position), foreign.begin(), foreign.end());
  return reports;
}

// The foreign reports are ones that would do harm on our own channel. The error would end the wait
// with -1, and the foreign continuation carries sequence 1, just the number due next, so only its
// channel id sets it apart.
INSTANTIATE_TEST_SUITE_P(
    Answers, ForeignReportsTest,
    testing::Values(
        ForeignReports{"AnswerOfAnotherClientFirst",
                       answerWithForeign(0, {fakehid::initPacket(kOtherChannel, 0x90, 3, {0, 0xA0, 0x01})})},
        ForeignReports{"ErrorAndKeepAliveOfAnotherClient",
                       answerWithForeign(0, {fakehid::initPacket(kOtherChannel, 0xBF, 1, {0x06}),
                                             fakehid::initPacket(kOtherChannel, 0xBB, 1, {0x02})})},
        ForeignReports{"InitAnswerOnTheBroadcastChannel",
                       answerWithForeign(1, {fakehid::initPacket(ctaphid::kNoChannel, 0x86, 17, Bytes(17, 0x42))})},
        ForeignReports{"ContinuationOfAnotherClientBetweenOurs",
                       answerWithForeign(2, {fakehid::contPacket(kOtherChannel, 1, Bytes(59, 0xEE))})}),
    [](const testing::TestParamInfo<ForeignReports>& info) { return info.param.name; });

// A device whose every report, a while apart, belongs to another client. It falls silent after
// kChattyFor, so that a time limit the chatter extends still ends, late, instead of never.
class ChattyDevice : public platform::HidDevice {
 public:
  static constexpr auto kChattyFor = std::chrono::seconds(4);

  // Accepts every report and discards it, so a packet the transport sends during the test cannot
  // fail.
  platform::TransferResult writeReport(const std::uint8_t*, std::uint32_t) override {
    return {platform::TransferOutcome::Done, 0};
  }
  platform::TransferResult readReport(std::uint8_t* buffer, std::uint32_t timeoutMs) override {
    // Once silent, the device waits out the full timeout as an idle one would. Returning at once
    // would let a caller that retries spin.
    if (std::chrono::steady_clock::now() > silentFrom_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
      return {platform::TransferOutcome::TimedOut, 0};
    }
    // Too little time is left for another report, so the call returns early without sleeping. The
    // wait can thus end up to 5 ms short, which the lower bound in the test allows for.
    if (timeoutMs < 5) return {platform::TransferOutcome::TimedOut, 0};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The buffer has one leading byte before the report, so the copy starts at index 1 and the
    // caller must provide one byte more than a report.
    buffer[0] = 0;
    const Report foreign = fakehid::initPacket(kOtherChannel, 0x90, 1, {0});
    std::copy(foreign.begin(), foreign.end(), buffer + 1);
    return {platform::TransferOutcome::Done, 0};
  }

 private:
  // Counted from the construction of the device, which happens in open(), and not from the first
  // read.
  const std::chrono::steady_clock::time_point silentFrom_ = std::chrono::steady_clock::now() + kChattyFor;
};

class ChattyBackend : public platform::HidBackend {
 public:
  // Registers itself as the process-wide backend, and the destructor takes it out again so that no
  // pointer to a dead object remains. Two such backends must not overlap, as the second would
  // replace the first.
  ChattyBackend() { platform::setHidBackend(this); }
  ~ChattyBackend() override { platform::setHidBackend(nullptr); }
  std::unique_ptr<platform::HidDevice> open(const std::string&, int&) override {
    return std::make_unique<ChattyDevice>();
  }
  std::vector<platform::HidDeviceInfo> enumerate(const std::vector<std::string>&) override { return {}; }
};

// The time limit counts from the start of the wait: a stream of other clients' reports cannot
// keep the caller waiting beyond it. The limit is long enough that a loaded machine running
// the sanitizers keeps well inside the upper bound, which a limit extended by half fails.
TEST(CtaphidForeignTrafficTest, DoesNotExtendTheTimeLimit) {
  using std::chrono::milliseconds;
  constexpr std::uint32_t kLimitMs = 1000;
  // Must exist before the transport opens, since opening goes through the registered backend.
  ChattyBackend backend;
  CTAPHID transport("/dev/chatty-key");
  ASSERT_EQ(transport.open(), 0);
  std::unique_ptr<std::uint8_t[]> payload;
  std::uint16_t length = 0;
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(transport.response(kChannel, &payload, &length, kLimitMs), -1);
  const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(" : timeout\n"));
  // The last wait is cut short when less than the device's 5 ms is left.
  EXPECT_GE(elapsed, milliseconds(kLimitMs - 10)) << "the whole limit is waited";
  EXPECT_LT(elapsed, milliseconds(kLimitMs * 3 / 2)) << "and no more";
  // If the device fell silent before the upper bound, a limit stretched by the chatter could still
  // end inside it and the test would pass wrongly. 4 s against 1.5 s rules that out.
  static_assert(ChattyDevice::kChattyFor > milliseconds(kLimitMs * 3 / 2));
}

TEST_F(CtaphidTest, GivesUpOnEndlessKeepAlivesAndCancelsOnItsChannel) {
  // With a limit of 0 the keep-alive wait runs out immediately, even though kTimeoutMs grants 5 s,
  // so the test needs no real waiting.
  transport.setKeepAliveLimit(std::chrono::milliseconds(0));
  device.pushInputs({fakehid::initPacket(kChannel, ctaphid::kCommandKeepAlive, 1, {0x02}),
                     fakehid::initPacket(kChannel, ctaphid::kCommandKeepAlive, 1, {0x02})});
  EXPECT_EQ(receive(), -1);
  EXPECT_THAT(errors, HasSubstr(" : timeout\n"));
  const std::vector<Report> sent = device.written();
  ASSERT_EQ(sent.size(), 1u);
  // Giving up sends one cancel packet, command 0x91 with length 0, on the channel of the exchange
  // and not on the broadcast channel.
  EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 7), fakehid::hex("11223344 91 0000"));
}

TEST_F(CtaphidTest, AcceptsSequenceNumbersInAnyOrderWithinTheBound) {
  // 57 + 2 * 59 bytes: sequence numbers up to 2 are acceptable; they are appended as they come.
  device.pushInput(fakehid::initPacket(kChannel, 0x90, 57 + 59 + 59, Bytes(57, 0xAA)));
  // Sequence 2 comes twice while 0 and 1 never come. The message is complete once 57 + 59 + 59 =
  // 175 bytes have been collected, whatever the numbers were.
  device.pushInput(fakehid::contPacket(kChannel, 2, Bytes(59, 0xBB)));
  device.pushInput(fakehid::contPacket(kChannel, 2, Bytes(59, 0xCC)));
  ASSERT_EQ(receive(), 175);
  Bytes expected(57, 0xAA);
  expected.insert(expected.end(), 59, 0xBB);
  expected.insert(expected.end(), 59, 0xCC);
  EXPECT_EQ(received(), expected);
}

TEST_F(CtaphidTest, ReadFailureNamesTheErrorNumber) {
  device.pushReadFailure(ENODEV);
  EXPECT_EQ(receive(), -1);
  // ENODEV is 19 on Linux, printed here as hexadecimal 13.
  EXPECT_THAT(errors, HasSubstr(" : ReadFile() return -1, error: 0x00000013\n"));
  EXPECT_THAT(errors, HasSubstr(" : ret is not TRUE\n"));
}

TEST(CtaphidDeviceTest, OpenNeedsAPathAndAnExistingDevice) {
  FakeHidBackend device;
  CTAPHID withoutPath(nullptr);
  CTAPHID missing("/dev/missing");
  device.setRefuseOpen(true);
  testing::internal::CaptureStderr();
  // Without a path the attempt fails with its own log line, different from the one for a device
  // that refuses to open.
  EXPECT_EQ(withoutPath.open(), -1);
  EXPECT_EQ(missing.open(), -1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr(" : deviceName is NULL\n"));
  EXPECT_THAT(log, HasSubstr(" : CreateFile() returns INVALID_HANDLE_VALUE\n"));
  EXPECT_FALSE(missing.isOpen());
}

TEST(CtaphidDeviceTest, CopyOpensItsOwnHandleOnlyWhenTheSourceHasOne) {
  FakeHidBackend device;
  CTAPHID closed("/dev/fake-key");
  CTAPHID closedCopy(closed);
  EXPECT_FALSE(closedCopy.isOpen());
  ASSERT_EQ(closed.open(), 0);
  CTAPHID openCopy(closed);
  EXPECT_TRUE(openCopy.isOpen());
  // The two handles belong to closed and openCopy. closedCopy adds none, although its source was
  // opened later, and a handle shared between source and copy would be counted once.
  EXPECT_EQ(device.openHandles(), 2);
  EXPECT_EQ(openCopy.devicePath(), std::optional<std::string>("/dev/fake-key"));
}

}  // namespace

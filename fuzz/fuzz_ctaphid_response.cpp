// CTAPHID answer assembly on reports the fuzzer writes: keep-alives, errors, other channels,
// wrong sequence numbers, lengths beyond the limit, reads that time out or fail.
//
// Input layout:
//   byte 0      mode: bit 0 clear: CTAPHID::response on the channel of bytes 1-4;
//               bit 0 set: CTAPCommand's channel allocation, whose INIT answer is the first
//               report, then a CTAPHID_CBOR exchange on the channel it got; bit 1 set: the INIT
//               answer carries the request's nonce (so the rest of the answer gets looked at)
//   bytes 1-4   the channel response() waits on (mode bit 0 clear)
//   then steps  one kind byte each: 0xF0 a read that times out, 0xF1 a read that fails,
//               anything else a report made of the next 64 bytes (zero-filled at the end)
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ctapcommand.h"
#include "fuzzkey.h"

namespace {

using fuzzkey::check;

constexpr std::uint8_t kStepTimeout = 0xF0;
constexpr std::uint8_t kStepReadFailure = 0xF1;

struct Step {
  enum Kind { Report, Timeout, ReadFailure } kind = Report;
  fakehid::Report report{};
};

Step nextStep(fuzzkey::Input& input) {
  Step step;
  const std::uint8_t kind = input.byte();
  if (kind == kStepTimeout) {
    step.kind = Step::Timeout;
  } else if (kind == kStepReadFailure) {
    step.kind = Step::ReadFailure;
  } else {
    const fakehid::Bytes bytes = input.bytes(platform::kReportSize);
    std::copy(bytes.begin(), bytes.end(), step.report.begin());
  }
  return step;
}

void playSteps(fuzzkey::Input& input, fakehid::FakeHidBackend& backend) {
  while (!input.empty()) {
    const Step step = nextStep(input);
    switch (step.kind) {
      case Step::Report: backend.pushInput(step.report); break;
      case Step::Timeout: backend.pushTimeout(); break;
      case Step::ReadFailure: backend.pushReadFailure(EIO); break;
    }
  }
}

// The first report on the channel that is neither a keep-alive nor a failed read: the one
// response() takes its length from; reports of other channels go past. Only meaningful when
// response() succeeded.
const fakehid::Report* firstAnswerPacket(const std::uint8_t* data, std::size_t size, std::size_t offset,
                                         const ctaphid::ChannelId& channel, fakehid::Report& scratch) {
  fuzzkey::Input input(data + offset, size - offset);
  while (!input.empty()) {
    const Step step = nextStep(input);
    if (step.kind != Step::Report) return nullptr;
    if (!std::equal(channel.begin(), channel.end(), step.report.begin())) continue;
    if (step.report[4] == ctaphid::kCommandKeepAlive) continue;
    scratch = step.report;
    return &scratch;
  }
  return nullptr;
}

// What a successful assembly must look like: the announced length, at most the message limit,
// the first packet's payload in front, one spare zero byte behind.
void checkAssembled(int result, const std::unique_ptr<std::uint8_t[]>& buffer, std::uint16_t bcnt,
                    const fakehid::Report* first) {
  if (result < 0) {
    check(buffer == nullptr && bcnt == 0, "a failed response leaves a buffer or a length");
    return;
  }
  check(static_cast<std::size_t>(result) == bcnt && bcnt <= ctaphid::kMaxMessageSize,
        "the response length is not the byte count or exceeds the limit");
  if (result == 0) {
    check(buffer == nullptr, "an empty response comes with a buffer");
    return;
  }
  check(buffer != nullptr && buffer[bcnt] == 0, "the response buffer lacks its spare zero byte");
  check(first != nullptr && first[0][4] == ctaphid::kCommandCbor, "an answer without a CBOR packet");
  const std::size_t announced = static_cast<std::size_t>((*first)[5]) << 8 | (*first)[6];
  check(announced == bcnt, "the length differs from the announced one");
  const std::size_t head = std::min<std::size_t>(bcnt, ctaphid::kInitPayloadSize);
  check(std::memcmp(buffer.get(), first->data() + 7, head) == 0,
        "the first payload bytes differ from the initialization packet's");
}

void rawResponse(const std::uint8_t* data, std::size_t size) {
  fuzzkey::Input input(data, size);
  input.byte();
  const fakehid::Bytes channelBytes = input.bytes(4);
  ctaphid::ChannelId channel{};
  std::copy(channelBytes.begin(), channelBytes.end(), channel.begin());

  fakehid::FakeHidBackend backend;
  const std::size_t stepsOffset = size - input.remaining();
  playSteps(input, backend);
  CTAPHID transport(fuzzkey::kDevicePath);
  check(transport.open() == 0, "the in-memory device does not open");
  std::unique_ptr<std::uint8_t[]> buffer;
  std::uint16_t bcnt = 0xFFFF;
  const int result = transport.response(channel, &buffer, &bcnt, CTAPCommand::kDefaultTimeoutMs);
  fakehid::Report scratch{};
  checkAssembled(result, buffer, bcnt, firstAnswerPacket(data, size, stepsOffset, channel, scratch));
}

void commandExchange(std::uint8_t mode, const std::uint8_t* data, std::size_t size) {
  fuzzkey::Input input(data, size);
  input.byte();
  fakehid::Report initAnswer{};
  const fakehid::Bytes initBytes = input.bytes(platform::kReportSize);
  std::copy(initBytes.begin(), initBytes.end(), initAnswer.begin());
  const bool echoNonce = (mode & 0x02) != 0;

  fakehid::FakeHidBackend backend;
  backend.actAsKey(fuzzkey::kChannel);
  backend.tweakInitAnswer([&](fakehid::Report& report) {
    fakehid::Report replaced = initAnswer;
    if (echoNonce) std::copy_n(report.begin() + 7, 8, replaced.begin() + 7);
    report = replaced;
  });
  CTAPCommand command(fuzzkey::kDevicePath);
  if (!command.hasChannel()) return;
  // The channel is kept even when only the protocol version was wrong (the command fails).
  check(command.channel() == ctaphid::ChannelId{initAnswer[15], initAnswer[16], initAnswer[17], initAnswer[18]},
        "the channel is not the one the INIT answer gave");

  playSteps(input, backend);
  if (command.CommandCBOR(0x04, nullptr, 0, CTAPCommand::kDefaultTimeoutMs) < 0) {
    check(command.responseLength == 0, "a failed exchange keeps a response length");
    return;
  }
  if (command.responseLength == 0) return;
  // One guard byte behind the length: the copy must stop in front of it.
  std::vector<std::uint8_t> copy(command.responseLength + 1u, 0xA5);
  check(command.GetResponseBuffer(copy.data(), command.responseLength) == 0, "a stored response cannot be read back");
  check(copy[command.responseLength] == 0xA5, "GetResponseBuffer writes past the length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  if ((mode & 0x01) == 0) {
    rawResponse(data, size);
  } else {
    commandExchange(mode, data, size);
  }
  return 0;
}

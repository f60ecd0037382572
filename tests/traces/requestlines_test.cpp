// The lines the references are written in: each must show the request's bytes less exactly the
// masked fields, and come out the same however concurrent workers' writes interleaved.
#include "requestlines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBroadcast = 0xFFFFFFFF;
constexpr std::uint32_t kChannel = 0x5A17C0DE;

Bytes hex(const std::string& text) {
  Bytes bytes;
  for (std::size_t index = 0; index + 1 < text.size(); index += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(index, 2), nullptr, 16)));
  }
  return bytes;
}

Bytes repeated(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The reports of one CTAPHID message as a thread writes them (thread 0: the window's).
std::vector<traces::Written> message(std::uint32_t cid, std::uint8_t command, const Bytes& payload, int thread = 0) {
  std::vector<traces::Written> reports;
  std::size_t offset = 0;
  for (int sequence = -1; sequence < 0 || offset < payload.size(); ++sequence) {
    traces::Written written{};
    written.thread = thread;
    traces::Report& report = written.report;
    for (int shift = 0; shift < 4; ++shift) report[1 + shift] = static_cast<std::uint8_t>(cid >> (24 - 8 * shift));
    std::size_t at = 6;
    if (sequence < 0) {
      report[5] = static_cast<std::uint8_t>(command | 0x80);
      report[6] = static_cast<std::uint8_t>(payload.size() >> 8);
      report[7] = static_cast<std::uint8_t>(payload.size());
      at = 8;
    } else {
      report[5] = static_cast<std::uint8_t>(sequence);
    }
    while (at < report.size() && offset < payload.size()) report[at++] = payload[offset++];
    reports.push_back(written);
  }
  return reports;
}

std::vector<traces::Written> operator+(std::vector<traces::Written> a, const std::vector<traces::Written>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct LineCase {
  const char* name;
  std::vector<traces::Written> reports;
  std::vector<std::string> lines;
};

// A clientPIN key-agreement COSE key with this x and y.
Bytes coseKey(std::uint8_t x, std::uint8_t y) {
  return hex("a5010203262001") + hex("215820") + repeated(x, 32) + hex("225820") + repeated(y, 32);
}

const std::vector<LineCase>& lineCases() {
  static const std::vector<LineCase> cases = {
      {"InitNonceMaskedOnBroadcast",
       message(kBroadcast, 0x06, hex("0102030405060708")),
       {"window   broadcast INIT <nonce, 8 bytes>"}},
      // Over two reports; only the point and the encrypted PIN hash vary.
      {"PinTokenKeepsAllButThePointAndTheHash",
       message(kChannel, 0x10, hex("06a40101020503") + coseKey(0x11, 0x22) + hex("0650") + repeated(0x33, 16)),
       {"window   channel1 CBOR 0x06 clientPIN.getPINToken {1: 1, 2: 5, 3: {1: 2, 3: -7, -1: 1, -2: <x, 32 bytes>, "
        "-3: <y, 32 bytes>}, 6: <pinHashEnc, 16 bytes>}"}},
      {"RemovalKeepsTheTemplateId",
       message(kChannel, 0x10, hex("40a50101020603a10142b20204010550") + repeated(0x44, 16)),
       {"window   channel1 CBOR 0x40 fingerprint.removeEnrollment {1: 1, 2: 6, 3: {1: h'b202'}, 4: 1, 5: <pinAuth, 16 "
        "bytes>}"}},
      {"CaptureMasksTheTemplateIdTheKeyDrew",
       message(kChannel, 0x10, hex("40a50101020203a10142e65604010550") + repeated(0x55, 16)),
       {"window   channel1 CBOR 0x40 fingerprint.enrollCaptureNextSample {1: 1, 2: 2, 3: {1: <templateId from "
        "enrollBegin, 2 bytes>}, 4: 1, 5: <pinAuth, 16 bytes>}"}},
      {"LongerEncodingIsShown",
       message(kChannel, 0x10, hex("06a20118010201")),
       {"window   channel1 CBOR 0x06 clientPIN.getRetries {1: 1_0, 2: 1}"}},
      // A masked key holding something other than bytes is not what varies: it is shown.
      {"MaskedKeyOfAnotherTypeIsShown",
       message(kChannel, 0x10, hex("06a3010102050607")),
       {"window   channel1 CBOR 0x06 clientPIN.getPINToken {1: 1, 2: 5, 6: 7}"}},
      {"TrailingBytesShownAsHex",
       message(kChannel, 0x10, hex("06a20101020100")),
       {"window   channel1 CBOR 0x06 clientPIN not one CBOR item: h'a20101020100'"}},
  };
  return cases;
}

class RequestLines : public testing::TestWithParam<LineCase> {};

TEST_P(RequestLines, ShowTheBytesLessTheMasks) {
  EXPECT_EQ(traces::requestLines(GetParam().reports), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestLines, testing::ValuesIn(lineCases()),
                         [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(RequestLinesReports, PaddingAndReportIdAreNoted) {
  std::vector<traces::Written> reports = message(kChannel, 0x11, {});
  reports[0].report[0] = 3;
  reports[0].report[40] = 0xEE;
  EXPECT_EQ(traces::requestLines(reports),
            std::vector<std::string>{"window   channel1 CANCEL (report ID 3) (padding not zero)"});
}

// At launch a cancel and a template refresh run at once: however the scheduler interleaves them,
// the lines are the same, and the window's requests keep their place around them.
TEST(RequestLinesWorkers, ConcurrentWorkersComeOutTheSameInEveryInterleaving) {
  const auto window = message(kChannel, 0x10, hex("04"));
  const auto cancel = message(kChannel, 0x11, {}, 7);
  const auto modality = message(kChannel, 0x10, hex("40a106f5"), 9);
  const auto list = message(0x11111111, 0x10, hex("40a201010218f0"), 9);
  const std::vector<std::string> expected = {
      "window   channel1 CBOR 0x04 getInfo",
      "worker 1 channel1 CANCEL",
      "worker 2 channel1 CBOR 0x40 fingerprint.getModality {6: true}",
      "worker 2 channel2 CBOR 0x40 fingerprint.vendorListTemplates {1: 1, 2: 240}",
      "window   channel1 CBOR 0x04 getInfo",
  };
  EXPECT_EQ(traces::requestLines(window + cancel + modality + list + window), expected);
  EXPECT_EQ(traces::requestLines(window + modality + cancel + list + window), expected);
  EXPECT_EQ(traces::requestLines(window + modality + list + cancel + window), expected);
}

}  // namespace

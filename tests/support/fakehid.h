// An in-memory HID device behind the platform interface, for tests of the transport and the
// command classes: it captures every output report and plays scripted input reports. In key
// mode it answers CTAPHID_INIT with the request's own nonce and each complete CTAPHID_CBOR
// request with the next queued CTAP answer, so tests feed recorded key answers and check the
// bytes that were sent.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ctaphid.h"
#include "hiddevice.h"

namespace fakehid {

using Report = std::array<std::uint8_t, platform::kReportSize>;
using Bytes = std::vector<std::uint8_t>;

// The reports of one CTAPHID message (initialization packet, then continuation packets).
std::vector<Report> frameMessage(const ctaphid::ChannelId& cid, std::uint8_t command, const Bytes& payload);
// One initialization packet with the given length field and payload bytes.
Report initPacket(const ctaphid::ChannelId& cid, std::uint8_t command, std::uint16_t length, const Bytes& payload = {});
Report contPacket(const ctaphid::ChannelId& cid, std::uint8_t sequence, const Bytes& payload);
Bytes hex(const std::string& text);  // "01 a2 ff" or "01a2ff"

class FakeHidBackend : public platform::HidBackend {
 public:
  // Installs itself as the backend in use; the destructor restores hidraw.
  FakeHidBackend();
  ~FakeHidBackend() override;
  FakeHidBackend(const FakeHidBackend&) = delete;
  FakeHidBackend& operator=(const FakeHidBackend&) = delete;

  // Scripted input, played in order to whichever handle reads next.
  void pushInput(const Report& report);
  void pushInputs(const std::vector<Report>& reports);
  void pushTimeout();
  void pushReadFailure(int error);
  // The next write fails with error.
  void failNextWrite(int error);
  // open() fails with ENOENT while set.
  void setRefuseOpen(bool refuse);

  // Key mode: INIT gets the nonce back with this channel, protocol version and capabilities;
  // each complete CBOR request gets the next queued answer (status byte and body) framed on
  // the request's channel. Without a queued answer nothing is sent back.
  void actAsKey(const ctaphid::ChannelId& channel, std::uint8_t capabilities = 0x05, std::uint8_t protocolVersion = 2);
  // Changes every INIT answer before it is sent (a wrong length, a wrong nonce).
  void tweakInitAnswer(std::function<void(Report&)> tweak);
  // before: input reports played ahead of the answer (keep-alives, say).
  void queueAnswer(const Bytes& statusAndBody, const std::vector<Report>& before = {});
  // The next complete CBOR request gets these reports instead of an answer (a CTAPHID error).
  void queueReports(const std::vector<Report>& reports);

  std::vector<Report> written() const;
  // Complete CBOR requests in key mode: the command byte followed by the parameters.
  std::vector<Bytes> requests() const;
  int opens() const;
  int openHandles() const;
  int initRequests() const;

  std::unique_ptr<platform::HidDevice> open(const std::string& path, int& errorCode) override;
  std::vector<platform::HidDeviceInfo> enumerate(const std::vector<std::string>& extraPaths) override;
  std::vector<platform::HidDeviceInfo> devices;

 private:
  friend class FakeHidDevice;
  struct ReadStep {
    platform::TransferOutcome outcome;
    int error;
    Report report;
  };
  platform::TransferResult write(const std::uint8_t* buffer);
  platform::TransferResult read(std::uint8_t* buffer);
  void answerAsKey(const Report& report);
  void releaseHandle();

  mutable std::mutex lock_;
  std::deque<ReadStep> input_;
  std::vector<Report> written_;
  int nextWriteError_ = 0;
  bool refuseOpen_ = false;
  int opens_ = 0;
  int openHandles_ = 0;

  bool keyMode_ = false;
  ctaphid::ChannelId keyChannel_{};
  std::uint8_t keyCapabilities_ = 0;
  std::uint8_t keyProtocolVersion_ = 2;
  int initRequests_ = 0;
  std::function<void(Report&)> initAnswerTweak_;
  struct QueuedAnswer {
    Bytes statusAndBody;
    std::vector<Report> before;
    bool framed = true;  // false: before alone is played
  };
  std::deque<QueuedAnswer> answers_;
  Bytes partialRequest_;
  std::size_t expectedRequestLength_ = 0;
  std::vector<Bytes> requests_;
};

}  // namespace fakehid

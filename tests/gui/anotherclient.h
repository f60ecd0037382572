// Another FIDO client on the same key, as a browser or a password manager would be: on a
// thread of its own it allocates a channel and asks for the key's information again and again,
// on its own handle, so that its reports reach every other open handle too. A busy key is asked
// again a moment later; a key pulled out is opened again once it is back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

class AnotherClient {
 public:
  explicit AnotherClient(std::string devicePath) : path_(std::move(devicePath)) {
    thread_ = std::thread([this] { run(); });
  }
  ~AnotherClient() { stop(); }
  AnotherClient(const AnotherClient&) = delete;
  AnotherClient& operator=(const AnotherClient&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Its channel as the key's trace writes it ("" before it has one).
  std::string channelText() const {
    const std::uint32_t cid = channel_.load();
    if (cid == 0) return "";
    char text[16];
    std::snprintf(text, sizeof text, "%08x", cid);
    return text;
  }
  int answeredExchanges() const { return answered_.load(); }

 private:
  using Report = std::array<std::uint8_t, 64>;
  static constexpr std::uint32_t kBroadcast = 0xFFFFFFFF;
  static constexpr std::uint8_t kInit = 0x86, kCbor = 0x90, kKeepAlive = 0xBB, kError = 0xBF;
  static constexpr std::uint8_t kErrorBusy = 0x06;
  static constexpr std::uint8_t kGetInfo = 0x04;

  void run() {
    while (!stopping_) {
      fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
      if (fd_ < 0) {
        pause(50);
        continue;
      }
      if (allocateChannel()) {
        while (!stopping_ && exchangeGetInfo()) pause(5);
      }
      ::close(fd_);
      fd_ = -1;
      pause(20);
    }
  }

  bool allocateChannel() {
    std::array<std::uint8_t, 8> nonce{};
    for (auto& byte : nonce) byte = static_cast<std::uint8_t>(random_());
    Report request = header(kBroadcast, kInit, nonce.size());
    std::memcpy(request.data() + 7, nonce.data(), nonce.size());
    if (!send(request)) return false;
    Report answer{};
    while (receive(answer, 1000)) {
      if (cidOf(answer) == kBroadcast && answer[4] == kInit && std::memcmp(answer.data() + 7, nonce.data(), 8) == 0) {
        channel_ = (std::uint32_t{answer[15]} << 24) | (std::uint32_t{answer[16]} << 16) |
                   (std::uint32_t{answer[17]} << 8) | answer[18];
        return true;
      }
    }
    return false;
  }

  // One getInfo: true when the key answered (or refused), false when the handle has failed.
  bool exchangeGetInfo() {
    Report request = header(channel_, kCbor, 1);
    request[7] = kGetInfo;
    if (!send(request)) return false;
    std::size_t expected = 0;
    std::size_t received = 0;
    Report report{};
    while (!stopping_) {
      if (!receive(report, 2000)) return false;
      if (cidOf(report) != channel_.load()) continue;
      if (received == 0) {
        if (report[4] == kKeepAlive) continue;
        if (report[4] == kError) {
          if (report[7] == kErrorBusy) pause(20);  // the key serves someone else for a moment
          return true;
        }
        if (report[4] != kCbor) return true;
        expected = (std::size_t{report[5]} << 8) | report[6];
        received = std::min<std::size_t>(expected, 57);
      } else if ((report[4] & 0x80) == 0) {
        received += std::min<std::size_t>(expected - received, 59);
      }
      if (received >= expected) {
        ++answered_;
        return true;
      }
    }
    return false;
  }

  static Report header(std::uint32_t cid, std::uint8_t command, std::size_t length) {
    Report report{};
    report[0] = static_cast<std::uint8_t>(cid >> 24);
    report[1] = static_cast<std::uint8_t>(cid >> 16);
    report[2] = static_cast<std::uint8_t>(cid >> 8);
    report[3] = static_cast<std::uint8_t>(cid);
    report[4] = command;
    report[5] = static_cast<std::uint8_t>(length >> 8);
    report[6] = static_cast<std::uint8_t>(length);
    return report;
  }

  static std::uint32_t cidOf(const Report& report) {
    return (std::uint32_t{report[0]} << 24) | (std::uint32_t{report[1]} << 16) | (std::uint32_t{report[2]} << 8) |
           report[3];
  }

  bool send(const Report& report) {
    std::uint8_t buffer[65] = {0};
    std::memcpy(buffer + 1, report.data(), report.size());
    return ::write(fd_, buffer, sizeof buffer) == 65;
  }

  bool receive(Report& report, int timeoutMs) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) <= 0 || (entry.revents & POLLIN) == 0) return false;
    return ::read(fd_, report.data(), report.size()) == static_cast<ssize_t>(report.size());
  }

  void pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

  std::string path_;
  int fd_ = -1;
  std::mt19937 random_{std::random_device{}()};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint32_t> channel_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

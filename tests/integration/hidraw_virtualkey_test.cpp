// The program's hidraw layer against the virtual key: time limits, every handle seeing every
// report, a CANCEL from a second handle ending a wait, unplugging failing a pending read, and the
// exchange observer told of each transfer.
#include "hiddevice.h"
#include "hidexchange.h"
#include "quorvex/buildconstants.h"
#include "virtualkey/virtualkey.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Buffer = std::array<std::uint8_t, platform::kReportBufferSize>;
// The CTAPHID command numbers with the top bit set, which marks an initialization packet: INIT is
// 0x06, so 0x80 | 0x06 gives 0x86, and KEEPALIVE 0x3B gives 0xBB.
constexpr std::uint8_t kInit = 0x86, kCbor = 0x90, kCancel = 0x91, kKeepalive = 0xBB;

// One initialization packet in the 65-byte buffer the layer writes.
Buffer packet(std::uint32_t cid, std::uint8_t command, std::vector<std::uint8_t> payload) {
  // Zeroing matters: byte 0 stays the report ID 0 and byte 6 stays the high byte of the length.
  // The payload starts at byte 8, so at most 65 - 8 = 57 bytes fit, and nothing here checks that.
  Buffer buffer{};
  // The channel goes in with its highest byte first: 0x01020304 puts 01 in byte 1 and 04 in byte
  // 4.
  for (int i = 0; i < 4; ++i) buffer[1 + i] = static_cast<std::uint8_t>(cid >> (24 - 8 * i));
  buffer[5] = command;
  buffer[7] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), buffer.begin() + 8);
  return buffer;
}

// The reverse of what packet() does with the channel, skipping the report ID. The bytes are
// widened before the shift because a plain int would overflow when a first byte of 0x80 or more
// moves up by 24.
std::uint32_t cidOf(const Buffer& b) {
  return (std::uint32_t{b[1]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 8) | b[4];
}

class HidrawVirtualKey : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    key = virtualkey::VirtualKey::start({}, &error);
    ASSERT_TRUE(key) << error;
  }

  // Each call opens a separate handle on the same key. A failure is recorded and null returned, so
  // callers still assert on the result.
  std::unique_ptr<platform::HidDevice> open() {
    int error = 0;
    auto device = platform::hidrawBackend().open(key->devicePath(), error);
    EXPECT_TRUE(device) << "errno " << error;
    return device;
  }

  // Allocates a channel through device; 0 on failure.
  std::uint32_t init(platform::HidDevice& device) {
    // The key repeats these eight bytes in its answer, which is how the answer is matched to this
    // request.
    const std::vector<std::uint8_t> nonce = {3, 1, 4, 1, 5, 9, 2, 6};
    // There is no channel yet, so the request goes out on the broadcast channel 0xFFFFFFFF.
    auto request = packet(0xFFFFFFFF, kInit, nonce);
    if (device.writeReport(request.data(), 5000).outcome != platform::TransferOutcome::Done) return 0;
    Buffer answer{};
    if (device.readReport(answer.data(), 5000).outcome != platform::TransferOutcome::Done) return 0;
    // In the answer the nonce fills bytes 8 to 15 and the new channel follows in bytes 16 to 19.
    if (answer[5] != kInit || !std::equal(nonce.begin(), nonce.end(), answer.begin() + 8)) return 0;
    // The leading 0 stands in for the report ID, so the four channel bytes land where cidOf()
    // looks for them.
    return cidOf(Buffer{0, answer[16], answer[17], answer[18], answer[19]});
  }

  std::unique_ptr<virtualkey::VirtualKey> key;
};

TEST_F(HidrawVirtualKey, EnumerationDescribesTheKeyGivenByPath) {
  const auto devices = platform::hidrawBackend().enumerate({key->devicePath()});
  // Searched by path, so the test does not depend on the key being the only device listed.
  auto found = std::find_if(devices.begin(), devices.end(),
                            [&](const platform::HidDeviceInfo& d) { return d.path == key->devicePath(); });
  ASSERT_NE(found, devices.end());
  EXPECT_EQ(found->vendorId, buildconstants::kVendorId);
  EXPECT_EQ(found->productId, buildconstants::kProductId);
  EXPECT_EQ(found->usagePage, platform::kFidoUsagePage);
}

// The same node under several names (the link and the file it points at, or one path given
// twice) is one device.
TEST_F(HidrawVirtualKey, EnumerationListsOneNodeOnceUnderItsFirstName) {
  const std::string link = key->devicePath();
  const std::string file = key->hidrawPath();
  // With equal names the test would show nothing about two names for one node.
  ASSERT_NE(link, file);
  const auto devices = platform::hidrawBackend().enumerate({link, file, link});
  // Counts entries under either name, so a second entry for the file would be noticed; the check
  // after it demands that the one entry carries the name given first.
  const auto ours = std::count_if(devices.begin(), devices.end(),
                                  [&](const platform::HidDeviceInfo& d) { return d.path == link || d.path == file; });
  EXPECT_EQ(ours, 1);
  EXPECT_TRUE(
      std::any_of(devices.begin(), devices.end(), [&](const platform::HidDeviceInfo& d) { return d.path == link; }));
}

// Each transfer reaches the observer on the thread that made it, with the device's path, the
// direction, the report when one moved (none for a read that timed out); after the observer is
// taken away, none does.
TEST_F(HidrawVirtualKey, TheExchangeObserverIsToldOfEachTransferWithItsThread) {
  struct Seen {
    platform::ExchangeDirection direction;
    std::thread::id thread;
    std::string path;
    platform::TransferOutcome outcome;
    int command;  // byte 5 of the buffer (the CTAPHID command), -1 without a report
  };
  // The observer runs on the thread that makes the transfer, so the list is guarded. The entries
  // copy the path and the command byte and keep nothing that points into the event.
  std::mutex lock;
  std::vector<Seen> seen;
  platform::setExchangeObserver([&](const platform::ExchangeEvent& event) {
    const std::lock_guard guard(lock);
    seen.push_back({event.direction, event.thread, std::string(event.path), event.result.outcome,
                    event.report != nullptr ? event.report[5] : -1});
  });
  // The transfers are made on a thread of their own, so that its id differs from that of the
  // test's main thread.
  std::thread::id worker;
  std::thread([&] {
    worker = std::this_thread::get_id();
    auto device = open();
    ASSERT_TRUE(device);
    EXPECT_NE(init(*device), 0u);
    Buffer buffer{};
    EXPECT_EQ(device->readReport(buffer.data(), 50).outcome, platform::TransferOutcome::TimedOut);
  }).join();
  // Taken away after join(), when no transfer is running, and before lock and seen, which the
  // observer refers to, go out of scope.
  platform::setExchangeObserver(nullptr);
  auto device = open();
  ASSERT_TRUE(device);
  EXPECT_NE(init(*device), 0u);

  const std::lock_guard guard(lock);
  // init() makes a write and a read, and the timed-out read is the third. The second init() would
  // bring the count to 5 if the observer were still told.
  ASSERT_EQ(seen.size(), 3u);
  const struct {
    platform::ExchangeDirection direction;
    platform::TransferOutcome outcome;
    int command;
  } expected[] = {{platform::ExchangeDirection::Write, platform::TransferOutcome::Done, kInit},
                  {platform::ExchangeDirection::Read, platform::TransferOutcome::Done, kInit},
                  {platform::ExchangeDirection::Read, platform::TransferOutcome::TimedOut, -1}};
  for (std::size_t index = 0; index < seen.size(); ++index) {
    SCOPED_TRACE("transfer " + std::to_string(index));
    EXPECT_EQ(seen[index].direction, expected[index].direction);
    EXPECT_EQ(seen[index].outcome, expected[index].outcome);
    EXPECT_EQ(seen[index].command, expected[index].command);
    EXPECT_EQ(seen[index].thread, worker);
    EXPECT_EQ(seen[index].path, key->devicePath());
  }
}

TEST_F(HidrawVirtualKey, ReadEndsAtItsTimeLimitWhenNothingComes) {
  auto device = open();
  ASSERT_TRUE(device);
  Buffer buffer{};
  EXPECT_EQ(device->readReport(buffer.data(), 100).outcome, platform::TransferOutcome::TimedOut);
  // A read that ran out of time must not leave the handle unusable.
  EXPECT_NE(init(*device), 0u) << "the handle still works after a timeout";
}

TEST_F(HidrawVirtualKey, EveryHandleSeesEveryReport) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  const std::uint32_t cid = init(*first);
  ASSERT_NE(cid, 0u);
  Buffer seen{};
  // The second handle has sent nothing; what it reads is the answer to the first handle's request.
  ASSERT_EQ(second->readReport(seen.data(), 5000).outcome, platform::TransferOutcome::Done);
  EXPECT_EQ(seen[5], kInit);
  EXPECT_EQ(seen[0], 0) << "report ID in front";
}

TEST_F(HidrawVirtualKey, CancelFromASecondHandleEndsAWait) {
  auto waiting = open();
  auto canceller = open();
  ASSERT_TRUE(waiting && canceller);
  const std::uint32_t cid = init(*waiting);
  ASSERT_NE(cid, 0u);
  Buffer discard{};
  // The canceller receives the INIT answer as well, so its copy is taken off here.
  ASSERT_EQ(canceller->readReport(discard.data(), 5000).outcome, platform::TransferOutcome::Done);

  auto reset = packet(cid, kCbor, {0x07});  // reset waits for a touch
  ASSERT_EQ(waiting->writeReport(reset.data(), 5000).outcome, platform::TransferOutcome::Done);
  // A CANCEL sent before the key is waiting would find nothing to end, so the test first makes
  // sure the reset has got that far.
  ASSERT_TRUE(key->waitFor("touch", 5000));
  // The CANCEL names the channel of the waiting request. That it comes through another handle
  // makes no difference to the key.
  auto cancel = packet(cid, kCancel, {});
  ASSERT_EQ(canceller->writeReport(cancel.data(), 5000).outcome, platform::TransferOutcome::Done);

  Buffer answer{};
  int keepalives = 0;
  // While the key waits it sends keepalives on the channel; the first packet of another kind is
  // the answer.
  for (;;) {
    ASSERT_EQ(waiting->readReport(answer.data(), 5000).outcome, platform::TransferOutcome::Done);
    ASSERT_EQ(cidOf(answer), cid);
    if (answer[5] != kKeepalive) break;
    ++keepalives;
  }
  // At least one keepalive shows that the request really was waiting when it was cancelled.
  EXPECT_GE(keepalives, 1);
  EXPECT_EQ(answer[5], kCbor);
  // Byte 8 is the first byte of the payload, which in a CBOR answer is the status.
  EXPECT_EQ(answer[8], 0x2D) << "KEEPALIVE_CANCEL";
}

TEST_F(HidrawVirtualKey, UnplugFailsAPendingRead) {
  auto device = open();
  ASSERT_TRUE(device);
  // The read has no time limit and blocks, so it needs its own thread. device is declared before
  // pending and so outlives the read.
  auto pending = std::async(std::launch::async, [&] {
    Buffer buffer{};
    return device->readReport(buffer.data(), platform::kNoTimeLimit);
  });
  // Still waiting after 100 ms: the read must be pending before the key goes, or the test would
  // only show that reading from an absent key fails.
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_TRUE(key->unplug());
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto result = pending.get();
  EXPECT_EQ(result.outcome, platform::TransferOutcome::Failed);
  EXPECT_EQ(result.error, ENODEV);

  int error = 0;
  // Calls the backend directly, because the open() helper would record the expected null as a
  // failure.
  EXPECT_FALSE(platform::hidrawBackend().open(key->devicePath(), error)) << "nothing to open while unplugged";
  ASSERT_TRUE(key->plug());
  // The old handle belongs to the node that went away, so a new one is opened under the same path.
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_NE(init(*again), 0u);
}

}  // namespace

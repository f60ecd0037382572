// The key's file behaves like a hidraw node: reports, queues per handle, blocking and
// non-blocking reads, poll, the hidraw ioctls, and unplugging.
#include "hidclient.h"
#include "virtualkey/virtualkey.h"

#include "quorvex/buildconstants.h"

#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <thread>

namespace {

using testclient::HidClient;
using testclient::Report;

// Runs a virtual key in the test process and checks its device file through plain system calls,
// with HidClient adding the CTAPHID framing where a real exchange is needed. The fixture starts a
// key with default options for each test, while the identity test starts its own keys so it can
// set the IDs. An INIT exchange serves as the usual way to make the key produce a report, which is
// then observed on the same handle or on another one. Tests of blocking reads put the read in a
// std::async thread and first wait or signal from the main thread.
class DeviceTest : public ::testing::Test {
 protected:
  // The fatal assertion stops googletest from running the test body, so the tests may dereference
  // key without checking it.
  void SetUp() override {
    std::string error;
    key = virtualkey::VirtualKey::start({}, &error);
    ASSERT_TRUE(key) << error;
  }
  // Owned by the fixture and therefore destroyed after the test body, when the HidClient locals
  // have already closed their handles.
  std::unique_ptr<virtualkey::VirtualKey> key;
};

TEST(DeviceIdentity, IoctlsDescribeTheConfiguredModel) {
  struct Case {
    std::uint16_t vendorId, productId;
  };
  // A separate key is started for each pair, so the ioctl answers have to follow the options given
  // to that key.
  for (const Case c : {Case{buildconstants::kVendorId, buildconstants::kProductId}, Case{0x1050, 0x0407}}) {
    virtualkey::Options options;
    options.config.identity.vendorId = c.vendorId;
    options.config.identity.productId = c.productId;
    std::string error;
    auto key = virtualkey::VirtualKey::start(options, &error);
    ASSERT_TRUE(key) << error;
    HidClient hid(key->devicePath());
    ASSERT_TRUE(hid.isOpen());

    hidraw_devinfo info{};
    ASSERT_EQ(ioctl(hid.fd(), HIDIOCGRAWINFO, &info), 0);
    EXPECT_EQ(info.bustype, BUS_USB);
    // hidraw_devinfo stores the IDs as signed 16-bit values. Without the cast, an ID of 0x8000 or
    // above would turn negative and differ from the unsigned expectation.
    EXPECT_EQ(static_cast<std::uint16_t>(info.vendor), c.vendorId);
    EXPECT_EQ(static_cast<std::uint16_t>(info.product), c.productId);

    int size = 0;
    ASSERT_EQ(ioctl(hid.fd(), HIDIOCGRDESCSIZE, &size), 0);
    hidraw_report_descriptor descriptor{};
    // HIDIOCGRDESC takes the number of bytes to copy from this field, so the size has to be
    // queried and stored before the call.
    descriptor.size = static_cast<std::uint32_t>(size);
    ASSERT_EQ(ioctl(hid.fd(), HIDIOCGRDESC, &descriptor), 0);
    ASSERT_GE(size, 7);
    // Usage page 0xF1D0, usage 1, and 64-byte reports both ways.
    EXPECT_EQ(std::vector<std::uint8_t>(descriptor.value, descriptor.value + 5),
              (std::vector<std::uint8_t>{0x06, 0xD0, 0xF1, 0x09, 0x01}));
    const std::vector<std::uint8_t> bytes(descriptor.value, descriptor.value + size);
    // Report Count item with the value 0x40, which is 64. The search works on raw bytes and does
    // not parse items, as do the two counts below, so a data byte equal to 0x81 or 0x91 would be
    // counted too.
    const std::vector<std::uint8_t> count64 = {0x95, 0x40};
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x81), 1);  // one input item
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x91), 1);  // one output item
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), count64.begin(), count64.end()), bytes.end());

    // A request number the key is expected not to know has to fail the way an unsupported ioctl
    // does.
    EXPECT_EQ(ioctl(hid.fd(), _IOR('H', 0x7F, int), &size), -1);
    EXPECT_EQ(errno, ENOTTY);
  }
}

TEST_F(DeviceTest, EveryHandleSeesEveryReportFromItsOpeningOn) {
  HidClient first(key->devicePath());
  HidClient second(key->devicePath());
  const std::uint32_t cid = first.init();
  ASSERT_NE(cid, 0u);
  // The second handle saw the INIT answer as well.
  auto seen = second.read(2000);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)[4], testclient::kInit);

  // Opened after the INIT answer was delivered. O_NONBLOCK turns the empty queue into EAGAIN,
  // where a blocking read would hang the test.
  HidClient late(key->devicePath(), O_RDWR | O_NONBLOCK);
  Report report{};
  EXPECT_EQ(::read(late.fd(), report.data(), report.size()), -1);
  EXPECT_EQ(errno, EAGAIN) << "a handle opened later has nothing queued";

  // The channel was allocated through the first handle but is used from the second: reports carry
  // their channel, and the echo must reach the three handles alike.
  second.send(cid, testclient::kPing, {9, 8, 7});
  for (HidClient* hid : {&first, &second, &late}) {
    auto echo = hid->receive(cid, 2000);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, (testclient::Bytes{9, 8, 7}));
  }
}

TEST_F(DeviceTest, PollAndReadHonourTimeLimitsAndNonBlocking) {
  HidClient hid(key->devicePath(), O_RDWR | O_NONBLOCK);
  pollfd pfd{hid.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 50), 0) << "nothing to read, the time limit ends the poll";
  Report report{};
  EXPECT_EQ(::read(hid.fd(), report.data(), report.size()), -1);
  EXPECT_EQ(errno, EAGAIN);

  pfd.events = POLLOUT;
  EXPECT_EQ(poll(&pfd, 1, 0), 1) << "always writable";
  // Works on a non-blocking handle because HidClient polls before it reads.
  ASSERT_NE(hid.init(), 0u);
}

TEST_F(DeviceTest, WritesAreReportsWithReportIdZero) {
  HidClient hid(key->devicePath());
  // One byte more than the largest valid write, so the oversized case stays inside the buffer.
  std::uint8_t buffer[66] = {0};
  struct Case {
    std::size_t size;
    std::uint8_t reportId;
    int expectedErrno;
  };
  // 65 bytes are the report ID plus a full report, and 64 bytes are accepted as well. One byte too
  // many, a report ID of 1 and a lone ID byte must be refused.
  for (const Case c : {Case{65, 0, 0}, Case{64, 0, 0}, Case{66, 0, EINVAL}, Case{65, 1, EINVAL}, Case{1, 0, EINVAL}}) {
    buffer[0] = c.reportId;
    // Cleared so that EINVAL left by an earlier case cannot satisfy the check of the next one.
    errno = 0;
    const ssize_t written = ::write(hid.fd(), buffer, c.size);
    if (c.expectedErrno) {
      EXPECT_EQ(written, -1) << c.size;
      EXPECT_EQ(errno, c.expectedErrno) << c.size;
    } else {
      EXPECT_EQ(written, static_cast<ssize_t>(c.size));
    }
  }
}

TEST_F(DeviceTest, BlockedReadEndsWithTheNextReport) {
  HidClient reader(key->devicePath());
  HidClient writer(key->devicePath());
  auto pending = std::async(std::launch::async, [&] {
    Report report{};
    return ::read(reader.fd(), report.data(), report.size());
  });
  // A timeout here shows that the read is still blocked before the other handle causes a report.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_NE(writer.init(), 0u);
  EXPECT_EQ(pending.get(), 64);
}

// An empty handler is needed: SIGUSR2 would end the process by default, and an ignored signal
// would not interrupt the read.
void ignoreSignal(int) {}

TEST_F(DeviceTest, SignalInterruptsABlockedRead) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: the read must return EINTR
  struct sigaction previous {};
  sigaction(SIGUSR2, &action, &previous);
  HidClient reader(key->devicePath());
  std::promise<pthread_t> started;
  auto pending = std::async(std::launch::async, [&] {
    started.set_value(pthread_self());
    Report report{};
    const ssize_t n = ::read(reader.fd(), report.data(), report.size());
    // errno belongs to the thread, so it has to be carried back together with the result.
    return std::make_pair(n, errno);
  });
  const pthread_t thread = started.get_future().get();
  std::future_status status = std::future_status::timeout;
  // The thread announces itself before it enters read, so an early signal may arrive too soon to
  // interrupt anything. Repeating it up to 100 times, 50 ms apart, gives the read about five
  // seconds to be hit.
  for (int i = 0; i < 100 && status == std::future_status::timeout; ++i) {
    pthread_kill(thread, SIGUSR2);
    status = pending.wait_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(status, std::future_status::ready);
  const auto [n, error] = pending.get();
  EXPECT_EQ(n, -1);
  EXPECT_EQ(error, EINTR);
  sigaction(SIGUSR2, &previous, nullptr);
}

TEST_F(DeviceTest, UnplugFailsPendingAndLaterIoAndReplugIsANewDevice) {
  HidClient hid(key->devicePath());
  auto pending = std::async(std::launch::async, [&] {
    Report report{};
    const ssize_t n = ::read(hid.fd(), report.data(), report.size());
    return std::make_pair(n, errno);
  });
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_TRUE(key->unplug());
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [n, error] = pending.get();
  EXPECT_EQ(n, -1);
  EXPECT_EQ(error, ENODEV);

  EXPECT_EQ(hid.write(Report{}), ENODEV);
  pollfd pfd{hid.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 1000), 1);
  // poll reports these two conditions even though only POLLIN was requested.
  EXPECT_TRUE(pfd.revents & (POLLERR | POLLHUP));
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link left at the path would still count as
  // present.
  EXPECT_NE(lstat(key->devicePath().c_str(), &st), 0) << "the device path is gone";
  EXPECT_FALSE(HidClient(key->hidrawPath()).isOpen());

  ASSERT_TRUE(key->plug());
  // Checked after plug so that a working device exists again; the old descriptor must not be
  // attached to it.
  EXPECT_EQ(hid.write(Report{}), ENODEV) << "a handle of the old device stays dead";
  HidClient fresh(key->devicePath());
  ASSERT_TRUE(fresh.isOpen());
  EXPECT_NE(fresh.init(), 0u);
}

}  // namespace

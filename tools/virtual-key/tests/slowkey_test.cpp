// A slow key: "delay clientpin MS" holds back every answer to a clientPIN request, and only those,
// until it is switched off.
#include "hidclient.h"
#include "virtualkey/virtualkey.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using testclient::Bytes;
using testclient::HidClient;
using virtualkey::cbor::Value;

constexpr int kDelayMs = 400;

class SlowKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    key = virtualkey::VirtualKey::start({}, &error);
    ASSERT_TRUE(key) << error;
    hid = std::make_unique<HidClient>(key->devicePath());
    cid = hid->init();
    ASSERT_NE(cid, 0u);
  }

  // How long the key took to answer a CBOR request, and the answer's status (-1: none came).
  std::chrono::milliseconds timeCbor(std::uint8_t command, const Bytes& params, int* status) {
    const auto start = std::chrono::steady_clock::now();
    *status = hid->ctap(cid, command, params).status;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  long stateDelay() {
    const auto state = virtualkey::Json::parse(key->stateJson());
    return state ? (*state)["clientPinDelayMs"].asInt() : -1;
  }

  std::unique_ptr<virtualkey::VirtualKey> key;
  std::unique_ptr<HidClient> hid;
  std::uint32_t cid = 0;
};

// protocol 1, the subcommand; no further parameters: the key answers the incomplete ones with a
// status, and that answer is held back as well.
Bytes clientPin(std::uint64_t subCommand) {
  return Value::map().put(1, Value::uint(1)).put(2, Value::uint(subCommand)).encode();
}

TEST_F(SlowKeyTest, HoldsEveryClientPinAnswerAndNoOther) {
  struct Case {
    const char* request;
    std::uint8_t command;
    Bytes params;
    bool held;
  };
  const Case cases[] = {
      {"clientPIN getRetries", 0x06, clientPin(1), true},
      {"clientPIN getKeyAgreement", 0x06, clientPin(2), true},
      {"clientPIN setPIN", 0x06, clientPin(3), true},
      {"clientPIN changePIN", 0x06, clientPin(4), true},
      {"clientPIN getPINToken", 0x06, clientPin(5), true},
      {"clientPIN getUVRetries", 0x06, clientPin(7), true},
      {"getInfo", 0x04, {}, false},
      {"makeCredential (not served)", 0x01, Value::map().encode(), false},
  };
  ASSERT_TRUE(key->command("delay clientpin " + std::to_string(kDelayMs)));
  EXPECT_EQ(stateDelay(), kDelayMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    int status = -1;
    const auto took = timeCbor(c.command, c.params, &status);
    EXPECT_GE(status, 0) << "answered";
    if (c.held) {
      EXPECT_GE(took.count(), kDelayMs);
    } else {
      EXPECT_LT(took.count(), kDelayMs);
    }
  }
  // A ping is no CBOR request at all.
  const auto start = std::chrono::steady_clock::now();
  hid->send(cid, testclient::kPing, {1, 2, 3});
  ASSERT_TRUE(hid->receive(cid, 2000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kDelayMs));
}

// A whole PIN exchange still works, each of its steps slowed, and a power cycle keeps the
// setting; "off" ends it.
TEST_F(SlowKeyTest, PinStepsStaySlowUntilSwitchedOff) {
  ASSERT_TRUE(key->command("delay clientpin " + std::to_string(kDelayMs)));
  ASSERT_TRUE(key->powerCycle());
  hid = std::make_unique<HidClient>(key->devicePath());
  cid = hid->init();
  testclient::PinClient pin(*hid, cid);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pin.setPin("1234"), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2 * kDelayMs))
      << "key agreement and setPIN, each held";
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(pin.token("1234"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2 * kDelayMs));

  ASSERT_TRUE(key->command("delay clientpin off"));
  EXPECT_EQ(stateDelay(), 0);
  int status = -1;
  EXPECT_LT(timeCbor(0x06, clientPin(1), &status).count(), kDelayMs);
  EXPECT_EQ(status, 0);
}

TEST_F(SlowKeyTest, RefusesMalformedSettings) {
  for (const char* line : {"delay clientpin", "delay clientpin -5", "delay clientpin soon", "delay getinfo 100",
                           "delay clientpin 100 200"}) {
    EXPECT_FALSE(key->command(line)) << line;
  }
  EXPECT_EQ(stateDelay(), 0);
}

}  // namespace

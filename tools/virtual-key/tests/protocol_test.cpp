// CTAPHID and CTAP2 as the key speaks them, including its answers to bad input and the faults
// a test can order.
#include "hidclient.h"
#include "virtualkey/virtualkey.h"

#include <gtest/gtest.h>

#include <future>
#include <random>

namespace {

using testclient::Bytes;
using testclient::HidClient;
using testclient::Report;
using virtualkey::cbor::Value;

// Every test gets its own key, client and allocated channel from SetUp. Tests that power-cycle or
// replace the key must renew hid and cid as well, since the helpers use whatever these members
// hold.
class ProtocolTest : public ::testing::Test {
 protected:
  // Tests may call this again to replace the key. The new key is started before the assignment
  // destroys the old one, so both exist for a moment unless the caller resets the members first. A
  // failed ASSERT returns from this function alone, not from the calling test.
  void start(virtualkey::Options options = {}) {
    std::string error;
    key = virtualkey::VirtualKey::start(options, &error);
    ASSERT_TRUE(key) << error;
    hid = std::make_unique<HidClient>(key->devicePath());
    cid = hid->init();
    ASSERT_NE(cid, 0u);
  }
  void SetUp() override { start(); }

  // The CTAPHID error the key answers a single packet with, or -1.
  int errorFor(const Report& packet, std::uint32_t answerCid) {
    // Silence for the two seconds, an answer with another command and an error whose payload is
    // not exactly one byte all become -1, which no expected error code equals.
    hid->write(packet);
    auto answer = hid->receive(answerCid, 2000);
    if (!answer || answer->command != testclient::kError || answer->payload.size() != 1) return -1;
    return answer->payload[0];
  }

  // A getInfo on the fixture's own channel needs no PIN or touch, so it shows that the key has
  // returned to normal service. Entry 3 must be present, so a bare success status does not pass.
  bool stillAnswers() {
    auto info = hid->ctap(cid, 0x04, {});
    return info.status == 0 && info.body && info.body->find(3);
  }

  // Members are destroyed in reverse order, so hid closes its handle before the key behind it goes
  // away. Keep key declared first.
  std::unique_ptr<virtualkey::VirtualKey> key;
  std::unique_ptr<HidClient> hid;
  std::uint32_t cid = 0;
};

TEST_F(ProtocolTest, InitAllocatesChannelsAndDescribesTheKey) {
  const Bytes nonce = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  hid->send(testclient::kBroadcast, testclient::kInit, nonce);
  auto answer = hid->receive(testclient::kBroadcast);
  ASSERT_TRUE(answer);
  // The 17 bytes are the 8-byte nonce, the 4-byte channel at offset 8, four version bytes from
  // offset 12 and the capability flags at offset 16.
  ASSERT_EQ(answer->payload.size(), 17u);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), answer->payload.begin()));
  const Bytes channel(answer->payload.begin() + 8, answer->payload.begin() + 12);
  EXPECT_NE(testclient::HidClient::cidOf(Report{channel[0], channel[1], channel[2], channel[3]}), cid);
  EXPECT_EQ(answer->payload[12], 2) << "CTAPHID protocol version";
  // 0x0D is 0x01 for wink, 0x04 for CBOR and 0x08 for the absence of CTAP1 messages.
  EXPECT_EQ(answer->payload[16], 0x0D) << "wink, CBOR, no CTAP1 messages";

  // INIT on an allocated channel resynchronises it and keeps it.
  hid->send(cid, testclient::kInit, nonce);
  // The answer is awaited on the channel itself and not on broadcast, and the channel number
  // inside it must be the one already held.
  answer = hid->receive(cid);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->command, testclient::kInit);
  EXPECT_EQ(HidClient::cidOf(Report{answer->payload[8], answer->payload[9], answer->payload[10], answer->payload[11]}),
            cid);
}

TEST_F(ProtocolTest, LongMessagesGoBothWays) {
  // 7609 is the most a message can carry: 57 bytes in the first 64-byte report and 59 in each of
  // 128 continuation reports, 57 + 128 * 59.
  Bytes longest(7609);
  // Multiplying by 7 and keeping the low byte repeats after 256 positions, which is no multiple of
  // the 59-byte packet payload, so swapped or lost packets change the echo.
  for (std::size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<std::uint8_t>(i * 7);
  hid->send(cid, testclient::kPing, longest);
  auto echo = hid->receive(cid);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->payload, longest);
}

TEST_F(ProtocolTest, TransportErrorsCarryTheStandardCodes) {
  // Flipping eight bits guarantees a number different from cid, and this test has allocated no
  // other channel.
  const std::uint32_t stranger = cid ^ 0x00FF0000;
  struct Case {
    const char* what;
    Report packet;
    std::uint32_t answerCid;
    int error;
  };
  // The last argument of packet is the announced length, and a single packet is sent per case. The
  // limits are therefore judged from the header: 7 is one short of the nonce, 7610 one more than
  // the longest message.
  const Case cases[] = {
      {"channel 0", HidClient::packet(0, testclient::kPing, 0), 0, 0x0B},
      {"unallocated channel", HidClient::packet(stranger, testclient::kPing, 0), stranger, 0x0B},
      {"broadcast for no INIT", HidClient::packet(testclient::kBroadcast, testclient::kPing, 0), testclient::kBroadcast,
       0x0B},
      {"INIT nonce too short", HidClient::packet(testclient::kBroadcast, testclient::kInit, 7), testclient::kBroadcast,
       0x03},
      {"unknown command", HidClient::packet(cid, 0xC1, 0), cid, 0x01},
      {"CTAP1 message", HidClient::packet(cid, testclient::kMsg, 0), cid, 0x01},
      {"keep-alive from the host", HidClient::packet(cid, testclient::kKeepalive, 0), cid, 0x01},
      {"longer than 128 packets", HidClient::packet(cid, testclient::kPing, 7610), cid, 0x03},
      {"empty CBOR message", HidClient::packet(cid, testclient::kCbor, 0), cid, 0x03},
  };
  for (const auto& c : cases) EXPECT_EQ(errorFor(c.packet, c.answerCid), c.error) << c.what;
  EXPECT_TRUE(stillAnswers());
}

TEST_F(ProtocolTest, SequenceErrorsAndBusyChannels) {
  // A continuation packet out of order.
  hid->write(HidClient::packet(cid, testclient::kPing, 100));
  Report wrongSequence = HidClient::packet(cid, 0x01, 0);
  // A clear high bit in byte 4 marks a continuation packet, and the rest is its sequence number.
  // The first continuation should carry 0, so 1 is out of order.
  wrongSequence[4] = 1;
  EXPECT_EQ(errorFor(wrongSequence, cid), 0x04);

  // A new message on the channel while one is incomplete.
  hid->write(HidClient::packet(cid, testclient::kPing, 100));
  // The length of 1 fits in one packet, so this PING would be valid on an idle channel; the
  // unfinished one before it is what makes it a sequence error.
  EXPECT_EQ(errorFor(HidClient::packet(cid, testclient::kPing, 1), cid), 0x04);

  // Another channel while a message is incomplete.
  HidClient other(key->devicePath());
  const std::uint32_t otherCid = other.init();
  // This start works only if the sequence error above discarded the earlier message. Otherwise it
  // would draw another 0x04 on cid, and the wait for the timeout below would meet that first.
  hid->write(HidClient::packet(cid, testclient::kPing, 100));
  // errorFor writes and listens through hid, although other allocated the channel. The channel
  // number in the packet decides who is speaking, not the open handle.
  EXPECT_EQ(errorFor(HidClient::packet(otherCid, testclient::kPing, 1), otherCid), 0x06);
  // ... and the incomplete message times out.
  auto timeout = hid->receive(cid, 5000);
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->command, testclient::kError);
  // 0x05 is the message timeout. It arrives although another channel was refused in the meantime,
  // so the busy answer did not drop the unfinished message.
  EXPECT_EQ(timeout->payload, Bytes{0x05});
  EXPECT_TRUE(stillAnswers());
}

TEST_F(ProtocolTest, BadCtap2RequestsGetStatusBytes) {
  // Each 0x81 opens an array of one element, so 40 of them make 40 levels.
  const Bytes deep(40, 0x81);  // arrays nested deeper than any request
  struct Case {
    const char* what;
    std::uint8_t command;
    Bytes params;
    int status;
  };
  // The statuses separate the stages of checking: 0x12 for malformed CBOR, 0x11 for a wrong type,
  // 0x14 for a missing parameter, 0x02 for a bad value and 0x3E for an unknown subcommand. The
  // absurd count announces 2^64 - 1 array elements and supplies none. The 1300-byte string fits
  // the transport's 7609 bytes, so its 0x39 comes from the CTAP2 size limit.
  const Case cases[] = {
      {"unknown command", 0x55, {}, 0x01},
      {"makeCredential is not served", 0x01, {0xA0}, 0x01},
      {"clientPIN without parameters", 0x06, {}, 0x14},
      {"not CBOR", 0x06, {0xFF}, 0x12},
      {"truncated map", 0x06, {0xA2, 0x01, 0x01}, 0x12},
      {"trailing bytes", 0x06, {0xA1, 0x01, 0x01, 0x00}, 0x12},
      {"indefinite length", 0x06, {0xBF, 0x01, 0x01, 0xFF}, 0x12},
      {"duplicate keys", 0x06, {0xA2, 0x01, 0x01, 0x01, 0x01}, 0x12},
      {"absurd element count", 0x06, {0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x12},
      {"nested too deep", 0x06, deep, 0x12},
      {"not a map", 0x06, {0x01}, 0x11},
      {"pinProtocol as text", 0x06, {0xA2, 0x01, 0x61, 0x31, 0x02, 0x01}, 0x11},
      {"no subCommand", 0x06, {0xA1, 0x01, 0x01}, 0x14},
      {"pinProtocol 2", 0x06, {0xA2, 0x01, 0x02, 0x02, 0x01}, 0x02},
      {"unknown PIN subCommand", 0x06, {0xA2, 0x01, 0x01, 0x02, 0x18, 0x42}, 0x3E},
      {"getPINToken without a key", 0x06, {0xA2, 0x01, 0x01, 0x02, 0x05}, 0x14},
      {"getPINToken, no PIN set", 0x06,
       Value::map()
           .put(1, Value::uint(1))
           .put(2, Value::uint(5))
           .put(3, Value::map())
           .put(6, Value::bytes(Bytes(16)))
           .encode(),
       0x35},
      {"fingerprint without modality", 0x40, {0xA1, 0x02, 0x07}, 0x14},
      {"fingerprint, other modality", 0x40, {0xA2, 0x01, 0x02, 0x02, 0x07}, 0x02},
      {"fingerprint, unknown subCommand", 0x40, {0xA2, 0x01, 0x01, 0x02, 0x18, 0x99}, 0x3E},
      {"enrolment without pinProtocol", 0x40, {0xA2, 0x01, 0x01, 0x02, 0x01}, 0x14},
      {"enrolment without pinAuth", 0x40, {0xA3, 0x01, 0x01, 0x02, 0x01, 0x04, 0x01}, 0x36},
      {"enrolment, bad pinAuth", 0x40,
       Value::map()
           .put(1, Value::uint(1))
           .put(2, Value::uint(1))
           .put(4, Value::uint(1))
           .put(5, Value::bytes(Bytes(16)))
           .encode(),
       0x33},
      {"subCommandParams not a map", 0x40, {0xA3, 0x01, 0x01, 0x02, 0x07, 0x03, 0x01}, 0x11},
      {"getModality not a boolean", 0x40, {0xA1, 0x06, 0x01}, 0x11},
      {"vendor list, none enrolled", 0x40, {0xA2, 0x01, 0x01, 0x02, 0x18, 0xF0}, 0x2C},
      {"larger than maxMsgSize", 0x06, Value::map().put(1, Value::bytes(Bytes(1300))).encode(), 0x39},
  };
  // All cases run against one key in this order, so a refused request must leave no state that
  // changes the next answer.
  for (const auto& c : cases) EXPECT_EQ(hid->ctap(cid, c.command, c.params).status, c.status) << c.what;
  EXPECT_TRUE(stillAnswers());
}

TEST_F(ProtocolTest, SurvivesRandomPackets) {
  HidClient other(key->devicePath());
  const std::uint32_t otherCid = other.init();
  // A fixed seed gives the same sequence of random numbers on each run, so a failure can be
  // repeated; the channel numbers the key hands out are the part that may vary.
  std::mt19937 random(20261215);
  const std::uint32_t cids[] = {cid, otherCid, testclient::kBroadcast, 0, 0x12345678};
  for (int i = 0; i < 3000; ++i) {
    Report packet{};
    for (auto& b : packet) b = static_cast<std::uint8_t>(random());
    const std::uint32_t target = cids[random() % 5];
    // The channel number goes out with its highest byte first: 0x12345678 becomes 0x12, 0x34,
    // 0x56, 0x78 in bytes 0 to 3.
    for (int b = 0; b < 4; ++b) packet[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(target >> (24 - 8 * b));
    // Mostly valid commands with random lengths and contents, some random bytes.
    static const std::uint8_t commands[] = {testclient::kPing,
                                            testclient::kInit,
                                            testclient::kCbor,
                                            testclient::kCancel,
                                            testclient::kWink,
                                            0x00,
                                            0x05,
                                            0x7F};
    // About three packets in four get a listed command byte. The last three in the list have a
    // clear high bit, so they arrive as continuation packets, mostly without a message to
    // continue.
    if (random() % 4) packet[4] = commands[random() % 8];
    // Half of the CBOR packets get a length from 1 to 56, which fits the 57 bytes of a first
    // packet, and a command byte of 0x06 or 0x40. They are complete at once and reach the request
    // parsers, where a random length would mostly leave the message unfinished.
    if (packet[4] == testclient::kCbor && random() % 2) {
      packet[5] = 0;
      packet[6] = static_cast<std::uint8_t>(1 + random() % 56);
      packet[7] = static_cast<std::uint8_t>(random() % 2 ? 0x06 : 0x40);
    }
    hid->write(packet);
    // Reading with no wait empties the answers that have already arrived, so they do not pile up
    // over 3000 packets.
    while (hid->read(0)) {
    }
  }
  // Drain whatever is still coming, then the key must still be itself.
  while (hid->read(1500)) {
  }
  EXPECT_EQ(key->command("fault clear").ok, true);
  HidClient fresh(key->devicePath());
  // A new handle and channel keep this check independent of the state in which the random packets
  // left cid and otherCid.
  const std::uint32_t freshCid = fresh.init();
  ASSERT_NE(freshCid, 0u);
  auto info = fresh.ctap(freshCid, 0x04, {});
  EXPECT_EQ(info.status, 0);
}

TEST_F(ProtocolTest, WaitsSendKeepalivesAndEndOnCancelFromAnotherHandle) {
  // Enrolment needs a PIN token, as a request without valid authentication would be refused before
  // any wait for a finger.
  ASSERT_TRUE(key->setPin("1234"));
  testclient::PinClient pin(*hid, cid);
  auto token = pin.token("1234");
  ASSERT_TRUE(token);

  Bytes keepalives;
  // ctap blocks until the enrolment ends, so it runs on its own thread. That thread uses hid and
  // fills keepalives until get() returns; the test must touch neither before then.
  auto enrolment = std::async(std::launch::async, [&] {
    return hid->ctap(cid, 0x40, testclient::fingerprintRequest(0x01, Value::map(), *token), 5000, &keepalives);
  });
  // Without this wait the PING below could reach the key before the enrolment does and be echoed
  // instead of refused.
  ASSERT_TRUE(key->waitFor("finger", 5000));
  // A second client is refused while the key waits; a CANCEL on the waiting channel, sent on
  // another handle, ends the wait.
  HidClient second(key->devicePath());
  // INIT is still served while the key waits for a finger; it is the PING on the new channel that
  // gets 0x06, channel busy.
  const std::uint32_t secondCid = second.init();
  second.send(secondCid, testclient::kPing, {1});
  auto busy = second.receive(secondCid);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->command, testclient::kError);
  EXPECT_EQ(busy->payload, Bytes{0x06});
  // The pause gives the key time to send several keep-alives, of which at least two are required
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  second.send(cid, testclient::kCancel, {});
  const auto result = enrolment.get();
  // 0x2D is the status for a command ended by CANCEL. The enrolment gets this final answer on its
  // own channel, while the CANCEL itself gets none.
  EXPECT_EQ(result.status, 0x2D);
  ASSERT_GE(keepalives.size(), 2u);
  // Status 2 means that the key waits for the user; 1, still processing, would be wrong during a
  // wait for a finger.
  EXPECT_TRUE(std::all_of(keepalives.begin(), keepalives.end(), [](std::uint8_t s) { return s == 2; }));
  EXPECT_TRUE(stillAnswers());
}

// A reset is allowed only for a while after power-up, as real keys do; a power cycle opens the
// window again.
TEST_F(ProtocolTest, ResetOnlyWithinTheWindowAfterPowerUp) {
  virtualkey::Options options;
  options.config.resetOnlyAfterPowerUp = true;
  options.config.resetWindowMs = 300;
  // SetUp has already started a key with default options. The client goes first and then the key,
  // so that the old one is gone before its replacement starts.
  hid.reset();
  key.reset();
  ASSERT_NO_FATAL_FAILURE(start(options));
  ASSERT_TRUE(key->setPin("1234"));
  // With touches supplied automatically, the first reset cannot fail for want of one, so its
  // refusal must come from the elapsed time.
  ASSERT_TRUE(key->autoTouch(10));
  // 400 ms is safely past the 300 ms window set above.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(hid->ctap(cid, 0x07, {}, 2000).status, 0x30) << "too late";
  EXPECT_TRUE((*virtualkey::Json::parse(key->stateJson()))["authenticator"]["pinSet"].asBool());

  ASSERT_TRUE(key->powerCycle());
  hid = std::make_unique<HidClient>(key->devicePath());  // a power cycle ends every open handle
  // The request below must arrive within 300 ms of the power cycle, so nothing slow belongs
  // between here and there.
  cid = hid->init();
  EXPECT_EQ(hid->ctap(cid, 0x07, {}, 2000).status, 0x00) << "just after power-up";
  EXPECT_FALSE((*virtualkey::Json::parse(key->stateJson()))["authenticator"]["pinSet"].asBool());
}

TEST_F(ProtocolTest, InitOnTheWaitingChannelAbandonsTheCommand) {
  // An automatic touch would complete the reset before INIT could abandon it.
  ASSERT_TRUE(key->autoOff());
  hid->send(cid, testclient::kCbor, {0x07});  // reset, waits for a touch
  ASSERT_TRUE(key->waitFor("touch", 5000));
  const Bytes nonce = {1, 1, 2, 3, 5, 8, 13, 21};
  hid->send(cid, testclient::kInit, nonce);
  // The INIT answer comes, the reset never answers, and the key is idle again.
  for (;;) {
    // Keep-alives sent during the wait may still be queued ahead of the INIT answer, so they are
    // skipped. A CBOR answer fails the test, and two seconds of silence end the loop.
    auto answer = hid->receive(cid, 2000);
    ASSERT_TRUE(answer);
    if (answer->command == testclient::kInit) break;
    ASSERT_NE(answer->command, testclient::kCbor);
  }
  EXPECT_TRUE(key->waitFor("idle", 5000));
  // A reset that was still pending would be completed by this touch and answer on cid, which the
  // next line would catch.
  ASSERT_TRUE(key->touch());
  EXPECT_FALSE(hid->receive(cid, 300)) << "the abandoned reset stays silent";
  EXPECT_TRUE(stillAnswers());
}

TEST_F(ProtocolTest, FaultsHitTheNextAnswerOnly) {
  struct Case {
    const char* fault;
    // The check receives the raw answer or nothing, since for two of the faults a missing answer
    // is the correct result.
    std::function<void(const std::optional<testclient::Message>&)> check;
  };
  const Case cases[] = {
      {"silence", [](const auto& answer) { EXPECT_FALSE(answer); }},
      {"hid-error 6",
       [](const auto& answer) {
         ASSERT_TRUE(answer);
         EXPECT_EQ(answer->command, testclient::kError);
         EXPECT_EQ(answer->payload, Bytes{6});
       }},
      {"status 0x31",
       [](const auto& answer) {
         ASSERT_TRUE(answer);
         EXPECT_EQ(answer->payload, Bytes{0x31});
       }},
      {"garbage",
       [](const auto& answer) {
         ASSERT_TRUE(answer);
         ASSERT_FALSE(answer->payload.empty());
         EXPECT_EQ(answer->payload[0], 0);
         // Byte 0 is the status and claims success, so decoding starts at byte 1 and has to fail
         // there.
         EXPECT_FALSE(virtualkey::cbor::decode(answer->payload.data() + 1, answer->payload.size() - 1));
       }},
      {"wrong-channel", [](const auto& answer) { EXPECT_FALSE(answer) << "nothing on the asking channel"; }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(key->fault(c.fault)) << c.fault;
    hid->send(cid, testclient::kCbor, {0x04});
    // The request is sent without ctap so that the bare message can be examined. The cases that
    // expect silence use up the whole 700 ms.
    c.check(hid->receive(cid, 700));
    // A normal answer here shows that the fault was used up by the one request before it.
    EXPECT_TRUE(stillAnswers()) << "after " << c.fault;
  }

  ASSERT_TRUE(key->fault("delay 400"));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(stillAnswers());
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));

  // A fault for any command hits PING too; one for CBOR answers leaves PING alone.
  ASSERT_TRUE(key->fault("hid-error 0x7F any"));
  hid->send(cid, testclient::kPing, {1});
  auto ping = hid->receive(cid, 2000);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->command, testclient::kError);
  ASSERT_TRUE(key->fault("status 0x01"));
  // The fault ordered above stays armed, because it waits for a CBOR answer and this PING is not
  // one.
  hid->send(cid, testclient::kPing, {1});
  ping = hid->receive(cid, 2000);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->command, testclient::kPing);
}

// A fault can wait for a later answer; an error refuses the request before the key acts on it,
// while a mangled or lost answer follows a request the key has carried out.
TEST_F(ProtocolTest, FaultsAimedAtALaterAnswer) {
  struct Case {
    const char* fault;
    bool pinSetAfterwards;
    bool pluggedAfterwards;
  };
  const Case cases[] = {
      {"status 0x31 after 1", false, true},
      {"hid-error 0x7F after 1", false, true},
      {"garbage after 1", true, true},
      {"unplug after 1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Each case needs a new key, because the PIN set or the unplugging in one case would spoil the
    // next.
    start();
    ASSERT_TRUE(key->fault(c.fault));
    testclient::PinClient pin(*hid, cid);
    // The returned status is ignored since it differs by fault; what counts is the key's state.
    // "after 1" lets the key agreement answer pass and hits the one to setPIN.
    pin.setPin("1234");  // key agreement first, then the PIN: the second answer
    // The state is read through the control object and not over HID, so it can be had even after
    // the key is unplugged.
    const auto state = virtualkey::Json::parse(key->stateJson());
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["authenticator"]["pinSet"].asBool(), c.pinSetAfterwards);
    EXPECT_EQ((*state)["plugged"].asBool(), c.pluggedAfterwards);
    // This shows that the fault really fired; otherwise an unharmed exchange could pass for a case
    // that expects the PIN to be set.
    EXPECT_FALSE((*state)["faultPending"].asBool());
    if (c.pluggedAfterwards) {
      EXPECT_TRUE(stillAnswers());
    }
  }
  EXPECT_FALSE(key->fault("garbage after")) << "a count is needed";
  EXPECT_FALSE(key->fault("garbage after -1"));
  // The scope word and the count can be combined, with "any" standing before "after".
  EXPECT_TRUE(key->fault("status 0x31 any after 2"));
}

TEST_F(ProtocolTest, PinRulesOfProtocolOne) {
  testclient::PinClient pin(*hid, cid);
  // Three characters are one short of the minimum, and the four of "1234" below are just enough.
  EXPECT_EQ(pin.setPin("123"), 0x37);
  EXPECT_EQ(pin.setPin(std::string(64, '7')), 0x37) << "64 bytes leave no room for the terminating zero";
  EXPECT_EQ(pin.setPin("1234"), 0);
  int status = 0;
  EXPECT_FALSE(pin.token("4321", &status));
  EXPECT_EQ(status, 0x31);
  // One wrong attempt, answered with 0x31, does not block the right PIN.
  const auto first = pin.token("1234");
  ASSERT_TRUE(first);
  ASSERT_TRUE(key->powerCycle());
  hid = std::make_unique<HidClient>(key->devicePath());
  cid = hid->init();
  // The earlier PinClient was built on the client and channel that the power cycle ended, so a new
  // one is needed. The PIN itself outlives the cycle, as the second token shows.
  testclient::PinClient again(*hid, cid);
  const auto second = again.token("1234");
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second) << "a new PIN token every power cycle";
}

}  // namespace

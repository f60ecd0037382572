// What tests and demos do with the library: start a key, drive a whole enrolment with refused
// samples, cancel, reset, unplug and replug, and read the state and the trace; in this process
// and as a child process, with the mount always gone afterwards.
#include "hidclient.h"
#include "virtualkey/virtualkey.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

using testclient::Bytes;
using testclient::HidClient;
using virtualkey::Json;
using virtualkey::cbor::Value;

// Looks for a space followed by the directory in /proc/self/mounts, where spaces separate the
// fields. No space follows the directory in the search, so a mount below it counts too: asked for
// /tmp/k, a line with " /tmp/k/mnt " gives true. If the file cannot be read, the answer is false.
bool mounted(const std::string& directory) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    if (line.find(" " + directory) != std::string::npos) return true;
  }
  return false;
}

// Polls the condition up to 500 times with 20 ms between tries, so it gives up after about 10 s
// plus the time the condition itself takes. The condition may run many times, so it has to bear
// being repeated.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Takes a fresh dump on every call, so a caller that wants several values from one moment keeps
// the result. A dump that does not parse is recorded with EXPECT, as ASSERT cannot be used in a
// function that returns a value, and an empty Json is handed back.
Json state(virtualkey::KeyControl& key) {
  auto parsed = Json::parse(key.stateJson());
  EXPECT_TRUE(parsed);
  return parsed ? *parsed : Json();
}

// Enrols one finger through the key's file; the samples' statuses and what remained after each.
std::vector<std::pair<int, int>> enrol(HidClient& hid, std::uint32_t cid, const Bytes& token, Bytes* templateId) {
  std::vector<std::pair<int, int>> samples;
  auto answer = hid.ctap(cid, 0x40, testclient::fingerprintRequest(0x01, Value::map(), token));
  // A refused begin leaves the list empty and templateId untouched; the caller's comparison with
  // the expected samples then fails.
  if (answer.status != 0 || !answer.body) return samples;
  *templateId = answer.body->find(4)->byteString();
  int remaining = static_cast<int>(answer.body->find(6)->rawArgument());
  samples.emplace_back(static_cast<int>(answer.body->find(5)->rawArgument()), remaining);
  // A refused sample leaves the remaining count as it was, so the loop asks again and ends when
  // the count reaches 0 or a request fails. The captures name the template by the id from the
  // begin answer.
  while (remaining > 0) {
    answer = hid.ctap(cid, 0x40,
                      testclient::fingerprintRequest(0x02, Value::map().put(1, Value::bytes(*templateId)), token));
    if (answer.status != 0 || !answer.body) break;
    remaining = static_cast<int>(answer.body->find(6)->rawArgument());
    samples.emplace_back(static_cast<int>(answer.body->find(5)->rawArgument()), remaining);
  }
  return samples;
}

TEST(Library, EnrolCancelResetReplugWithStateAndTrace) {
  const std::string tracePath =
      std::filesystem::temp_directory_path() / ("virtual-key-trace-" + std::to_string(getpid()));
  // The counts at the end are exact, so lines left by an earlier process with the same id must not
  // be in the file.
  std::filesystem::remove(tracePath);
  virtualkey::Options options;
  options.tracePath = tracePath;
  options.startPlugged = false;
  std::string error;
  auto key = virtualkey::VirtualKey::start(options, &error);
  ASSERT_TRUE(key) << error;
  struct stat st;
  EXPECT_NE(lstat(key->devicePath().c_str(), &st), 0) << "not plugged yet";
  ASSERT_TRUE(key->setPin("1234"));
  ASSERT_TRUE(key->plug());

  HidClient hid(key->devicePath());
  std::uint32_t cid = hid.init();
  testclient::PinClient pin(hid, cid);
  auto token = pin.token("1234");
  ASSERT_TRUE(token);

  // A whole enrolment with two refused samples and a failed one.
  ASSERT_TRUE(key->autoFinger(10, {0, 3, 0, 7, 0, 11, 0, 0}));
  Bytes templateId;
  const auto samples = enrol(hid, cid, *token, &templateId);
  // Pairs of sample status and samples still needed. Five good samples complete the enrolment: the
  // first 0 brings the count to 4, the 3 leaves it there, the next 0 makes it 3, and so on past 7
  // and 11 until the last two zeros give 1 and 0.
  const std::vector<std::pair<int, int>> expected = {{0, 4}, {3, 4}, {0, 3}, {7, 3}, {0, 2}, {11, 2}, {0, 1}, {0, 0}};
  EXPECT_EQ(samples, expected);
  Json s = state(*key);
  ASSERT_EQ(s["authenticator"]["templates"].size(), 1u);
  EXPECT_EQ(s["authenticator"]["templates"][0]["id"].asString(), virtualkey::cbor::hex(templateId));

  // An enrolment cancelled while the key waits for the finger.
  ASSERT_TRUE(key->command("auto-finger off").ok);
  // ctap() waits for the answer, so it runs on a thread of its own while the test goes on.
  // std::launch::async is needed: a deferred call would not start before get(), and
  // waitFor("finger") would run out of time. The lambda holds cid by reference, so get() has to
  // come before cid is changed further down.
  auto cancelled = std::async(std::launch::async, [&] {
    return hid.ctap(cid, 0x40, testclient::fingerprintRequest(0x01, Value::map(), *token));
  });
  // Without this wait the CANCEL could reach the key before the request it is meant to end.
  ASSERT_TRUE(key->waitFor("finger", 5000));
  // The first client is busy in the other thread, so a second one sends the CANCEL. It uses the
  // same channel id, because a CANCEL ends the request pending on its own channel.
  HidClient other(key->devicePath());
  other.send(cid, testclient::kCancel, {});
  EXPECT_EQ(cancelled.get().status, 0x2D);
  EXPECT_TRUE(state(*key)["authenticator"]["enrollment"].isNull());

  // Unplug and replug: a power cycle that keeps the PIN and the template.
  ASSERT_TRUE(key->unplug());
  EXPECT_FALSE(state(*key)["plugged"].asBool());
  ASSERT_TRUE(key->plug());
  HidClient again(key->devicePath());
  cid = again.init();
  s = state(*key);
  EXPECT_TRUE(s["authenticator"]["pinSet"].asBool());
  EXPECT_EQ(s["authenticator"]["templates"].size(), 1u);
  EXPECT_FALSE(s["authenticator"]["pinTokenIssued"].asBool()) << "the token died with the power";

  // Reset after a touch.
  auto reset = std::async(std::launch::async, [&] { return again.ctap(cid, 0x07, {}); });
  ASSERT_TRUE(key->waitFor("touch", 5000));
  ASSERT_TRUE(key->touch());
  EXPECT_EQ(reset.get().status, 0);
  s = state(*key);
  EXPECT_FALSE(s["authenticator"]["pinSet"].asBool());
  EXPECT_EQ(s["authenticator"]["templates"].size(), 0u);

  // The trace holds the requests, their answers and the waits.
  const auto trace = virtualkey::readTrace(tracePath);
  auto count = [&](const std::function<bool(const Json&)>& match) {
    return std::count_if(trace.begin(), trace.end(), match);
  };
  EXPECT_EQ(count([](const Json& l) { return l["dir"].asString() == "waited" && l["sampleStatus"].asInt() == 3; }), 1);
  EXPECT_EQ(
      count([](const Json& l) { return l["dir"].asString() == "waited" && l["outcome"].asString() == "cancelled"; }),
      1);
  EXPECT_GE(count([](const Json& l) { return l["name"].asString() == "reset"; }), 1);
  EXPECT_GE(count([](const Json& l) { return l["dir"].asString() == "answer" && l["status"].asString() == "0x2d"; }),
            1);
  EXPECT_EQ(count([](const Json& l) { return l["dir"].asString() == "power"; }), 3);  // on, off, on
  // Copied out first, because the key object is gone after key.reset() and the directory is
  // checked after that.
  const std::string directory = key->directory();
  key.reset();
  std::filesystem::remove(tracePath);
  EXPECT_FALSE(mounted(directory));
  EXPECT_FALSE(std::filesystem::exists(directory)) << "the temporary directory goes with the key";
}

// A refused sample answered with its status byte alone: no body, the enrolment stays open with
// what remains unchanged, and the next good sample goes on from there.
TEST(Library, ARefusedSampleCanBeAnsweredWithItsStatusAlone) {
  std::string error;
  auto key = virtualkey::VirtualKey::start({}, &error);
  ASSERT_TRUE(key) << error;
  ASSERT_TRUE(key->setPin("1234"));
  HidClient hid(key->devicePath());
  const std::uint32_t cid = hid.init();
  testclient::PinClient pin(hid, cid);
  const auto token = pin.token("1234");
  ASSERT_TRUE(token);
  auto begin = [&] { return hid.ctap(cid, 0x40, testclient::fingerprintRequest(0x01, Value::map(), *token)); };
  auto capture = [&](const Bytes& id) {
    return hid.ctap(cid, 0x40, testclient::fingerprintRequest(0x02, Value::map().put(1, Value::bytes(id)), *token));
  };
  auto enrolment = [&] { return state(*key)["authenticator"]["enrollment"]; };

  // On the first sample: the template is begun, but the answer does not name it.
  ASSERT_TRUE(key->refusedFingerBare(5));
  auto answer = begin();
  EXPECT_EQ(answer.status, 5);
  EXPECT_TRUE(answer.raw.empty());
  EXPECT_FALSE(enrolment().isNull()) << "still open";
  EXPECT_EQ(enrolment()["remaining"].asInt(), 5);

  // The client was not told the id of the enrolment left open, so the test begins again instead of
  // capturing. The good sample counts and takes the remaining 5 to 4.
  ASSERT_TRUE(key->finger(0));
  answer = begin();
  ASSERT_EQ(answer.status, 0);
  const Bytes id = answer.body->find(4)->byteString();
  ASSERT_TRUE(key->refusedFingerBare(3));
  answer = capture(id);
  // Here the 3 is the status byte of the whole answer. In the fuller form, which enrol() reads,
  // the status byte is 0 and the sample's status stands under member 5 of the body.
  EXPECT_EQ(answer.status, 3);
  EXPECT_TRUE(answer.raw.empty()) << "no body";
  EXPECT_EQ(enrolment()["id"].asString(), virtualkey::cbor::hex(id));
  EXPECT_EQ(enrolment()["remaining"].asInt(), 4) << "nothing counted";

  ASSERT_TRUE(key->finger(0));
  answer = capture(id);
  ASSERT_EQ(answer.status, 0);
  EXPECT_EQ(answer.body->find(5)->rawArgument(), 0u);
  EXPECT_EQ(answer.body->find(6)->rawArgument(), 3u) << "the enrolment went on";

  // Only a refused sample has a bare form.
  for (const char* line :
       {"finger refused 12 bare", "finger refused 0 bare", "finger good bare", "finger failed 12 bare", "finger 3 bare",
        "finger refused 3 plain", "finger refused 3 bare bare"}) {
    EXPECT_FALSE(key->command(line).ok) << line;
  }
}

TEST(Library, PresetsAndAnotherIdentity) {
  virtualkey::Options options;
  options.config.identity.extensions = {};
  // The value "absent" takes the option out of getInfo altogether, which differs from showing it
  // as false; the loop over member 4 below checks that the name does not occur.
  options.config.identity.options["rk"] = "absent";
  options.config.templateCapacity = 2;
  std::string error;
  auto key = virtualkey::VirtualKey::start(options, &error);
  ASSERT_TRUE(key) << error;
  EXPECT_TRUE(key->setPin("9999"));
  EXPECT_FALSE(key->setPin("123")) << "too short";
  EXPECT_TRUE(key->addTemplate("one"));
  // The id is given in hex: 0102 becomes the two bytes 1 and 2 that the list shows further down.
  // With it the store holds two templates, so the third is refused.
  EXPECT_TRUE(key->command("template add-id 0102 two").ok);
  EXPECT_FALSE(key->addTemplate("three")) << "capacity 2";
  EXPECT_TRUE(key->setPinRetries(3));
  EXPECT_FALSE(key->command("finger refused 12").ok);
  EXPECT_FALSE(key->command("frobnicate").ok);

  HidClient hid(key->devicePath());
  const std::uint32_t cid = hid.init();
  auto info = hid.ctap(cid, 0x04, {});
  ASSERT_EQ(info.status, 0);
  EXPECT_FALSE(info.body->find(2)) << "no extensions, no key 2";
  bool hasRk = false, clientPin = false;
  for (const auto& [name, value] : info.body->find(4)->entries()) {
    hasRk |= name.textString() == "rk";
    if (name.textString() == "clientPin") clientPin = value.boolValue();
  }
  EXPECT_FALSE(hasRk);
  EXPECT_TRUE(clientPin);
  auto retries = hid.ctap(cid, 0x06, {0xA2, 0x01, 0x01, 0x02, 0x01});
  EXPECT_EQ(retries.body->find(3)->rawArgument(), 3u);
  auto list = hid.ctap(cid, 0x40, {0xA2, 0x01, 0x01, 0x02, 0x18, 0xF0});
  ASSERT_EQ(list.status, 0);
  ASSERT_EQ(list.body->find(7)->items().size(), 2u);
  EXPECT_EQ(list.body->find(7)->items()[1].find(1)->byteString(), (Bytes{1, 2}));
  EXPECT_EQ(list.body->find(7)->items()[1].find(2)->textString(), "two");
}

TEST(Library, ChildProcessKeyWithTheControlTool) {
  std::string error;
  virtualkey::Options options;
  options.config.identity.productId = 0x0001;
  auto key = virtualkey::VirtualKeyProcess::start(options, &error, VIRTUAL_KEY_EXECUTABLE_FOR_TESTS);
  ASSERT_TRUE(key) << error;
  const std::string directory = key->directory();
  EXPECT_TRUE(mounted(directory));

  const std::string tool = std::string(VIRTUAL_KEY_EXECUTABLE_FOR_TESTS) + " ctl " + key->controlSocket();
  EXPECT_EQ(std::system((tool + " pin set 4321 >/dev/null").c_str()), 0);
  EXPECT_NE(std::system((tool + " pin set 12 >/dev/null 2>&1").c_str()), 0);
  EXPECT_TRUE(state(*key)["authenticator"]["pinSet"].asBool());
  EXPECT_EQ(state(*key)["productId"].asString(), "0001");

  HidClient hid(key->devicePath());
  const std::uint32_t cid = hid.init();
  ASSERT_NE(cid, 0u);
  // With touches given automatically, the reset needs no second thread: ctap() below can wait for
  // its answer here.
  ASSERT_TRUE(key->autoTouch(20));
  EXPECT_EQ(hid.ctap(cid, 0x07, {}).status, 0);
  EXPECT_FALSE(state(*key)["authenticator"]["pinSet"].asBool());

  key.reset();
  EXPECT_FALSE(mounted(directory));
  EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST(Library, AKilledKeyLeavesNoMountBehind) {
  std::string error;
  auto key = virtualkey::VirtualKeyProcess::start({}, &error, VIRTUAL_KEY_EXECUTABLE_FOR_TESTS);
  ASSERT_TRUE(key) << error;
  const std::string directory = key->directory();
  ASSERT_TRUE(mounted(directory));
  // SIGKILL cannot be caught, so the child has no chance to unmount or to delete its directory.
  kill(key->pid(), SIGKILL);
  // FUSE's auto-unmount helper notices the dead server; a new key cleans up whatever is left.
  EXPECT_TRUE(eventually([&] {
    // Each try starts a whole new key and drops it again on return, so that its start can clear
    // the dead key's mount. The try counts only if the new key started and the old mount is gone.
    auto another = virtualkey::VirtualKey::start({}, &error);
    return another && !mounted(directory);
  }));
  key.reset();
  EXPECT_FALSE(std::filesystem::exists(directory));
}

}  // namespace

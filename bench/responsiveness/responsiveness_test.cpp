// The benchmark's own arithmetic: the longest stall between heartbeats inside a flow's window,
// and what it reads from the key's trace (which request a silent key must strike, when the key
// is done, which requests fell into a stall).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "heartbeat.h"
#include "keytrace.h"

namespace {

using responsiveness::Clock;
using std::chrono::milliseconds;

// The start and the end of the window bound a stall just as beats do, and a beat outside the
// window counts for nothing. For beats 0, 30, 31 and the window 5 to 31, the beat at 0 is too
// early, so the stall runs from 5 to 30: 25 ms, starting at 5.
TEST(LongestStall, CountsOnlyTheFlowsWindow) {
  const Clock::time_point zero{};
  // Times are fixed offsets from the clock's epoch; no real time passes, so the expected lengths
  // are exact.
  auto at = [zero](int ms) { return zero + milliseconds(ms); };
  struct Case {
    const char* what;
    std::vector<int> beats;
    int from, to;
    int longestMs, startsAtMs;
  };
  // In the fourth case the 500 ms gap ends at 500, before the window opens at 501; what remains is
  // 502 to 510, which is 8 ms. Without beats the whole window is the stall (20 to 60), and an
  // empty window gives length zero at its own start.
  const Case cases[] = {
      {"a gap between beats", {0, 1, 2, 40, 41}, 0, 41, 38, 2},
      {"a gap before the first beat after the start", {0, 30, 31}, 5, 31, 25, 5},
      {"a gap after the last beat, up to the end", {10, 11, 12}, 10, 100, 88, 12},
      {"a long gap that ends before the window", {0, 500, 501, 502, 510}, 501, 510, 8, 502},
      {"a window without beats", {0, 100}, 20, 60, 40, 20},
      {"an empty window", {0, 1, 2}, 5, 5, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Clock::time_point> beats;
    for (int ms : c.beats) beats.push_back(at(ms));
    const responsiveness::Stall stall = responsiveness::longestStall(beats, at(c.from), at(c.to));
    EXPECT_EQ(stall.length, milliseconds(c.longestMs));
    EXPECT_EQ(stall.startsAt, at(c.startsAtMs));
  }
}

class KeyTraceTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time from sharing a trace file.
  void SetUp() override { path = ::testing::TempDir() + "responsiveness_trace_" + std::to_string(::getpid()); }
  void TearDown() override { std::remove(path.c_str()); }
  // Appends, so a test can let the trace grow between two updates. The temporary stream closes at
  // the end of the statement, so the lines are in the file before the next update() reads it.
  void write(const std::string& lines) { std::ofstream(path, std::ios::app) << lines; }
  std::string path;
};

// Five requests and four answers, as the CANCEL gets none. The two clientPIN requests differ in
// entry "2" of their cbor, and the tests expect different names for them: 1 is getRetries, 5 is
// getPINToken.
const char* const kFlow =
    R"({"t":10,"dir":"request","cid":"00000001","hid":"CANCEL"}
{"t":11,"dir":"request","cid":"ffffffff","hid":"INIT"}
{"t":11,"dir":"answer","cid":"ffffffff","hid":"INIT","channel":"00000002"}
{"t":12,"dir":"request","cid":"00000002","hid":"CBOR","command":"0x04","name":"getInfo","cbor":{}}
{"t":12,"dir":"answer","cid":"00000002","hid":"CBOR","status":"0x00","cbor":{}}
{"t":13,"dir":"request","cid":"00000002","hid":"CBOR","command":"0x06","name":"clientPIN","cbor":{"1":1,"2":1}}
{"t":14,"dir":"answer","cid":"00000002","hid":"CBOR","status":"0x00","cbor":{"3":8}}
{"t":20,"dir":"request","cid":"00000002","hid":"CBOR","command":"0x06","name":"clientPIN","cbor":{"1":1,"2":5}}
{"t":21,"dir":"answer","cid":"00000002","hid":"CBOR","status":"0x00","cbor":{}}
)";

// A fault "silence any after N" lets N answered requests pass: INIT and CBOR count, a CANCEL
// (which gets no answer) does not, and requests after the flow's (the driver's own) never match.
TEST_F(KeyTraceTest, FindsTheRequestASilentKeyStrikes) {
  write(kFlow);
  // The driver's own traffic after the flow: an INIT and a PING, which bring the five requests of
  // the flow to seven.
  write(R"({"t":50,"dir":"request","cid":"ffffffff","hid":"INIT"}
{"t":50,"dir":"answer","cid":"ffffffff","hid":"INIT","channel":"00000003"}
{"t":51,"dir":"request","cid":"00000003","hid":"PING","length":1}
)");
  responsiveness::KeyTrace trace(path);
  trace.update();
  ASSERT_EQ(trace.requests(), 7);
  struct Case {
    const char* command;
    // How many requests, counted from the start of the trace, belong to the flow; later ones must
    // not be found.
    int requests;
    bool found;
    int answeredBefore;
    const char* name;
  };
  // The first clientPIN is the fourth request; of the three before it the INIT and getInfo count
  // and the CANCEL does not, hence 2. With only three requests in the flow (CANCEL, INIT, getInfo)
  // there is no clientPIN to find.
  const Case cases[] = {
      {"clientPIN", 5, true, 2, "clientPIN getRetries"},
      {"getInfo", 5, true, 1, "getInfo"},
      {"", 5, true, 0, "INIT"},
      {"", 1, false, 0, ""},           // only a CANCEL in the flow: the driver's INIT is not its
      {"clientPIN", 3, false, 0, ""},  // the flow ended before any PIN request
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " in " + std::to_string(c.requests));
    responsiveness::KeyTrace::Target target;
    ASSERT_EQ(trace.findTarget(c.command, c.requests, &target), c.found);
    if (c.found) {
      EXPECT_EQ(target.answeredBefore, c.answeredBefore);
      EXPECT_EQ(target.name, c.name);
    }
  }
}

TEST_F(KeyTraceTest, QuietOnlyWithNothingOpen) {
  responsiveness::KeyTrace trace(path);
  const auto none = Clock::duration::zero();
  // With an hour here the silenced answer of the last step still counts as open. The expectation
  // after the loop passes zero instead, and the same trace turns quiet.
  const auto longWait = std::chrono::hours(1);
  struct Step {
    const char* line;
    bool quiet;
  };
  // The steps build on each other: each value is the state after all lines so far. A CANCEL opens
  // nothing, the end of the touch wait closes the reset, and an answer marked as silenced leaves
  // its request open.
  const Step steps[] = {
      {R"({"t":1,"dir":"request","cid":"00000002","hid":"CBOR","name":"getInfo","cbor":{}})", false},
      {R"({"t":2,"dir":"answer","cid":"00000002","hid":"CBOR","status":"0x00","cbor":{}})", true},
      {R"({"t":3,"dir":"request","cid":"00000002","hid":"CANCEL"})", true},
      {R"({"t":4,"dir":"request","cid":"00000002","hid":"CBOR","name":"reset","cbor":{}})", false},
      {R"({"t":5,"dir":"wait","cid":"00000002","for":"touch"})", false},
      {R"({"t":6,"dir":"waited","cid":"00000002","outcome":"touched","keepalives":1})", true},
      {R"({"t":7,"dir":"request","cid":"00000002","hid":"CBOR","name":"getInfo","cbor":{}})", false},
      {R"({"t":8,"dir":"answer","cid":"00000002","hid":"CBOR","fault":"silence"})", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    write(std::string(step.line) + "\n");
    trace.update();
    EXPECT_EQ(trace.quiet(none, longWait), step.quiet);
  }
  EXPECT_TRUE(trace.quiet(none, none)) << "a lost answer waited for long enough";
}

TEST_F(KeyTraceTest, NamesTheRequestsInsideAStall) {
  write(kFlow);
  write(R"({"t":100,"dir":"request","cid":"00000003","hid":"PING","length":1}
)");
  responsiveness::KeyTrace trace(path);
  trace.update();
  const Clock::time_point pingMiddle = Clock::now();
  // The PING, the last request in the trace, ties the key's clock to this one. The expectations
  // below need that mapping, so the test stops here if it fails.
  ASSERT_TRUE(trace.calibrate(pingMiddle - milliseconds(1), pingMiddle + milliseconds(1)));
  // The key's time t sits at pingMiddle - (100.5 - t) ms on this clock.
  auto keyTime = [&](double t) {
    return pingMiddle -
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(100.5 - t));
  };
  // The window opens after getInfo's stamps (both 12) and closes between the request (20) and the
  // answer (21) of getPINToken, yet both belong to it; the INIT at 11 does not. The 5 is the
  // number of requests in the flow, which shuts out the PING, the sixth.
  EXPECT_EQ(trace.requestsBetween(keyTime(12.5), keyTime(20.5), 5),
            (std::vector<std::string>{"getInfo", "clientPIN getRetries", "clientPIN getPINToken"}));
  EXPECT_TRUE(trace.requestsBetween(keyTime(30), keyTime(90), 5).empty());
  EXPECT_TRUE(trace.requestsBetween(keyTime(95), keyTime(105), 5).empty()) << "the driver's PING is not the flow's";
}

}  // namespace

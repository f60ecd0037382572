// The command line of quorvex2-soak: how many cycles, and every how many cycles the occasional
// tasks (PIN change, unplug and replug, factory reset) come.
#pragma once

#include <optional>
#include <string>

namespace soak {

struct SoakOptions {
  int cycles = 200;
  int pinChangeEvery = 10;
  int replugEvery = 25;
  int resetEvery = 50;
  // How long the key's sensor takes for each sample.
  int fingerDelayMs = 30;
  // Where the screen of a failed cycle is saved.
  std::string failureFolder = "soak-failures";
  // The program's own log on standard output; dropped unless asked for, as it would bury the
  // soak's report.
  bool verbose = false;
  bool helpAsked = false;
};

// The options of argv; nothing, with the reason in error, for a command line that is wrong.
std::optional<SoakOptions> parseSoakOptions(int argc, char** argv, std::string* error);

extern const char kSoakUsage[];

// True when a task that comes every `every` cycles is due in cycle (counted from 1).
inline bool dueIn(int cycle, int every) { return cycle % every == 0; }

// The counted cycles run (after cycle 0, which does every task once) before the reference
// figures are taken: enough for the program's and Qt's pools and first-use allocations to have
// settled, at most five.
inline int warmUpCycles(int cycles) { return cycles / 4 < 5 ? cycles / 4 : 5; }

}  // namespace soak

// The operations the key-traffic benchmark measures: the key each starts from, our program's
// flow for it (clicked through the GUI driver) and the fido2-token command doing the same.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "driver.h"
#include "virtualkey/virtualkey.h"

namespace keytraffic {

constexpr char kPin[] = "1234";
constexpr char kNewPin[] = "5678";

// What the key holds, and how the "user" answers it, when an operation starts.
struct KeyPreset {
  bool pinSet = false;
  int fingerprints = 0;
  int fingerDelayMs = 200;  // every finger wait is answered with a good sample after this
  int touchDelayMs = 500;   // every touch wait is answered after this
};

// The program on the list of a key, and that key.
struct Session {
  guidriver::Driver& driver;
  virtualkey::KeyControl& key;
};

struct Operation {
  std::string name{};
  KeyPreset preset;
  // What our flow goes through, from the list on (for the table's legend).
  std::string oursSteps{};
  // Our flow from the fingerprint list to the end of the operation; empty when the program has
  // no operation of its own for it (then oursMissing says why).
  std::function<bool(Session&)> ours{};
  std::string oursMissing{};
  // The launch itself is measured: tracing starts before the program starts.
  bool tracesLaunch = false;
  // fido2-token's options (the device path follows) for the preset key; empty: it has none.
  std::function<std::vector<std::string>(virtualkey::KeyControl&)> tokenArguments{};
  std::string tokenStdin{};
  // Whether the key, as it is afterwards, shows the operation done.
  std::function<bool(const virtualkey::Json& authenticator)> done{};
};

const std::vector<Operation>& operations();

}  // namespace keytraffic

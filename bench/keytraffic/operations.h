// The operations the key-traffic benchmark measures: the key each starts from, our program's
// flow for it (clicked through the GUI driver) and the fido2-token commands doing the same.
#pragma once

#include <functional>
#include <optional>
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
  // The supported model with passkey management (the preview command, as fido2-token knows it);
  // off, the key is exactly the one the other operations always had.
  bool passkeyPreview = false;
  std::vector<virtualkey::PasskeyPreset> passkeys{};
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
  // fido2-token's runs for the preset key, one list of options each (the device path follows),
  // run one after the other under one trace; empty: it has no such operation.
  std::function<std::vector<std::vector<std::string>>(virtualkey::KeyControl&)> tokenRuns{};
  // What each run reads on its standard input.
  std::string tokenStdin{};
  // The PINs our flow types; set, the summary checks the row against fido2-token: no more
  // messages, and one key agreement per PIN typed (fido2-token types one per run).
  std::optional<int> pinsTyped{};
  // Whether the key, as it is afterwards, shows the operation done.
  std::function<bool(const virtualkey::Json& authenticator)> done{};
};

const std::vector<Operation>& operations();

}  // namespace keytraffic

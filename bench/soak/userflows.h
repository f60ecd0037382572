// The management tasks of a soak cycle, clicked and typed through the program as a user would,
// and the check of what the key holds and what the program shows after them.
#pragma once

#include <string>
#include <vector>

#include "driver.h"
#include "virtualkey/virtualkey.h"

namespace soak {

class UserFlows {
 public:
  UserFlows(virtualkey::KeyControl& key, guidriver::Driver& driver) : key_(key), driver_(driver) {}

  // Each task starts and, when it succeeds, ends on the list, with the key checked against what
  // the task should have left on it. A task that fails says why in failures().

  // Add fingerprint: the PIN (created as pinToCreate when the key has none), the samples, Done.
  bool enrolOne(const std::string& pinToCreate);
  // The delete button of the first row, the PIN, OK.
  bool deleteFirst();
  // Change PIN: current, new and confirm, OK, and the result screen back to the list.
  bool changePin(const std::string& newPin);
  // Factory Reset: Proceed, OK, the touch the key asks for (its automatic touch).
  bool factoryReset();
  // The key pulled out (the start screen follows) and put back (the list follows).
  bool unplugAndReplug();

  // Waits until the program stands idle on the list: no screen change under way, no worker
  // result pending, the key waiting for nothing. Then compares the key and the list with what
  // the tasks so far should have left.
  bool settleAndCheck(const char* after);

  const std::vector<std::string>& failures() const { return failures_; }
  const std::string& currentPin() const { return pin_; }

 private:
  bool expect(bool happened, const char* what);
  bool waitFor(int tag, const char* what);
  bool typeIntoBoxes(const std::vector<std::string>& texts, const char* screen);
  bool enterPinOnVerifyScreen();
  bool createPin(const std::string& pin);
  // Every difference between the key's state (and the list) and what they should be.
  std::vector<std::string> differencesFromExpected();

  virtualkey::KeyControl& key_;
  guidriver::Driver& driver_;
  // What the user believes the key holds: the PIN last set (empty: none) and the fingerprints.
  std::string pin_;
  int fingerprints_ = 0;
  std::vector<std::string> failures_;
};

}  // namespace soak

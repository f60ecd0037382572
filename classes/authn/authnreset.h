// authenticatorReset (0x07): returns the key to its factory state. The key answers only after
// the user has touched it, so the exchange has no time limit.
#pragma once

#include "ctapcommand.h"

class AuthNReset : public CTAPCommand {
 public:
  // A copy of the device-list entry: it uses the entry's channel.
  explicit AuthNReset(const CTAPCommand& device);
  ~AuthNReset() override;

  // 0 when an answer of at least one byte arrived, whatever its status; else -1.
  int ResetAuthenticator();
  // The status byte of the last answer: 0 when the key has reset; -1 before an answer came.
  int lastStatus() const { return lastStatus_; }

 private:
  int lastStatus_ = -1;
};

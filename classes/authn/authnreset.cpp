/*
 * Sends the reset and keeps the key's status byte apart from the return value, so a refusal can be
 * told from a failed exchange.
 */
#include "authnreset.h"

#include <vector>

#include "authnlog.h"

static constexpr char kLogModule[] = "classes/authn/authnreset";

namespace {

constexpr std::uint8_t kCommandReset = 0x07;

}  // namespace

AuthNReset::AuthNReset(const CTAPCommand& device) : CTAPCommand(device) {}

AuthNReset::~AuthNReset() = default;

int AuthNReset::ResetAuthenticator() {
  // Cleared first, so a failed exchange does not show an earlier reset's status.
  lastStatus_ = -1;
  std::vector<std::uint8_t> answer;
  const int status = runCommand(AUTHN_CALLER, kCommandReset, nullptr,
                                {.timeoutMs = platform::kNoTimeLimit, .statusLine = StatusLine::kBare}, answer);
  if (status < 0) return -1;
  // A refused reset is still a finished command; the caller judges the status.
  lastStatus_ = status;
  // Skips the status byte.
  authn::dumpHexPlain(answer.data() + 1, answer.size() - 1);
  return 0;
}

#include "authnreset.h"

#include <algorithm>
#include <vector>

#include "authnlog.h"

static constexpr char kLogModule[] = "classes/authn/authnreset";

namespace {

constexpr std::uint8_t kCommandReset = 0x07;
constexpr std::size_t kResponseBufferSize = 7552;
constexpr std::size_t kResponseBufferZeroed = 7551;

}  // namespace

AuthNReset::AuthNReset(const CTAPCommand& device) : CTAPCommand(device) {}

AuthNReset::~AuthNReset() = default;

int AuthNReset::ResetAuthenticator() {
  std::vector<std::uint8_t> response(kResponseBufferSize);
  std::fill_n(response.begin(), kResponseBufferZeroed, 0);
  lastStatus_ = -1;

  int result = 0;
  if (!hasChannel()) {
    result = CTAPInit();
    if (result < 0) {
      AUTHN_FAIL("CTAPInit returns %d", result);
      return -1;
    }
  }
  result = CommandCBOR(kCommandReset, nullptr, 0, platform::kNoTimeLimit);
  if (result < 0) {
    AUTHN_FAIL("CommandCBOR() returns %d", result);
    return -1;
  }
  if (responseLength == 0) {
    AUTHN_FAIL("bufferLength is too small,  bufferLength: %d", responseLength);
    return -1;
  }
  result = GetResponseBuffer(response.data(), responseLength);
  if (result < 0) {
    AUTHN_FAIL("GetResponseBuffer() returns %d", result);
    return -1;
  }
  // A refused reset is still a finished command; the caller judges the status.
  lastStatus_ = response[0];
  authn::logRaw(stdout, "status: 0x%02X\n", response[0]);
  authn::dumpHexPlain(response.data() + 1, responseLength - 1u);
  return 0;
}

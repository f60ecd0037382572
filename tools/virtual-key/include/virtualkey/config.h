// What a virtual key is at start: the model it presents and how its firmware behaves.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace virtualkey {

struct Identity {
  std::uint16_t vendorId;
  std::uint16_t productId;
  std::array<std::uint8_t, 16> aaguid;
  std::vector<std::string> versions{"FIDO_2_0", "FIDO_2_1_PRE"};
  std::vector<std::string> extensions{"hmac-secret"};
  // Options in the getInfo answer beyond the ones the key derives itself ("clientPin" from the
  // PIN state, "uv" from the enrolled fingerprints). An entry overrides a derived or default
  // option; the value "absent" removes it. Values: "true", "false", "absent".
  std::map<std::string, std::string> options;
  std::array<std::uint8_t, 3> deviceVersion{1, 0, 0};

  // The build constants of the supported model.
  static Identity supportedModel();
};

struct KeyConfig {
  Identity identity = Identity::supportedModel();
  int templateCapacity = 5;
  int samplesPerEnrollment = 5;
  std::uint16_t maxMsgSize = 1200;
  // How long the key waits for a touch or a finger before giving up.
  std::uint32_t userActionTimeoutMs = 30000;
  // The standard rule that a reset is only allowed within 10 s of power-up; off by default so
  // that demos can reset at any time.
  bool resetOnlyAfterPowerUp = false;
  // The length of that window (tests shorten it).
  std::uint32_t resetWindowMs = 10000;
  // How long the key waits for the next packet of a message.
  std::uint32_t messageTimeoutMs = 1000;
};

}  // namespace virtualkey

// One enrolled fingerprint as the key lists it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct TemplateInfo {
  static constexpr std::size_t kTemplateIdCapacity = 256;
  std::array<std::uint8_t, kTemplateIdCapacity> templateId{};  // zero past the identifier
  std::int32_t templateIdLength = 0;
  std::string friendlyName;
};

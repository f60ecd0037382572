// The largest CTAP message, request or answer (command or status byte included). The CTAPHID
// framing carries no more, the CBOR encoder writes no more, and every message buffer of the
// command layer is cut from it.
#pragma once

#include <cstddef>

namespace ctaphid {

inline constexpr std::size_t kMaxMessageSize = 7550;

}  // namespace ctaphid

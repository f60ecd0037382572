// Appending integer-keyed entries to the request maps of the command classes. A failure is
// logged as the calling module's own line, at the call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "authnlog.h"
#include "cn_cbor.h"

namespace requestmap {

// Each appends one entry; false (logged) when a node cannot be made or attached, and then
// nothing of the entry stays in the map.
bool putItem(cn_cbor* map, std::int64_t key, CnCborPtr item, authn::Caller caller);
bool putInt(cn_cbor* map, std::int64_t key, std::int64_t value, authn::Caller caller);
bool putBytes(cn_cbor* map, std::int64_t key, const std::uint8_t* bytes, std::size_t length, authn::Caller caller);

}  // namespace requestmap

// Making and encoding the request maps of the command classes, and appending integer-keyed
// entries to them. A failure is
// logged as the calling module's own line, at the call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "authnlog.h"
#include "cn_cbor.h"

namespace requestmap {

// An empty map; null (logged) when none can be made.
CnCborPtr createMap(authn::Caller caller);
// Encodes map into buffer (ctaphid::kMaxMessageSize bytes); its length, or -1 (logged).
int encode(const cn_cbor* map, std::uint8_t* buffer, authn::Caller caller);

// Each appends one entry; false (logged) when a node cannot be made or attached, and then
// nothing of the entry stays in the map.
bool putItem(cn_cbor* map, std::int64_t key, CnCborPtr item, authn::Caller caller);
bool putInt(cn_cbor* map, std::int64_t key, std::int64_t value, authn::Caller caller);
bool putBytes(cn_cbor* map, std::int64_t key, const std::uint8_t* bytes, std::size_t length, authn::Caller caller);

}  // namespace requestmap

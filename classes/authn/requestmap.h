// Making and encoding the request maps of the command classes, and appending integer-keyed
// entries to them. A failure is
// logged as the calling module's own line, at the call.
// Text-keyed entries (the credential descriptor, the user entity) go in with the putNamed calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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
// A text value (its bytes as they are); the bytes must outlive the encoding.
bool putText(cn_cbor* map, std::int64_t key, std::string_view text, authn::Caller caller);

// The same under a text key: a literal, put in canonical order (shorter keys first, then
// bytewise: "id", "name", "type", "displayName"); a key out of that order is refused.
bool putNamedItem(cn_cbor* map, const char* key, CnCborPtr item, authn::Caller caller);
bool putNamedBytes(cn_cbor* map, const char* key, const std::uint8_t* bytes, std::size_t length, authn::Caller caller);
bool putNamedText(cn_cbor* map, const char* key, std::string_view text, authn::Caller caller);

}  // namespace requestmap

// Appending integer-keyed entries to the request maps of the command classes. A failure is
// logged as the calling module's own line, at the call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cn_cbor.h"

namespace requestmap {

struct Caller {
  const char* module;
  int line;
};

// Each appends one entry; false (logged) when a node cannot be made or attached, and then
// nothing of the entry stays in the map.
bool putItem(cn_cbor* map, std::int64_t key, CnCborPtr item, Caller caller);
bool putInt(cn_cbor* map, std::int64_t key, std::int64_t value, Caller caller);
bool putBytes(cn_cbor* map, std::int64_t key, const std::uint8_t* bytes, std::size_t length,
              Caller caller);

}  // namespace requestmap

// The call site, for the functions above; needs the file's kLogModule.
#define AUTHN_CALLER (::requestmap::Caller{kLogModule, __LINE__})

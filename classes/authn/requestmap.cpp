#include "requestmap.h"

#include "authnlog.h"

namespace requestmap {

CnCborPtr createMap(authn::Caller caller) {
  CnCborPtr map(cn_cbor_map_create());
  if (map == nullptr) AUTHN_FAIL_AS(caller, "cn_cbor_map_create() returns NULL");
  return map;
}

int encode(const cn_cbor* map, std::uint8_t* buffer, authn::Caller caller) {
  const std::int32_t length = cn_cbor_encoder_write(buffer, map);
  if (length < 0) {
    AUTHN_FAIL_AS(caller, "cn_cbor_encoder_write() returns %d", length);
    return -1;
  }
  return length;
}

bool putItem(cn_cbor* map, std::int64_t key, CnCborPtr item, authn::Caller caller) {
  if (!cn_cbor_mapput_int(map, key, item.get())) {
    AUTHN_FAIL_AS(caller, "cn_cbor_mapput_int() returns %d", 0);
    return false;
  }
  item.release();
  return true;
}

bool putInt(cn_cbor* map, std::int64_t key, std::int64_t value, authn::Caller caller) {
  CnCborPtr item(cn_cbor_int_create(value));
  if (item == nullptr) {
    AUTHN_FAIL_AS(caller, "cn_cbor_int_create() returns NULL");
    return false;
  }
  return putItem(map, key, std::move(item), caller);
}

bool putBytes(cn_cbor* map, std::int64_t key, const std::uint8_t* bytes, std::size_t length, authn::Caller caller) {
  CnCborPtr item(cn_cbor_data_create(bytes, static_cast<std::int32_t>(length)));
  if (item == nullptr) {
    AUTHN_FAIL_AS(caller, "cn_cbor_data_create() returns NULL");
    return false;
  }
  return putItem(map, key, std::move(item), caller);
}

}  // namespace requestmap

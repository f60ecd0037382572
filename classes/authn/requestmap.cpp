/*
 * Builds CBOR request maps on top of cn_cbor and writes them out as bytes. A caller makes a map,
 * adds entries in the order they are to be sent, then encodes it. The value calls each create a
 * node and hand it to putItem or putNamedItem, where ownership passes to the map. The caller
 * argument goes along to each step so that a failure is logged under the module that asked.
 */
#include "requestmap.h"

#include "authnlog.h"

namespace requestmap {

CnCborPtr createMap(authn::Caller caller) {
  CnCborPtr map(cn_cbor_map_create());
  if (map == nullptr) AUTHN_FAIL_AS(caller, "cn_cbor_map_create() returns NULL");
  return map;
}

int encode(const cn_cbor* map, std::uint8_t* buffer, authn::Caller caller) {
  // The encoder is told no buffer size, so the room has to be guaranteed by whoever supplies the
  // buffer.
  const std::int32_t length = cn_cbor_encoder_write(buffer, map);
  if (length < 0) {
    AUTHN_FAIL_AS(caller, "cn_cbor_encoder_write() returns %d", length);
    return -1;
  }
  return length;
}

bool putItem(cn_cbor* map, std::int64_t key, CnCborPtr item, authn::Caller caller) {
  // The node is only lent here. Ownership is given up after the map has accepted it; on a refusal
  // item still owns the node and frees it.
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

namespace {

CnCborPtr bytesItem(const std::uint8_t* bytes, std::size_t length, authn::Caller caller) {
  // The size is tested before the narrowing cast: 2147483648 would turn negative as an int32_t.
  // Too long a value takes the same path as a failed creation, with one log line.
  CnCborPtr item(length > INT32_MAX ? nullptr : cn_cbor_data_create(bytes, static_cast<std::int32_t>(length)));
  if (item == nullptr) AUTHN_FAIL_AS(caller, "cn_cbor_data_create() returns NULL");
  return item;
}

CnCborPtr textItem(std::string_view text, authn::Caller caller) {
  // The length is passed explicitly, so text needs no terminating zero.
  CnCborPtr item(text.size() > INT32_MAX ? nullptr
                                         : cn_cbor_text_create(text.data(), static_cast<std::int32_t>(text.size())));
  if (item == nullptr) AUTHN_FAIL_AS(caller, "cn_cbor_text_create() returns NULL");
  return item;
}

}  // namespace

bool putText(cn_cbor* map, std::int64_t key, std::string_view text, authn::Caller caller) {
  CnCborPtr item = textItem(text, caller);
  // A null item has been logged by textItem already, so it is not offered to the map and no second
  // line appears.
  return item != nullptr && putItem(map, key, std::move(item), caller);
}

bool putNamedItem(cn_cbor* map, const char* key, CnCborPtr item, authn::Caller caller) {
  if (!cn_cbor_mapput_string(map, key, item.get())) {
    AUTHN_FAIL_AS(caller, "cn_cbor_mapput_string() returns %d", 0);
    return false;
  }
  // The map owns the node from here; keeping it in item as well would free it twice.
  item.release();
  return true;
}

bool putNamedBytes(cn_cbor* map, const char* key, const std::uint8_t* bytes, std::size_t length, authn::Caller caller) {
  CnCborPtr item = bytesItem(bytes, length, caller);
  return item != nullptr && putNamedItem(map, key, std::move(item), caller);
}

bool putNamedText(cn_cbor* map, const char* key, std::string_view text, authn::Caller caller) {
  CnCborPtr item = textItem(text, caller);
  return item != nullptr && putNamedItem(map, key, std::move(item), caller);
}

}  // namespace requestmap

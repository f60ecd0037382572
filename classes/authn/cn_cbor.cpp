// The codec's tree: freeing, the two look-ups and the constructors the command classes build
// their parameters with. Decoding and encoding live in cn_cbor_decode.cpp and
// cn_cbor_encode.cpp.
#include "cn_cbor.h"

#include "cn_cbor_node.h"

#include <cstring>

namespace {

bool keyEquals(const cn_cbor* keyNode, std::int32_t key) {
  if (keyNode->type == CN_CBOR_UINT) {
    return key >= 0 && keyNode->v.uint == static_cast<std::uint32_t>(key);
  }
  if (keyNode->type == CN_CBOR_INT) {
    return keyNode->v.sint == key;
  }
  return false;
}

bool textEquals(const cn_cbor* keyNode, const char* key, std::size_t keyLength) {
  return keyNode->type == CN_CBOR_TEXT && keyNode->length >= 0 &&
         static_cast<std::size_t>(keyNode->length) == keyLength &&
         (keyLength == 0 || std::memcmp(keyNode->v.str, key, keyLength) == 0);
}

// Whether text key a comes before b in canonical order: the shorter first, then bytewise.
bool canonicallyBefore(const char* a, std::size_t aLength, const char* b, std::size_t bLength) {
  if (aLength != bLength) {
    return aLength < bLength;
  }
  return aLength != 0 && std::memcmp(a, b, aLength) < 0;
}

}  // namespace

void cn_cbor_free(cn_cbor* root) {
  // Post-order walk that needs no stack: free the leftmost leaf, then its next sibling's
  // subtree; a node whose last child is gone has become a leaf itself. The walk never leaves
  // the subtree of root, so siblings and the parent of root are left alone.
  cn_cbor* node = root;
  while (node != nullptr) {
    while (node->first_child != nullptr) {
      node = node->first_child;
    }
    if (node == root) {
      delete node;
      return;
    }
    cn_cbor* next = node->next;
    cn_cbor* parent = node->parent;
    delete node;
    if (next != nullptr) {
      node = next;
    } else {
      parent->first_child = nullptr;
      node = parent;
    }
  }
}

cn_cbor* cn_cbor_mapget_int(const cn_cbor* map, std::int32_t key) {
  if (map == nullptr || map->type != CN_CBOR_MAP) {
    return nullptr;
  }
  for (const cn_cbor* keyNode = map->first_child; keyNode != nullptr && keyNode->next != nullptr;
       keyNode = keyNode->next->next) {
    if (keyEquals(keyNode, key)) {
      return keyNode->next;
    }
  }
  return nullptr;
}

cn_cbor* cn_cbor_mapget_string(const cn_cbor* map, const char* key) {
  if (map == nullptr || key == nullptr || map->type != CN_CBOR_MAP) {
    return nullptr;
  }
  const std::size_t keyLength = std::strlen(key);
  for (const cn_cbor* keyNode = map->first_child; keyNode != nullptr && keyNode->next != nullptr;
       keyNode = keyNode->next->next) {
    if (textEquals(keyNode, key, keyLength)) {
      return keyNode->next;
    }
  }
  return nullptr;
}

cn_cbor* cn_cbor_index(const cn_cbor* array, std::uint32_t index) {
  if (array == nullptr) {
    return nullptr;
  }
  cn_cbor* child = array->first_child;
  for (std::uint32_t position = 0; child != nullptr && position < index; ++position) {
    child = child->next;
  }
  return child;
}

cn_cbor* cn_cbor_map_create() {
  cn_cbor* map = cn_cbor_node::create(CN_CBOR_MAP);
  if (map != nullptr) {
    map->flags = CN_CBOR_FL_COUNT;
  }
  return map;
}

cn_cbor* cn_cbor_int_create(std::int64_t value) {
  cn_cbor* node = cn_cbor_node::create(value >= 0 ? CN_CBOR_UINT : CN_CBOR_INT);
  if (node == nullptr) {
    return nullptr;
  }
  // Only the low 32 bits are kept, as for decoded integers.
  if (value >= 0) {
    node->v.uint = static_cast<std::uint32_t>(value);
  } else {
    node->v.sint = static_cast<std::int32_t>(value);
  }
  return node;
}

cn_cbor* cn_cbor_data_create(const std::uint8_t* data, std::int32_t length) {
  // A negative length, or bytes promised but absent, could not be encoded.
  if (length < 0 || (data == nullptr && length > 0)) {
    return nullptr;
  }
  cn_cbor* node = cn_cbor_node::create(CN_CBOR_BYTES);
  if (node != nullptr) {
    node->v.bytes = data;
    node->length = length;
  }
  return node;
}

cn_cbor* cn_cbor_text_create(const char* text, std::int32_t length) {
  cn_cbor* node = cn_cbor_data_create(reinterpret_cast<const std::uint8_t*>(text), length);
  if (node != nullptr) {
    node->type = CN_CBOR_TEXT;
  }
  return node;
}

cn_cbor* cn_cbor_simple_create(std::int32_t simpleValue) {
  // A simple value has at most one byte of argument; anything larger would be written as the
  // head of a float.
  if (simpleValue < 0 || simpleValue > 0xFF) {
    return nullptr;
  }
  cn_cbor* node = cn_cbor_node::create(CN_CBOR_SIMPLE);
  if (node != nullptr) {
    node->v.uint = static_cast<std::uint32_t>(simpleValue);
  }
  return node;
}

bool cn_cbor_mapput_int(cn_cbor* map, std::int64_t key, cn_cbor* value) {
  if (map == nullptr || value == nullptr || map->type != CN_CBOR_MAP) {
    return false;
  }
  cn_cbor* keyNode = cn_cbor_int_create(key);
  if (keyNode == nullptr) {
    return false;
  }
  cn_cbor_node::append(map, keyNode);
  cn_cbor_node::append(map, value);
  return true;
}

bool cn_cbor_mapput_string(cn_cbor* map, const char* key, cn_cbor* value) {
  if (map == nullptr || key == nullptr || value == nullptr || map->type != CN_CBOR_MAP) {
    return false;
  }
  const std::size_t keyLength = std::strlen(key);
  if (keyLength > INT32_MAX) {
    return false;
  }
  const cn_cbor* lastTextKey = nullptr;
  for (const cn_cbor* keyNode = map->first_child; keyNode != nullptr && keyNode->next != nullptr;
       keyNode = keyNode->next->next) {
    if (keyNode->type == CN_CBOR_TEXT) {
      lastTextKey = keyNode;
    }
  }
  if (lastTextKey != nullptr &&
      !canonicallyBefore(lastTextKey->v.str, static_cast<std::size_t>(lastTextKey->length), key, keyLength)) {
    return false;
  }
  cn_cbor* keyNode = cn_cbor_text_create(key, static_cast<std::int32_t>(keyLength));
  if (keyNode == nullptr) {
    return false;
  }
  cn_cbor_node::append(map, keyNode);
  cn_cbor_node::append(map, value);
  return true;
}

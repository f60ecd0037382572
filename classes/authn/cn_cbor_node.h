// Node helpers shared by the codec's sources (not part of its interface).
#pragma once

#include "cn_cbor.h"

#include <new>

namespace cn_cbor_node {

// The major types of CBOR, the top three bits of an item's initial byte.
enum MajorType : unsigned {
  kMajorUnsigned = 0,
  kMajorNegative = 1,
  kMajorBytes = 2,
  kMajorText = 3,
  kMajorArray = 4,
  kMajorMap = 5,
  kMajorTag = 6,
  kMajorSimple = 7,
};

// A zeroed node of the given type, or null when memory is exhausted.
inline cn_cbor* create(cn_cbor_type type) {
  cn_cbor* node = new (std::nothrow) cn_cbor{};
  if (node != nullptr) {
    node->type = type;
  }
  return node;
}

// Appends child as parent's last child in constant time.
inline void append(cn_cbor* parent, cn_cbor* child) {
  child->parent = parent;
  if (parent->last_child != nullptr) {
    parent->last_child->next = child;
  } else {
    parent->first_child = child;
  }
  parent->last_child = child;
  ++parent->length;
}

}  // namespace cn_cbor_node

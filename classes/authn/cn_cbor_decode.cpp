// Decoding one CBOR item into a tree of nodes.
//
// The decoder is a loop over the input with one "current parent" pointer instead of a call
// stack: a container or tag becomes the parent of the items that follow it, and when an item
// completes, the completion loop climbs back up through every parent that it completes in
// turn. Nesting depth therefore costs nothing but nodes, and every node is made only after its
// initial byte has been read, so a hostile count or length can never make the decoder allocate
// more nodes than the input has bytes.
#include "cn_cbor.h"

#include "cn_cbor_node.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using namespace cn_cbor_node;  // the major types

constexpr cn_cbor_type kTypeOfMajor[8] = {
    CN_CBOR_UINT, CN_CBOR_INT, CN_CBOR_BYTES, CN_CBOR_TEXT, CN_CBOR_ARRAY, CN_CBOR_MAP, CN_CBOR_TAG, CN_CBOR_SIMPLE,
};

constexpr std::uint8_t kBreak = 0xFF;
constexpr unsigned kInfoOneByte = 24;  // 24..27: 1, 2, 4 or 8 argument bytes follow
constexpr unsigned kInfoEightBytes = 27;
constexpr unsigned kInfoIndefinite = 31;
constexpr unsigned kSimpleFalse = 20;  // 20..23: false, true, null, undefined
constexpr unsigned kSimpleUndefined = 23;
constexpr unsigned kFloatHalf = 25;
constexpr unsigned kFloatSingle = 26;
constexpr unsigned kFloatDouble = 27;

std::uint64_t readBigEndian(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

double halfToDouble(std::uint16_t half) {
  const int exponent = (half >> 10) & 0x1F;
  const int mantissa = half & 0x3FF;
  double value;
  if (exponent == 0) {
    value = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    value = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  } else {
    value = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return (half & 0x8000) != 0 ? -value : value;
}

double singleToDouble(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

double bitsToDouble(std::uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Major type 7 beyond the break: false/true/null/undefined, the three float widths, or a
// simple value that keeps its number.
void setSimpleOrFloat(cn_cbor* node, unsigned info, std::uint64_t argument) {
  if (info >= kSimpleFalse && info <= kSimpleUndefined) {
    node->type = static_cast<cn_cbor_type>(CN_CBOR_FALSE + (info - kSimpleFalse));
  } else if (info == kFloatHalf) {
    node->type = CN_CBOR_DOUBLE;
    node->v.dbl = halfToDouble(static_cast<std::uint16_t>(argument));
  } else if (info == kFloatSingle) {
    node->type = CN_CBOR_DOUBLE;
    node->v.dbl = singleToDouble(static_cast<std::uint32_t>(argument));
  } else if (info == kFloatDouble) {
    node->type = CN_CBOR_DOUBLE;
    node->v.dbl = bitsToDouble(argument);
  } else {
    node->v.uint = static_cast<std::uint32_t>(argument);
  }
}

// Decodes below top, the hidden parent that receives the one item. position advances over
// every byte taken: an initial byte as soon as it is read, an argument or string only when it
// is complete, so on failure it tells how far decoding got.
cn_cbor_error decodeItems(cn_cbor* top, const std::uint8_t* input, std::size_t length, std::size_t& position) {
  cn_cbor* parent = top;
  for (;;) {
    if (position == length) {
      return CN_CBOR_ERR_OUT_OF_DATA;
    }
    const std::uint8_t initial = input[position++];
    cn_cbor* completed;

    if (initial == kBreak) {
      if ((parent->flags & CN_CBOR_FL_INDEF) == 0) {
        return CN_CBOR_ERR_BREAK_OUTSIDE_INDEF;
      }
      if (parent->type == CN_CBOR_BYTES) {
        parent->type = CN_CBOR_BYTES_CHUNKED;
      } else if (parent->type == CN_CBOR_TEXT) {
        parent->type = CN_CBOR_TEXT_CHUNKED;
      } else if (parent->type == CN_CBOR_MAP && (parent->length & 1) != 0) {
        return CN_CBOR_ERR_ODD_SIZE_INDEF_MAP;
      }
      completed = parent;
      parent = parent->parent;
    } else {
      const unsigned major = initial >> 5;
      const unsigned info = initial & 0x1F;
      cn_cbor* node = cn_cbor_node::create(kTypeOfMajor[major]);
      if (node == nullptr) {
        return CN_CBOR_ERR_OUT_OF_MEMORY;
      }
      cn_cbor_node::append(parent, node);

      std::uint64_t argument = info;
      if (info >= kInfoOneByte) {
        if (info == kInfoIndefinite) {
          if (major == kMajorUnsigned || major == kMajorNegative) {
            return CN_CBOR_ERR_MT_UNDEF_FOR_INDEF;
          }
          node->flags = CN_CBOR_FL_INDEF;
          parent = node;
          continue;
        }
        if (info > kInfoEightBytes) {
          return CN_CBOR_ERR_RESERVED_AI;
        }
        const std::size_t argumentBytes = std::size_t{1} << (info - kInfoOneByte);
        if (length - position < argumentBytes) {
          return CN_CBOR_ERR_OUT_OF_DATA;
        }
        argument = readBigEndian(input + position, argumentBytes);
        position += argumentBytes;
      }

      switch (major) {
        case kMajorUnsigned: node->v.uint = static_cast<std::uint32_t>(argument); break;
        case kMajorNegative:
          // -1 - n on 32 bits is the complement of n's low 32 bits.
          node->v.sint = static_cast<std::int32_t>(~static_cast<std::uint32_t>(argument));
          break;
        case kMajorBytes:
        case kMajorText:
          // The input is at most INT32_MAX bytes long (checked before decoding), so a length
          // that fits the rest of the input also fits the node's length field.
          if (argument > length - position) {
            return CN_CBOR_ERR_OUT_OF_DATA;
          }
          node->v.bytes = input + position;
          node->length = static_cast<std::int32_t>(argument);
          position += static_cast<std::size_t>(argument);
          break;
        case kMajorArray:
        case kMajorMap: {
          // A count whose upper bits were dropped would describe a different container, so one
          // that does not fit 32 bits fails like a string that does not fit.
          const std::uint64_t maxCount = std::numeric_limits<std::uint32_t>::max();
          if (argument > (major == kMajorMap ? maxCount / 2 : maxCount)) {
            return CN_CBOR_ERR_OUT_OF_DATA;
          }
          const auto expected = static_cast<std::uint32_t>(major == kMajorMap ? argument * 2 : argument);
          if (expected != 0) {
            node->v.count = expected;
            node->flags = CN_CBOR_FL_COUNT;
            parent = node;
            continue;
          }
          break;
        }
        case kMajorTag:
          node->v.uint = static_cast<std::uint32_t>(argument);
          parent = node;
          continue;
        default: setSimpleOrFloat(node, info, argument); break;
      }
      completed = node;
    }

    // Completion loop: report the completed item to its parent and climb while parents
    // complete too. A tag is neither indefinite nor counted, so it completes with its child.
    for (;;) {
      if ((parent->flags & CN_CBOR_FL_INDEF) != 0) {
        if ((parent->type == CN_CBOR_BYTES || parent->type == CN_CBOR_TEXT) && completed->type != parent->type) {
          return CN_CBOR_ERR_WRONG_NESTING_IN_INDEF_STRING;
        }
        break;
      }
      if ((parent->flags & CN_CBOR_FL_COUNT) != 0 && --parent->v.count != 0) {
        break;
      }
      if (parent == top) {
        return position == length ? CN_CBOR_NO_ERROR : CN_CBOR_ERR_NOT_ALL_DATA_CONSUMED;
      }
      completed = parent;
      parent = parent->parent;
    }
  }
}

}  // namespace

cn_cbor* cn_cbor_decode(const std::uint8_t* buffer, std::size_t length, cn_cbor_errback* errp) {
  constexpr auto kMaxInput = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

  cn_cbor top{};
  top.type = CN_CBOR_INVALID;
  std::size_t position = 0;
  cn_cbor_error error;
  if (buffer == nullptr) {
    length = 0;
  }
  if (length > kMaxInput) {
    // String lengths, child counts and error offsets are 32-bit signed: a larger input could
    // not be represented, so it is refused like any other that the codec has no room for.
    error = CN_CBOR_ERR_OUT_OF_MEMORY;
  } else {
    error = decodeItems(&top, buffer, length, position);
  }

  if (errp != nullptr) {
    errp->pos = static_cast<std::int32_t>(position);
    errp->err = error;
  }
  cn_cbor* root = top.first_child;
  if (error != CN_CBOR_NO_ERROR) {
    cn_cbor_free(root);
    return nullptr;
  }
  root->parent = nullptr;
  return root;
}

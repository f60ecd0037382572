// Encoding a tree into the key's request buffer.
//
// The tree is walked in pre-order with the node links alone (first child, next sibling,
// parent), so depth costs no stack. Every write is checked against the buffer's capacity; the
// bound is strict, so the longest encoding that fits is one byte shorter than the capacity.
#include "cn_cbor.h"
#include "cn_cbor_node.h"

#include <cmath>
#include <cstring>

namespace {

using namespace cn_cbor_node;  // the major types

constexpr std::uint8_t kFalse = 0xF4;  // false, true, null, undefined follow in this order
constexpr std::uint8_t kIndefiniteBytes = 0x5F;
constexpr std::uint8_t kIndefiniteText = 0x7F;
constexpr std::uint8_t kIndefiniteArray = 0x9F;
constexpr std::uint8_t kIndefiniteMap = 0xBF;
constexpr std::uint8_t kBreak = 0xFF;
constexpr std::uint8_t kHalfHead = 0xF9;
constexpr std::uint8_t kSingleHead = 0xFA;
constexpr std::uint8_t kDoubleHead = 0xFB;

class Writer {
 public:
  explicit Writer(std::uint8_t* buffer) : buffer_(buffer) {}

  bool write(const std::uint8_t* bytes, std::size_t count) {
    if (count >= ctaphid::kMaxMessageSize - offset_) {
      return false;
    }
    if (count != 0) {
      std::memcpy(buffer_ + offset_, bytes, count);
      offset_ += count;
    }
    return true;
  }

  bool writeByte(std::uint8_t byte) {
    if (offset_ + 1 >= ctaphid::kMaxMessageSize) {
      return false;
    }
    buffer_[offset_++] = byte;
    return true;
  }

  // The shortest head: the argument in the initial byte below 24, else in 1, 2, 4 or 8
  // big-endian bytes after it.
  bool writeHead(std::uint8_t major, std::uint64_t argument) {
    const auto initial = static_cast<std::uint8_t>(major << 5);
    if (argument < 24) {
      return writeByte(static_cast<std::uint8_t>(initial | argument));
    }
    std::uint8_t head[9];
    std::size_t argumentBytes;
    if (argument <= 0xFF) {
      head[0] = initial | 24;
      argumentBytes = 1;
    } else if (argument <= 0xFFFF) {
      head[0] = initial | 25;
      argumentBytes = 2;
    } else if (argument <= 0xFFFFFFFF) {
      head[0] = initial | 26;
      argumentBytes = 4;
    } else {
      head[0] = initial | 27;
      argumentBytes = 8;
    }
    putBigEndian(head + 1, argument, argumentBytes);
    return write(head, argumentBytes + 1);
  }

  bool writeFloat(double value);

  std::size_t offset() const { return offset_; }

 private:
  static void putBigEndian(std::uint8_t* out, std::uint64_t value, std::size_t count) {
    for (std::size_t i = count; i-- > 0;) {
      out[i] = static_cast<std::uint8_t>(value);
      value >>= 8;
    }
  }

  std::uint8_t* buffer_;
  std::size_t offset_ = 0;  // always below ctaphid::kMaxMessageSize
};

// The double in the shortest of half, single and double precision that holds it exactly.
// Worked out on the bits: a width fits when the exponent is in its range and every mantissa bit
// it cannot hold is zero.
bool Writer::writeFloat(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint64_t sign = bits >> 63;
  const int exponentField = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);

  std::uint8_t out[9];
  auto half = [&](std::uint64_t halfBits) {
    out[0] = kHalfHead;
    putBigEndian(out + 1, (sign << 15) | halfBits, 2);
    return write(out, 3);
  };
  auto single = [&](std::uint64_t singleBits) {
    out[0] = kSingleHead;
    putBigEndian(out + 1, (sign << 31) | singleBits, 4);
    return write(out, 5);
  };
  // Bits below a width's precision must be zero; the low `dropped` bits of the significand.
  auto loses = [](std::uint64_t significand, int dropped) {
    return (significand & ((std::uint64_t{1} << dropped) - 1)) != 0;
  };

  if (std::isnan(value)) {
    const std::uint8_t canonicalNaN[3] = {kHalfHead, 0x7E, 0x00};
    return write(canonicalNaN, sizeof canonicalNaN);
  }
  if (exponentField == 0x7FF) {
    return half(0x7C00);  // infinity
  }
  if (exponentField == 0 && mantissa == 0) {
    return half(0);  // zero of either sign
  }
  if (exponentField != 0) {  // double subnormals are far below every shorter width
    const int exponent = exponentField - 1023;
    const std::uint64_t significand = mantissa | (std::uint64_t{1} << 52);
    if (exponent >= -14 && exponent <= 15 && !loses(significand, 42)) {
      return half((static_cast<std::uint64_t>(exponent + 15) << 10) | (mantissa >> 42));
    }
    if (exponent >= -24 && exponent < -14 && !loses(significand, 28 - exponent)) {
      return half(significand >> (28 - exponent));  // half subnormal: k * 2^-24
    }
    if (exponent >= -126 && exponent <= 127 && !loses(significand, 29)) {
      return single((static_cast<std::uint64_t>(exponent + 127) << 23) | (mantissa >> 29));
    }
    if (exponent >= -149 && exponent < -126 && !loses(significand, -97 - exponent)) {
      return single(significand >> (-97 - exponent));  // single subnormal: k * 2^-149
    }
  }
  out[0] = kDoubleHead;
  putBigEndian(out + 1, bits, 8);
  return write(out, 9);
}

// Writes the node's own bytes (not its children). False when they do not fit or the node
// cannot be encoded.
bool writeNode(Writer& writer, const cn_cbor* node) {
  const bool indefinite = (node->flags & CN_CBOR_FL_INDEF) != 0;
  switch (node->type) {
    case CN_CBOR_FALSE:
    case CN_CBOR_TRUE:
    case CN_CBOR_NULL:
    case CN_CBOR_UNDEF: return writer.writeByte(static_cast<std::uint8_t>(kFalse + (node->type - CN_CBOR_FALSE)));
    case CN_CBOR_UINT: return writer.writeHead(kMajorUnsigned, node->v.uint);
    case CN_CBOR_INT:
      // -1 - value on 32 bits is the complement of the value's bits.
      return writer.writeHead(kMajorNegative, ~static_cast<std::uint32_t>(node->v.sint));
    case CN_CBOR_BYTES:
    case CN_CBOR_TEXT:
      if (node->length < 0 || (node->v.bytes == nullptr && node->length > 0)) {
        return false;
      }
      return writer.writeHead(node->type == CN_CBOR_BYTES ? kMajorBytes : kMajorText,
                              static_cast<std::uint64_t>(node->length)) &&
             writer.write(node->v.bytes, static_cast<std::size_t>(node->length));
    case CN_CBOR_BYTES_CHUNKED: return writer.writeByte(kIndefiniteBytes);
    case CN_CBOR_TEXT_CHUNKED: return writer.writeByte(kIndefiniteText);
    case CN_CBOR_ARRAY:
      if (indefinite) {
        return writer.writeByte(kIndefiniteArray);
      }
      return node->length >= 0 && writer.writeHead(kMajorArray, static_cast<std::uint64_t>(node->length));
    case CN_CBOR_MAP:
      if (indefinite) {
        return writer.writeByte(kIndefiniteMap);
      }
      return node->length >= 0 && writer.writeHead(kMajorMap, static_cast<std::uint64_t>(node->length) / 2);
    case CN_CBOR_TAG: return writer.writeHead(kMajorTag, node->v.uint);
    case CN_CBOR_SIMPLE: return writer.writeHead(kMajorSimple, node->v.uint);
    case CN_CBOR_DOUBLE:
    case CN_CBOR_FLOAT: return writer.writeFloat(node->v.dbl);
    case CN_CBOR_INVALID: break;
  }
  return false;
}

}  // namespace

std::int32_t cn_cbor_encoder_write(std::uint8_t* buffer, const cn_cbor* root) {
  if (root == nullptr) {
    return 0;
  }
  Writer writer(buffer);
  const cn_cbor* node = root;
  for (;;) {
    if (!writeNode(writer, node)) {
      return -1;
    }
    if (node->first_child != nullptr) {
      node = node->first_child;
      continue;
    }
    if ((node->flags & CN_CBOR_FL_INDEF) != 0 && !writer.writeByte(kBreak)) {
      return -1;
    }
    // Next sibling, or climb and close every indefinite container that ends here. The walk
    // stays inside root's subtree.
    for (;;) {
      if (node == root) {
        return static_cast<std::int32_t>(writer.offset());
      }
      if (node->next != nullptr) {
        node = node->next;
        break;
      }
      node = node->parent;
      if (node == nullptr) {
        return -1;  // a child without its parent link: not a tree this codec made
      }
      if ((node->flags & CN_CBOR_FL_INDEF) != 0 && !writer.writeByte(kBreak)) {
        return -1;
      }
    }
  }
}

// The CBOR decoder on any bytes: the tree it returns must be well formed (links, counts,
// strings inside the input), lookups must find what the tree holds, and encoding the tree must
// either fail cleanly or give bytes that decode and encode to themselves.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cn_cbor.h"
#include "fuzzkey.h"

namespace {

using fuzzkey::check;

// Where the walk's checksum of every string byte goes, so that the reads stay in the build.
volatile unsigned keepReads;

bool isString(const cn_cbor* node) { return node->type == CN_CBOR_BYTES || node->type == CN_CBOR_TEXT; }

std::size_t childCount(const cn_cbor* node) {
  std::size_t count = 0;
  const cn_cbor* last = nullptr;
  for (const cn_cbor* child = node->first_child; child != nullptr; child = child->next) {
    check(child->parent == node, "a child's parent link points elsewhere");
    last = child;
    ++count;
  }
  check(node->last_child == last, "last_child is not the last child");
  return count;
}

// The checks of one node against its children and the input it was decoded from.
void checkNode(const cn_cbor* node, const std::uint8_t* begin, const std::uint8_t* end, unsigned& checksum,
               bool& indefiniteTag) {
  check(node->type >= CN_CBOR_FALSE && node->type < CN_CBOR_INVALID, "a node of no valid type");
  const std::size_t children = childCount(node);
  switch (node->type) {
    case CN_CBOR_BYTES:
    case CN_CBOR_TEXT: {
      check(node->length >= 0 && children == 0, "a string with a negative length or children");
      if (node->length == 0) break;
      const std::uint8_t* bytes = node->v.bytes;
      check(bytes >= begin && bytes <= end &&
                static_cast<std::size_t>(node->length) <= static_cast<std::size_t>(end - bytes),
            "a string's bytes lie outside the input");
      // Touch every byte, so a pointer past the input's allocation is reported by ASan too.
      for (std::int32_t index = 0; index < node->length; ++index) checksum += bytes[index];
      break;
    }
    case CN_CBOR_BYTES_CHUNKED:
    case CN_CBOR_TEXT_CHUNKED:
      for (const cn_cbor* chunk = node->first_child; chunk != nullptr; chunk = chunk->next) {
        const cn_cbor_type expected = node->type == CN_CBOR_BYTES_CHUNKED ? CN_CBOR_BYTES : CN_CBOR_TEXT;
        check(chunk->type == expected, "a chunk of another kind inside an indefinite string");
      }
      break;
    case CN_CBOR_ARRAY:
      if ((node->flags & CN_CBOR_FL_INDEF) == 0) {
        check(node->length >= 0 && static_cast<std::size_t>(node->length) == children,
              "a definite array's length differs from its children");
      }
      for (std::size_t index = 0; index < children; index += 1 + children / 4) {
        const cn_cbor* child = cn_cbor_index(node, static_cast<std::uint32_t>(index));
        check(child != nullptr && child->parent == node, "cn_cbor_index misses a child");
      }
      check(cn_cbor_index(node, static_cast<std::uint32_t>(children)) == nullptr,
            "cn_cbor_index finds a child past the end");
      break;
    case CN_CBOR_MAP:
      check(children % 2 == 0, "a map with an odd number of children");
      if ((node->flags & CN_CBOR_FL_INDEF) == 0) {
        check(node->length >= 0 && static_cast<std::size_t>(node->length) == children,
              "a definite map's length differs from its children");
      }
      for (const cn_cbor* key = node->first_child; key != nullptr && key->next != nullptr; key = key->next->next) {
        std::int32_t wanted = 0;
        if (key->type == CN_CBOR_UINT && key->v.uint <= INT32_MAX) {
          wanted = static_cast<std::int32_t>(key->v.uint);
        } else if (key->type == CN_CBOR_INT && key->v.sint < 0) {
          wanted = key->v.sint;
        } else {
          continue;
        }
        const cn_cbor* value = cn_cbor_mapget_int(node, wanted);
        check(value != nullptr && value->parent == node, "cn_cbor_mapget_int misses a key the map holds");
      }
      break;
    case CN_CBOR_TAG:
      // An indefinite tag (0xDF) holds every item up to its break.
      if ((node->flags & CN_CBOR_FL_INDEF) != 0) {
        indefiniteTag = true;
      } else {
        check(children == 1, "a tag without exactly one item");
      }
      break;
    default: check(children == 0 && !isString(node), "a scalar with children"); break;
  }
}

// Pre-order over the links alone: deep nesting must not cost this walk any stack either.
// True when the tree holds an indefinite tag, whose encoding (a tag head, its items, a break)
// is no single item any more and so cannot round-trip.
bool checkTree(const cn_cbor* root, const std::uint8_t* begin, std::size_t size) {
  check(root->parent == nullptr && root->next == nullptr, "the root has a parent or a sibling");
  unsigned checksum = 0;
  bool indefiniteTag = false;
  const cn_cbor* node = root;
  for (;;) {
    checkNode(node, begin, begin + size, checksum, indefiniteTag);
    if (node->first_child != nullptr) {
      node = node->first_child;
      continue;
    }
    while (node != root && node->next == nullptr) node = node->parent;
    if (node == root) {
      keepReads = checksum;
      return indefiniteTag;
    }
    node = node->next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cn_cbor_errback error{};
  const CnCborPtr tree(cn_cbor_decode(data, size, &error));
  if (tree == nullptr) {
    check(error.err != CN_CBOR_NO_ERROR, "decoding failed without an error code");
    check(error.pos >= 0 && static_cast<std::size_t>(error.pos) <= size, "the error position lies outside the input");
    return 0;
  }
  if (checkTree(tree.get(), data, size)) return 0;

  // An exact-size heap buffer, so a write at or past the capacity is an ASan report.
  std::vector<std::uint8_t> encoded(ctaphid::kMaxMessageSize);
  const std::int32_t length = cn_cbor_encoder_write(encoded.data(), tree.get());
  if (length < 0) return 0;
  check(length > 0 && static_cast<std::size_t>(length) < ctaphid::kMaxMessageSize,
        "the encoder reports a length outside the buffer");

  // What the encoder writes, the decoder reads back, and encoding that again changes nothing.
  std::vector<std::uint8_t> first(encoded.begin(), encoded.begin() + length);
  const CnCborPtr again(cn_cbor_decode(first.data(), first.size(), &error));
  check(again != nullptr, "the decoder refuses what the encoder wrote");
  checkTree(again.get(), first.data(), first.size());
  std::vector<std::uint8_t> second(ctaphid::kMaxMessageSize);
  const std::int32_t secondLength = cn_cbor_encoder_write(second.data(), again.get());
  check(secondLength == length && std::memcmp(first.data(), second.data(), first.size()) == 0,
        "encoding a decoded encoding changes it");
  return 0;
}

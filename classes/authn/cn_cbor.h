// A small CBOR codec for the key's command parameters and answers.
//
// Decoding turns one CBOR item into a tree of heap nodes (iteratively, without recursion);
// building uses a handful of constructors; encoding writes a tree into a buffer of at least
// ctaphid::kMaxMessageSize bytes. Results are signalled by null, false or -1; the codec logs
// nothing itself. Decoded strings point into the input buffer, which must outlive the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "messagesize.h"

enum cn_cbor_type : std::int32_t {
  CN_CBOR_FALSE = 0,
  CN_CBOR_TRUE = 1,
  CN_CBOR_NULL = 2,
  CN_CBOR_UNDEF = 3,
  CN_CBOR_UINT = 4,
  CN_CBOR_INT = 5,
  CN_CBOR_BYTES = 6,
  CN_CBOR_TEXT = 7,
  CN_CBOR_BYTES_CHUNKED = 8,
  CN_CBOR_TEXT_CHUNKED = 9,
  CN_CBOR_ARRAY = 10,
  CN_CBOR_MAP = 11,
  CN_CBOR_TAG = 12,
  CN_CBOR_SIMPLE = 13,
  CN_CBOR_DOUBLE = 14,
  CN_CBOR_FLOAT = 15,
  CN_CBOR_INVALID = 16,
};

enum cn_cbor_flags : std::uint32_t {
  CN_CBOR_FL_COUNT = 1u << 0,  // a definite container whose children are counted
  CN_CBOR_FL_INDEF = 1u << 1,  // indefinite length
};

enum cn_cbor_error : std::int32_t {
  CN_CBOR_NO_ERROR = 0,
  CN_CBOR_ERR_OUT_OF_DATA = 1,
  CN_CBOR_ERR_NOT_ALL_DATA_CONSUMED = 2,
  CN_CBOR_ERR_ODD_SIZE_INDEF_MAP = 3,
  CN_CBOR_ERR_BREAK_OUTSIDE_INDEF = 4,
  CN_CBOR_ERR_MT_UNDEF_FOR_INDEF = 5,
  CN_CBOR_ERR_RESERVED_AI = 6,
  CN_CBOR_ERR_WRONG_NESTING_IN_INDEF_STRING = 7,
  CN_CBOR_ERR_OUT_OF_MEMORY = 9,
};

struct cn_cbor {
  cn_cbor_type type;
  std::uint32_t flags;
  union {
    std::uint32_t uint;         // unsigned integer, simple value, tag number
    std::int32_t sint;          // negative integer (-1 - argument)
    const std::uint8_t* bytes;  // byte string
    const char* str;            // text string
    std::uint32_t count;        // children still expected while decoding a definite container
    double dbl;                 // floating-point value
  } v;
  std::int32_t length;  // string bytes; array children; map children (keys and values counted)
  cn_cbor* first_child;
  cn_cbor* last_child;
  cn_cbor* next;
  cn_cbor* parent;
};

struct cn_cbor_errback {
  std::int32_t pos;  // offset in the input where decoding stopped
  cn_cbor_error err;
};

// Decodes exactly one item spanning the whole input. Null on failure (errp filled if given).
cn_cbor* cn_cbor_decode(const std::uint8_t* buffer, std::size_t length, cn_cbor_errback* errp);
// Frees a root and every node below it, without recursion. Null does nothing.
void cn_cbor_free(cn_cbor* root);
// The value of the first pair whose integer key equals key, else null.
cn_cbor* cn_cbor_mapget_int(const cn_cbor* map, std::int32_t key);
// The value of the first pair whose key is the text string key (its bytes, compared exactly;
// a chunked text key never matches), else null.
cn_cbor* cn_cbor_mapget_string(const cn_cbor* map, const char* key);
// The child at position index, else null.
cn_cbor* cn_cbor_index(const cn_cbor* array, std::uint32_t index);

cn_cbor* cn_cbor_map_create();
cn_cbor* cn_cbor_int_create(std::int64_t value);
// A byte string that points to the caller's bytes; they must outlive the encoding.
cn_cbor* cn_cbor_data_create(const std::uint8_t* data, std::int32_t length);
// A text string that points to the caller's bytes (taken as they are, UTF-8 or not); they must
// outlive the encoding.
cn_cbor* cn_cbor_text_create(const char* text, std::int32_t length);
cn_cbor* cn_cbor_simple_create(std::int32_t simpleValue);
// Appends key and value as the map's last two children. False leaves value with the caller.
bool cn_cbor_mapput_int(cn_cbor* map, std::int64_t key, cn_cbor* value);
// The same with a text key (a C string that must outlive the encoding, such as a literal). The
// key must sort after the map's last text key in canonical order (shorter first, then bytewise:
// "id", "name", "type", "displayName"), so a map built in that order encodes canonically;
// false for a key out of that order, or the same key twice.
bool cn_cbor_mapput_string(cn_cbor* map, const char* key, cn_cbor* value);

// Encodes root into buffer (at least ctaphid::kMaxMessageSize bytes). Returns the number of bytes
// written, 0 for a null root, -1 if the encoding does not fit or holds an invalid node. An encoding
// stays strictly below the message limit, so that a request with its command byte in front is one
// message.
std::int32_t cn_cbor_encoder_write(std::uint8_t* buffer, const cn_cbor* root);

// Owns a tree and frees it on every path.
struct CnCborDeleter {
  void operator()(cn_cbor* root) const { cn_cbor_free(root); }
};
using CnCborPtr = std::unique_ptr<cn_cbor, CnCborDeleter>;

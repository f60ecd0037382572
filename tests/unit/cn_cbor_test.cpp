// The CBOR codec: decode errors and offsets, decoded trees, look-ups, builders, the encoder's
// exact bytes and its size bound, deep nesting, and the failure paths' clean-up.
//
// Every input is decoded from a heap copy of exactly its length and every encoding goes into a
// heap buffer of exactly the encoder's capacity, so under AddressSanitizer a read or write one
// byte too far fails the test; LeakSanitizer checks that failed decodes leave no node behind.
#include "cn_cbor.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The Clang test is
// nested because a preprocessor without __has_feature could not parse its use in the same
// condition.
#define CN_CBOR_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CN_CBOR_TEST_LSAN 1
#endif
#endif
#ifdef CN_CBOR_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

// The codec allocates its nodes with the non-throwing operator new. Replacing that one operator
// lets a test count the nodes a call makes and make the n-th allocation fail; the hook is armed
// only around codec calls, and unarmed it just allocates.
namespace {
// The fields are plain and unsynchronised. That holds because tests arm the hook only around work
// on their own thread, not around the small-stack threads.
struct NodeAllocationHook {
  bool armed = false;
  long count = 0;
  long failAt = 0;  // 1-based; 0 never fails
};
NodeAllocationHook nodeAllocationHook;
}  // namespace

// A replacement for a global allocation function has to stand in the global namespace, so the
// unnamed namespace is closed before it and reopened after it. Memory still comes from the
// ordinary operator new, which keeps it matched to the ordinary delete.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The count goes up before it is compared, so failAt 1 fails the first allocation and 0 matches
  // none. While the hook is unarmed the first test is false and nothing is counted.
  if (nodeAllocationHook.armed && ++nodeAllocationHook.count == nodeAllocationHook.failAt) {
    return nullptr;
  }
  // This form must report failure by null and is noexcept, so an exception from the throwing
  // operator has to be caught here.
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

// Arms the hook for the lifetime of the object. The constructor resets the count and the
// destructor disarms, so two of these must not overlap. Vectors and make_unique go through the
// throwing operator new, which keeps the test's own buffers out of the count.
class NodeAllocations {
 public:
  explicit NodeAllocations(long failAt = 0) { nodeAllocationHook = {true, 0, failAt}; }
  ~NodeAllocations() { nodeAllocationHook.armed = false; }
  NodeAllocations(const NodeAllocations&) = delete;
  NodeAllocations& operator=(const NodeAllocations&) = delete;
  long count() const { return nodeAllocationHook.count; }
};

// Reads hex digits in pairs and skips other characters, so the tables can space their bytes
// freely. A last digit without a partner is dropped: "18 f" gives the single byte 0x18.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  // -1 means that no first digit is waiting; 0 cannot serve, as it is a digit's value.
  int high = -1;
  for (char c : hex) {
    int nibble;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      nibble = c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  return bytes;
}

std::string toHex(const std::uint8_t* bytes, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < length; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 0xF];
  }
  return hex;
}

// Brings spaced or upper-case hex into the form toHex writes, so that the two compare as strings:
// "F9 3c 00" becomes "f93c00".
std::string normalHex(std::string_view hex) {
  const std::vector<std::uint8_t> bytes = fromHex(hex);
  return toHex(bytes.data(), bytes.size());
}

// Decodes from an exact-length heap copy that lives as long as the tree.
struct Decoding {
  // length may be shorter than bytes, which is how the truncation test decodes a prefix; it must
  // not be longer.
  explicit Decoding(const std::vector<std::uint8_t>& bytes, std::size_t length)
      : input(std::make_unique<std::uint8_t[]>(length)), length(length) {
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (length != 0) {
      std::memcpy(input.get(), bytes.data(), length);
    }
    root.reset(cn_cbor_decode(input.get(), length, &error));
  }
  explicit Decoding(const std::vector<std::uint8_t>& bytes) : Decoding(bytes, bytes.size()) {}
  // The vector made from the hex text dies at once; the tree stays valid because it points into
  // the copy in input.
  explicit Decoding(std::string_view hex) : Decoding(fromHex(hex)) {}

  std::unique_ptr<std::uint8_t[]> input;
  std::size_t length;
  // Preset to values no expected failure has, so a decode that fails without filling the record is
  // noticed.
  cn_cbor_errback error{-1, CN_CBOR_NO_ERROR};
  CnCborPtr root;  // declared last: freed before the input it points into
};

// result is the number of bytes written, 0 for a null root and -1 when the encoder refuses.
struct Encoding {
  std::int32_t result;
  std::string hex;  // the bytes written, when result > 0
};

Encoding encode(const cn_cbor* root) {
  // The encoder is told no capacity, so the buffer must have the full size it assumes.
  const auto buffer = std::make_unique<std::uint8_t[]>(ctaphid::kMaxMessageSize);
  const std::int32_t result = cn_cbor_encoder_write(buffer.get(), root);
  return {result, result > 0 ? toHex(buffer.get(), static_cast<std::size_t>(result)) : ""};
}

// Runs body on a thread with a 256 KiB stack. The deep-nesting tests run there, so that code
// recursing once per level would overflow it at a depth of a few thousand instead of fitting
// into the main thread's large stack.
void runOnSmallStack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the function pointer pthread_create wants, so body has
  // to travel through the void pointer.
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  // pthread_create takes a non-const pointer. The lambda above casts it back to const, so body is
  // not modified.
  auto* argument = const_cast<std::function<void()>*>(&body);
  ASSERT_EQ(pthread_create(&thread, &attributes, run, argument), 0);
  // body is a reference to the caller's function, so the thread must have ended before this
  // returns. An ASSERT that fails inside body leaves just body, and the failure is still recorded
  // for the test.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

void expectNoLeaks() {
#ifdef CN_CBOR_TEST_LSAN
  // The recoverable check reports leaks and lets the program go on, so it can run at the end of
  // several tests. Without a sanitizer this function does nothing.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "nodes leaked (see the report above)";
#endif
}

// A typical authenticatorGetInfo answer, 140 bytes.
const char kGetInfoAnswer[] =
    "a6"
    "01 83 66 5532465f5632 68 4649444f5f325f30 6c 4649444f5f325f315f505245"  // versions
    "02 82 6b 6372656450726f74656374 6b 686d61632d736563726574"              // extensions
    "03 50 8c3a5e2147d94b6fa1e093d2c7b4f516"                                 // aaguid
    "04 a5 62 726b f5 62 7570 f5 64 706c6174 f4 69 636c69656e7450696e f5"    // options
    "   78 1b 75736572566572696669636174696f6e4d676d7450726576696577 f5"
    "05 19 04b0"  // maxMsgSize
    "06 81 01";   // pinProtocols

// ---------------------------------------------------------------------------------------------
// Decoding: errors

struct DecodeErrorCase {
  const char* name;
  const char* hex;
  cn_cbor_error code;
  // The number of bytes read when the decoder gives up. For 82 00 78 05 61 62 it is 4: the head 78
  // 05 has been read, then its five bytes are not there. For 19 01 it is 1, because an argument
  // that is cut short is not counted.
  std::int32_t pos;
};

// The oversized counts are picked to catch truncation: 2^32 cut to 32 bits is 0 and would pass as
// an empty string or array. The map announces 2^31 pairs, whose keys and values together are 2^32
// children and would wrap to 0 as well.
const DecodeErrorCase kDecodeErrors[] = {
    {"empty input", "", CN_CBOR_ERR_OUT_OF_DATA, 0},
    {"lone break", "ff", CN_CBOR_ERR_BREAK_OUTSIDE_INDEF, 1},
    {"break in definite array", "81 ff", CN_CBOR_ERR_BREAK_OUTSIDE_INDEF, 2},
    {"break closing a tag", "9f c1 ff", CN_CBOR_ERR_BREAK_OUTSIDE_INDEF, 3},
    {"odd indefinite map", "bf 01 ff", CN_CBOR_ERR_ODD_SIZE_INDEF_MAP, 3},
    {"two items", "01 02", CN_CBOR_ERR_NOT_ALL_DATA_CONSUMED, 1},
    {"byte after indefinite array", "9f ff 00", CN_CBOR_ERR_NOT_ALL_DATA_CONSUMED, 2},
    {"text chunk in byte string", "5f 41 61 60 ff", CN_CBOR_ERR_WRONG_NESTING_IN_INDEF_STRING, 4},
    {"array chunk in byte string", "5f 81 01 ff", CN_CBOR_ERR_WRONG_NESTING_IN_INDEF_STRING, 3},
    {"indefinite chunk in text", "7f 7f ff ff", CN_CBOR_ERR_WRONG_NESTING_IN_INDEF_STRING, 3},
    {"indefinite unsigned", "1f", CN_CBOR_ERR_MT_UNDEF_FOR_INDEF, 1},
    {"indefinite negative", "3f", CN_CBOR_ERR_MT_UNDEF_FOR_INDEF, 1},
    {"additional information 28", "1c", CN_CBOR_ERR_RESERVED_AI, 1},
    {"additional information 29 on bytes", "5d", CN_CBOR_ERR_RESERVED_AI, 1},
    {"additional information 30 on simple", "fe", CN_CBOR_ERR_RESERVED_AI, 1},
    {"short two-byte argument", "19 01", CN_CBOR_ERR_OUT_OF_DATA, 1},
    {"short eight-byte argument", "1b 00 00 00 00 00 00 00", CN_CBOR_ERR_OUT_OF_DATA, 1},
    {"byte string past the end", "43 01 02", CN_CBOR_ERR_OUT_OF_DATA, 1},
    {"text past the end", "82 00 78 05 61 62", CN_CBOR_ERR_OUT_OF_DATA, 4},
    {"string length beyond 32 bits", "5b 00 00 00 01 00 00 00 00", CN_CBOR_ERR_OUT_OF_DATA, 9},
    {"array count beyond 32 bits", "9b 00 00 00 01 00 00 00 00", CN_CBOR_ERR_OUT_OF_DATA, 9},
    {"map count beyond 32 bits", "bb 00 00 00 00 80 00 00 00", CN_CBOR_ERR_OUT_OF_DATA, 9},
    {"huge declared array", "9a ff ff ff ff 00", CN_CBOR_ERR_OUT_OF_DATA, 6},
    {"unfinished array", "82 01", CN_CBOR_ERR_OUT_OF_DATA, 2},
    {"unfinished indefinite array", "9f 01", CN_CBOR_ERR_OUT_OF_DATA, 2},
    {"map without its last value", "a1 01", CN_CBOR_ERR_OUT_OF_DATA, 2},
    {"tag without its item", "c1", CN_CBOR_ERR_OUT_OF_DATA, 1},
};

TEST(CnCborDecode, ReportsErrorCodeAndOffset) {
  for (const DecodeErrorCase& c : kDecodeErrors) {
    SCOPED_TRACE(c.name);
    // Declared before the Decoding, so that the hook is armed when the decoder runs.
    NodeAllocations allocations;
    Decoding d(c.hex);
    EXPECT_EQ(d.root, nullptr);
    EXPECT_EQ(d.error.err, c.code);
    EXPECT_EQ(d.error.pos, c.pos);
    // One node per initial byte at most, whatever the heads announce.
    EXPECT_LE(allocations.count(), static_cast<long>(d.length));
  }
  expectNoLeaks();
}

TEST(CnCborDecode, FailsWithoutErrorRecord) {
  // The error record is optional; a null one must not be written to.
  const std::uint8_t twoItems[] = {0x01, 0x02};
  EXPECT_EQ(cn_cbor_decode(twoItems, sizeof twoItems, nullptr), nullptr);
}

TEST(CnCborDecode, RefusesInputLongerThanOffsetsCanName) {
  // Refused before a byte is read: only one byte exists behind the claimed length.
  const std::uint8_t one = 0x00;
  cn_cbor_errback error{};
  // 2147483647 + 1, the first length that a position of type int32 cannot hold.
  const std::size_t tooLong = std::size_t{std::numeric_limits<std::int32_t>::max()} + 1;
  EXPECT_EQ(cn_cbor_decode(&one, tooLong, &error), nullptr);
  EXPECT_EQ(error.err, CN_CBOR_ERR_OUT_OF_MEMORY);
}

// The answer is one map whose last byte completes its last pair, so each shorter prefix must run
// out of data. The empty prefix is included.
TEST(CnCborDecode, EveryTruncationRunsOutOfData) {
  const std::vector<std::uint8_t> answer = fromHex(kGetInfoAnswer);
  for (std::size_t length = 0; length < answer.size(); ++length) {
    SCOPED_TRACE("prefix of " + std::to_string(length) + " bytes");
    Decoding d(answer, length);
    EXPECT_EQ(d.root, nullptr);
    EXPECT_EQ(d.error.err, CN_CBOR_ERR_OUT_OF_DATA);
    EXPECT_LE(d.error.pos, static_cast<std::int32_t>(length));
  }
  expectNoLeaks();
}

TEST(CnCborDecode, CorruptedAnswerIsDecodedOrRefusedInBounds) {
  // Every single-byte corruption of a real answer: the decoder must stay inside the input
  // (AddressSanitizer), allocate no more nodes than bytes, and free what it built.
  const std::vector<std::uint8_t> answer = fromHex(kGetInfoAnswer);
  // 140 positions times 256 values make 35840 decodings, among them the unchanged answer once per
  // position. ASSERT stops at the first bad one, where EXPECT could flood the log.
  for (std::size_t at = 0; at < answer.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      std::vector<std::uint8_t> corrupted = answer;
      corrupted[at] = static_cast<std::uint8_t>(value);
      NodeAllocations allocations;
      Decoding d(corrupted);
      ASSERT_LE(allocations.count(), static_cast<long>(corrupted.size()));
      if (d.root == nullptr) {
        // The two bounds rest on the order of the enumerators: a decode error numbered outside
        // them would fail here.
        ASSERT_GE(d.error.err, CN_CBOR_ERR_OUT_OF_DATA) << "byte " << at << " = " << value;
        ASSERT_LE(d.error.err, CN_CBOR_ERR_WRONG_NESTING_IN_INDEF_STRING);
        ASSERT_LE(d.error.pos, static_cast<std::int32_t>(corrupted.size()));
      }
    }
  }
  expectNoLeaks();
}

// ---------------------------------------------------------------------------------------------
// Decoding: values

struct ScalarCase {
  const char* hex;
  cn_cbor_type type;
  std::int64_t integer;  // value of an integer, simple value
  double real;           // value of a double
};

// A negative integer is stored as -1 - n: 38 63 has n = 99 and gives -100, and 3a 7fffffff gives
// the smallest 32-bit value. In the halves, 7bff is 2^15 * (1 + 1023/1024) = 65504, and 03ff has
// exponent 0, so it is subnormal: 1023 * 2^-24.
const ScalarCase kScalars[] = {
    {"00", CN_CBOR_UINT, 0, 0},
    {"17", CN_CBOR_UINT, 23, 0},
    {"18 ff", CN_CBOR_UINT, 255, 0},
    {"1a ff ff ff ff", CN_CBOR_UINT, 4294967295, 0},
    {"1b 00 00 00 01 00 00 00 05", CN_CBOR_UINT, 5, 0},  // low 32 bits kept
    {"20", CN_CBOR_INT, -1, 0},
    {"38 63", CN_CBOR_INT, -100, 0},
    {"3a 7f ff ff ff", CN_CBOR_INT, std::numeric_limits<std::int32_t>::min(), 0},
    {"3b 00 00 00 01 00 00 00 04", CN_CBOR_INT, -5, 0},  // -1 - n on the low 32 bits
    {"f4", CN_CBOR_FALSE, 0, 0},
    {"f5", CN_CBOR_TRUE, 0, 0},
    {"f6", CN_CBOR_NULL, 0, 0},
    {"f7", CN_CBOR_UNDEF, 0, 0},
    {"f0", CN_CBOR_SIMPLE, 16, 0},
    {"f8 ff", CN_CBOR_SIMPLE, 255, 0},
    {"f9 3c 00", CN_CBOR_DOUBLE, 0, 1.0},
    {"f9 c0 00", CN_CBOR_DOUBLE, 0, -2.0},
    {"f9 80 00", CN_CBOR_DOUBLE, 0, -0.0},
    {"f9 7b ff", CN_CBOR_DOUBLE, 0, 65504.0},
    {"f9 04 00", CN_CBOR_DOUBLE, 0, 0x1p-14},
    {"f9 03 ff", CN_CBOR_DOUBLE, 0, 1023 * 0x1p-24},
    {"f9 00 01", CN_CBOR_DOUBLE, 0, 0x1p-24},
    {"f9 7c 00", CN_CBOR_DOUBLE, 0, std::numeric_limits<double>::infinity()},
    {"f9 fc 00", CN_CBOR_DOUBLE, 0, -std::numeric_limits<double>::infinity()},
    {"f9 7e 00", CN_CBOR_DOUBLE, 0, std::numeric_limits<double>::quiet_NaN()},
    {"fa 47 c3 50 00", CN_CBOR_DOUBLE, 0, 100000.0},
    {"fa 00 00 00 01", CN_CBOR_DOUBLE, 0, 0x1p-149},
    {"fa 7f c0 00 00", CN_CBOR_DOUBLE, 0, std::numeric_limits<double>::quiet_NaN()},
    {"fb 3f b9 99 99 99 99 99 9a", CN_CBOR_DOUBLE, 0, 0.1},
};

TEST(CnCborDecode, Scalars) {
  for (const ScalarCase& c : kScalars) {
    SCOPED_TRACE(c.hex);
    Decoding d(c.hex);
    ASSERT_NE(d.root, nullptr) << "error " << d.error.err << " at " << d.error.pos;
    EXPECT_EQ(d.root->type, c.type);
    EXPECT_EQ(d.root->parent, nullptr);
    EXPECT_EQ(d.root->first_child, nullptr);
    switch (c.type) {
      case CN_CBOR_UINT:
      case CN_CBOR_SIMPLE: EXPECT_EQ(d.root->v.uint, static_cast<std::uint32_t>(c.integer)); break;
      case CN_CBOR_INT: EXPECT_EQ(d.root->v.sint, c.integer); break;
      case CN_CBOR_DOUBLE:
        // NaN differs from itself, so it is tested by kind and not by value.
        if (std::isnan(c.real)) {
          EXPECT_TRUE(std::isnan(d.root->v.dbl));
        } else {
          // Bit for bit, so that -0.0 is told from 0.0.
          EXPECT_EQ(std::memcmp(&d.root->v.dbl, &c.real, sizeof(double)), 0) << d.root->v.dbl;
        }
        break;
      default: break;
    }
  }
}

// An empty container has no children in either form, so the flags alone tell 80 from 9f ff. The
// encoder depends on them to write the same form back.
TEST(CnCborDecode, EmptyContainers) {
  Decoding definite("80");
  ASSERT_NE(definite.root, nullptr);
  EXPECT_EQ(definite.root->type, CN_CBOR_ARRAY);
  EXPECT_EQ(definite.root->length, 0);
  EXPECT_EQ(definite.root->flags, 0u);
  EXPECT_EQ(definite.root->first_child, nullptr);

  Decoding indefinite("9f ff");
  ASSERT_NE(indefinite.root, nullptr);
  EXPECT_EQ(indefinite.root->type, CN_CBOR_ARRAY);
  EXPECT_EQ(indefinite.root->length, 0);
  EXPECT_EQ(indefinite.root->flags, static_cast<std::uint32_t>(CN_CBOR_FL_INDEF));
  EXPECT_EQ(indefinite.root->first_child, nullptr);

  Decoding emptyMap("bf ff");
  ASSERT_NE(emptyMap.root, nullptr);
  EXPECT_EQ(emptyMap.root->type, CN_CBOR_MAP);
  EXPECT_EQ(emptyMap.root->length, 0);
}

TEST(CnCborDecode, NestedContainersCompleteInTurn) {
  // [[1, [ ]], tag 1 (2), {_ 3: 4}, 5]: each container must close at its own end.
  Decoding d("84 82 01 80 c1 02 bf 03 04 ff 05");
  ASSERT_NE(d.root, nullptr) << "error " << d.error.err << " at " << d.error.pos;
  const cn_cbor* root = d.root.get();
  // Elements, not nodes or bytes: the tag and the item it wraps count as one of the four.
  EXPECT_EQ(root->length, 4);
  EXPECT_EQ(root->flags, static_cast<std::uint32_t>(CN_CBOR_FL_COUNT));
  // The count of elements still awaited has run down to 0. The inner 80 is complete at once and
  // thereby also completes the array around it, so two containers close on one byte.
  EXPECT_EQ(root->v.count, 0u);

  const cn_cbor* inner = cn_cbor_index(root, 0);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->type, CN_CBOR_ARRAY);
  EXPECT_EQ(inner->length, 2);
  EXPECT_EQ(inner->parent, root);
  EXPECT_EQ(inner->last_child, cn_cbor_index(inner, 1));
  EXPECT_EQ(cn_cbor_index(inner, 1)->parent, inner);

  const cn_cbor* tag = cn_cbor_index(root, 1);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->type, CN_CBOR_TAG);
  EXPECT_EQ(tag->v.uint, 1u);
  ASSERT_NE(tag->first_child, nullptr);
  EXPECT_EQ(tag->first_child->v.uint, 2u);
  // A tag takes exactly one item; the map that follows belongs to the root.
  EXPECT_EQ(tag->first_child->next, nullptr);

  const cn_cbor* map = cn_cbor_index(root, 2);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->type, CN_CBOR_MAP);
  // A map's length counts keys and values separately, so one pair gives 2.
  EXPECT_EQ(map->length, 2);
  EXPECT_EQ(cn_cbor_mapget_int(map, 3)->v.uint, 4u);

  EXPECT_EQ(cn_cbor_index(root, 3)->v.uint, 5u);
  EXPECT_EQ(root->last_child, cn_cbor_index(root, 3));
}

TEST(CnCborDecode, ChunkedStringsPointIntoInput) {
  Decoding bytes("5f 41 61 42 62 63 ff");
  ASSERT_NE(bytes.root, nullptr);
  EXPECT_EQ(bytes.root->type, CN_CBOR_BYTES_CHUNKED);
  // The length of a chunked string is its number of chunks, not of bytes.
  EXPECT_EQ(bytes.root->length, 2);
  const cn_cbor* second = cn_cbor_index(bytes.root.get(), 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->type, CN_CBOR_BYTES);
  EXPECT_EQ(second->length, 2);
  // 5f, 41, 61 and 42 fill offsets 0 to 3, so the second chunk's text starts at 4.
  EXPECT_EQ(second->v.bytes, bytes.input.get() + 4);

  Decoding text("7f 61 61 ff");
  ASSERT_NE(text.root, nullptr);
  EXPECT_EQ(text.root->type, CN_CBOR_TEXT_CHUNKED);
  EXPECT_EQ(text.root->first_child->v.str, reinterpret_cast<const char*>(text.input.get() + 2));
}

TEST(CnCborDecode, GetInfoAnswer) {
  Decoding d(kGetInfoAnswer);
  ASSERT_NE(d.root, nullptr) << "error " << d.error.err << " at " << d.error.pos;
  EXPECT_EQ(d.root->type, CN_CBOR_MAP);
  EXPECT_EQ(d.root->length, 12);

  const cn_cbor* versions = cn_cbor_mapget_int(d.root.get(), 1);
  ASSERT_NE(versions, nullptr);
  EXPECT_EQ(versions->length, 3);
  const cn_cbor* last = cn_cbor_index(versions, 2);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->type, CN_CBOR_TEXT);
  // The text lies in the input without a terminating zero, so length has to bound it.
  EXPECT_EQ(std::string(last->v.str, static_cast<std::size_t>(last->length)), "FIDO_2_1_PRE");
  EXPECT_EQ(last->v.str, reinterpret_cast<const char*>(d.input.get() + 20));  // not copied
  EXPECT_EQ(cn_cbor_index(versions, 3), nullptr);

  const cn_cbor* aaguid = cn_cbor_mapget_int(d.root.get(), 3);
  ASSERT_NE(aaguid, nullptr);
  EXPECT_EQ(aaguid->type, CN_CBOR_BYTES);
  EXPECT_EQ(toHex(aaguid->v.bytes, static_cast<std::size_t>(aaguid->length)), "8c3a5e2147d94b6fa1e093d2c7b4f516");

  const cn_cbor* options = cn_cbor_mapget_int(d.root.get(), 4);
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->length, 10);
  // Children alternate between key and value: rk is at 0, up at 2 and plat at 4, so the value of
  // plat is at 5.
  EXPECT_EQ(cn_cbor_index(options, 5)->type, CN_CBOR_FALSE);  // "plat"

  EXPECT_EQ(cn_cbor_mapget_int(d.root.get(), 5)->v.uint, 1200u);
  EXPECT_EQ(cn_cbor_index(cn_cbor_mapget_int(d.root.get(), 6), 0)->v.uint, 1u);
  EXPECT_EQ(cn_cbor_mapget_int(d.root.get(), 7), nullptr);
}

TEST(CnCborDecode, DeepNestingDecodesAndFreesWithoutStack) {
  runOnSmallStack([] {
    // 256 KiB over 100000 levels leaves under three bytes a level, so decoding, encoding and
    // freeing cannot recurse. The inner blocks end before the function does, so the trees are
    // freed on the small stack too.
    constexpr std::size_t kDepth = 100000;

    std::vector<std::uint8_t> definite(kDepth, 0x81);  // [[[...[0]...]]]
    definite.push_back(0x00);
    {
      Decoding d(definite);
      ASSERT_NE(d.root, nullptr) << "error " << d.error.err << " at " << d.error.pos;
      const cn_cbor* node = d.root.get();
      for (std::size_t level = 0; level < kDepth; ++level) {
        ASSERT_EQ(node->type, CN_CBOR_ARRAY);
        node = node->first_child;
      }
      EXPECT_EQ(node->type, CN_CBOR_UINT);
      EXPECT_EQ(encode(d.root.get()).result, -1);  // far beyond the encoder's capacity
    }

    std::vector<std::uint8_t> indefinite(kDepth, 0x9F);
    // As many breaks as arrays, so the containers close one after another up to the root.
    indefinite.insert(indefinite.end(), kDepth, 0xFF);
    {
      Decoding d(indefinite);
      EXPECT_NE(d.root, nullptr) << "error " << d.error.err << " at " << d.error.pos;
    }

    // Failing at the bottom frees the whole chain.
    definite.pop_back();
    // Without the final 00 the innermost array waits for its element. The decoder has then read
    // 100000 heads and must release a node for each.
    Decoding unfinished(definite);
    EXPECT_EQ(unfinished.root, nullptr);
    EXPECT_EQ(unfinished.error.err, CN_CBOR_ERR_OUT_OF_DATA);
    EXPECT_EQ(unfinished.error.pos, static_cast<std::int32_t>(kDepth));
  });
  expectNoLeaks();
}

// A first run counts the nodes of a good decode; then the decode is repeated with the first, the
// second and each later allocation failing, up to the last.
TEST(CnCborDecode, FailedAllocationAtAnyNodeFreesTheRest) {
  const std::vector<std::uint8_t> answer = fromHex(kGetInfoAnswer);
  long nodes;
  {
    NodeAllocations allocations;
    Decoding d(answer);
    ASSERT_NE(d.root, nullptr);
    nodes = allocations.count();
  }
  ASSERT_EQ(nodes, 29);  // one per item
  for (long failAt = 1; failAt <= nodes; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " fails");
    NodeAllocations allocations(failAt);
    Decoding d(answer);
    EXPECT_EQ(d.root, nullptr);
    EXPECT_EQ(d.error.err, CN_CBOR_ERR_OUT_OF_MEMORY);
    // A count beyond failAt would mean that the decoder went on allocating after the failure.
    EXPECT_EQ(allocations.count(), failAt);  // stops at the first failure
  }
  expectNoLeaks();
}

// ---------------------------------------------------------------------------------------------
// Look-ups

struct MapGetCase {
  const char* name;
  const char* hex;
  std::int32_t key;
  int valueChild;  // position of the expected value among the map's children; -1 for none
};

// The children of the first map are "a", 1, -2, h'aa', 1, true. Key 1 must yield child 5: child 1
// is also the integer 1, but it stands in a value's place. The key 0xFFFFFFFE has the same bits as
// -2 in 32 bits, so the look-up must compare the type as well as the number.
const MapGetCase kMapGets[] = {
    {"negative key", "a3 61 61 01 21 41 aa 01 f5", -2, 3},
    {"text key skipped, its value not taken as a key", "a3 61 61 01 21 41 aa 01 f5", 1, 5},
    {"absent key", "a3 61 61 01 21 41 aa 01 f5", 0, -1},
    {"first of duplicate keys", "a2 01 00 01 01", 1, 1},
    {"large unsigned key is not negative", "a1 1a ff ff ff fe 00", -2, -1},
    {"largest unsigned key", "a1 1a 7f ff ff ff 00", std::numeric_limits<std::int32_t>::max(), 1},
    {"array is not a map", "82 01 02", 1, -1},
};

TEST(CnCborMapGet, FindsValueOfFirstMatchingIntegerKey) {
  for (const MapGetCase& c : kMapGets) {
    SCOPED_TRACE(c.name);
    Decoding d(c.hex);
    ASSERT_NE(d.root, nullptr);
    const cn_cbor* expected =
        c.valueChild < 0 ? nullptr : cn_cbor_index(d.root.get(), static_cast<std::uint32_t>(c.valueChild));
    EXPECT_EQ(cn_cbor_mapget_int(d.root.get(), c.key), expected);
  }
  EXPECT_EQ(cn_cbor_mapget_int(nullptr, 1), nullptr);
}

TEST(CnCborIndex, WalksChildrenOfAnyContainer) {
  Decoding map("a1 01 02");
  ASSERT_NE(map.root, nullptr);
  EXPECT_EQ(cn_cbor_index(map.root.get(), 1)->v.uint, 2u);
  EXPECT_EQ(cn_cbor_index(map.root.get(), 2), nullptr);
  // A null node is accepted and has no children, so a look-up can be chained on the result of
  // another.
  EXPECT_EQ(cn_cbor_index(nullptr, 0), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Building

TEST(CnCborBuild, MapKeepsAppendOrderAndEncodes) {
  const std::uint8_t data[] = {0x01, 0x02};
  CnCborPtr map(cn_cbor_map_create());
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->flags, static_cast<std::uint32_t>(CN_CBOR_FL_COUNT));
  // A successful put hands the new node to the map, which frees it later. The byte array stays
  // with the caller and must outlive the map.
  ASSERT_TRUE(cn_cbor_mapput_int(map.get(), 1, cn_cbor_data_create(data, sizeof data)));
  ASSERT_TRUE(cn_cbor_mapput_int(map.get(), 2, cn_cbor_int_create(-2)));
  ASSERT_TRUE(cn_cbor_mapput_int(map.get(), 3, cn_cbor_simple_create(21)));
  EXPECT_EQ(map->length, 6);
  EXPECT_EQ(cn_cbor_mapget_int(map.get(), 1)->v.bytes, data);  // the caller's bytes, not a copy
  EXPECT_EQ(cn_cbor_mapget_int(map.get(), 3)->parent, map.get());
  EXPECT_EQ(encode(map.get()).hex, normalHex("a3 01 42 0102 02 21 03 f5"));

  CnCborPtr unsorted(cn_cbor_map_create());
  ASSERT_TRUE(cn_cbor_mapput_int(unsorted.get(), 3, cn_cbor_int_create(0)));
  ASSERT_TRUE(cn_cbor_mapput_int(unsorted.get(), -1, cn_cbor_int_create(1)));
  ASSERT_TRUE(cn_cbor_mapput_int(unsorted.get(), 1, cn_cbor_map_create()));
  // Keys are written as they were added, 3, -1, 1, with no sorting; a caller who needs canonical
  // order has to add them in that order.
  EXPECT_EQ(encode(unsorted.get()).hex, normalHex("a3 03 00 20 01 01 a0"));
}

// Offers one value to five puts that must fail: three targets that are no map, a null value and a
// failed key allocation. None may attach it or change its target, because value still frees it.
TEST(CnCborBuild, MapPutRefusalLeavesValueWithCaller) {
  Decoding array("81 01");
  ASSERT_NE(array.root, nullptr);
  CnCborPtr notMap(cn_cbor_int_create(7));
  CnCborPtr map(cn_cbor_map_create());
  CnCborPtr value(cn_cbor_int_create(5));

  EXPECT_FALSE(cn_cbor_mapput_int(notMap.get(), 1, value.get()));
  EXPECT_FALSE(cn_cbor_mapput_int(array.root.get(), 1, value.get()));
  EXPECT_FALSE(cn_cbor_mapput_int(nullptr, 1, value.get()));
  EXPECT_FALSE(cn_cbor_mapput_int(map.get(), 1, nullptr));
  {
    NodeAllocations allocations(1);  // the key node cannot be made
    EXPECT_FALSE(cn_cbor_mapput_int(map.get(), 1, value.get()));
  }
  EXPECT_EQ(value->parent, nullptr);
  EXPECT_EQ(notMap->first_child, nullptr);
  EXPECT_EQ(array.root->length, 1);
  EXPECT_EQ(map->length, 0);
  EXPECT_EQ(map->first_child, nullptr);
  // Each tree is freed separately here; had the value been attached, it would be freed twice.
}

TEST(CnCborBuild, ConstructorsRefuseWhatCannotBeEncoded) {
  const std::uint8_t byte = 0;
  EXPECT_EQ(cn_cbor_data_create(&byte, -1), nullptr);
  EXPECT_EQ(cn_cbor_data_create(nullptr, 1), nullptr);
  EXPECT_EQ(cn_cbor_simple_create(256), nullptr);
  EXPECT_EQ(cn_cbor_simple_create(-1), nullptr);
  // A null pointer is allowed when the length is 0 and makes the empty byte string 40.
  CnCborPtr empty(cn_cbor_data_create(nullptr, 0));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(encode(empty.get()).hex, "40");
}

TEST(CnCborBuild, ConstructorsReportExhaustedMemory) {
  // Static, so that the lambda below can use it without a capture.
  static const std::uint8_t byte = 0;
  const std::function<cn_cbor*()> constructors[] = {
      [] { return cn_cbor_map_create(); },
      [] { return cn_cbor_int_create(1); },
      [] { return cn_cbor_data_create(&byte, 1); },
      [] { return cn_cbor_simple_create(21); },
  };
  for (const auto& construct : constructors) {
    // Armed afresh for each constructor, whose first allocation is its node.
    NodeAllocations allocations(1);
    EXPECT_EQ(construct(), nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Encoding

struct IntegerHeadCase {
  std::int64_t value;
  const char* hex;
};

// Values up to 23 fit into the initial byte; from 24 on one, two or four bytes follow. Negative
// values go through -1 - n first, which moves the limits by one: -24 becomes 23 and fits (37), -25
// becomes 24 and needs a byte (38 18), and -257 becomes 256 and needs two (39 0100).
const IntegerHeadCase kIntegerHeads[] = {
    {0, "00"},
    {23, "17"},
    {24, "1818"},
    {255, "18ff"},
    {256, "190100"},
    {65535, "19ffff"},
    {65536, "1a00010000"},
    {4294967295, "1affffffff"},
    {4294967296 + 5, "05"},  // low 32 bits kept
    {-1, "20"},
    {-24, "37"},
    {-25, "3818"},
    {-257, "390100"},
    {std::numeric_limits<std::int32_t>::min(), "3a7fffffff"},
};

TEST(CnCborEncode, IntegersUseShortestHead) {
  for (const IntegerHeadCase& c : kIntegerHeads) {
    SCOPED_TRACE(c.value);
    CnCborPtr node(cn_cbor_int_create(c.value));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(encode(node.get()).hex, c.hex);
  }
}

struct FloatCase {
  double value;
  const char* hex;
};

// A shorter form is used only if it holds the value exactly. 1 + 2^-10 sets the last mantissa bit
// of a half, while 1 + 2^-11 needs one bit more and becomes a single. 65505 lies between halves,
// which are 32 apart there. 2^-150 is below the smallest single and 2^128 above the largest, so
// both need a double. NaN of either sign is written as f97e00.
const FloatCase kFloats[] = {
    {1.0, "f93c00"},
    {-2.0, "f9c000"},
    {0.0, "f90000"},
    {-0.0, "f98000"},
    {std::numeric_limits<double>::infinity(), "f97c00"},
    {-std::numeric_limits<double>::infinity(), "f9fc00"},
    {std::numeric_limits<double>::quiet_NaN(), "f97e00"},
    {-std::numeric_limits<double>::quiet_NaN(), "f97e00"},
    {1 + 0x1p-10, "f93c01"},
    {32768.0, "f97800"},
    {65504.0, "f97bff"},
    {0x1p-14, "f90400"},            // smallest normal half
    {1023 * 0x1p-24, "f903ff"},     // largest subnormal half
    {0x1p-24, "f90001"},            // smallest subnormal half
    {1.5 * 0x1p-24, "fa33c00000"},  // between half subnormals
    {0x1p-25, "fa33000000"},
    {1 + 0x1p-11, "fa3f801000"},
    {65505.0, "fa477fe100"},
    {65536.0, "fa47800000"},
    {100000.0, "fa47c35000"},
    {static_cast<double>(std::numeric_limits<float>::max()), "fa7f7fffff"},
    {0x1p-126, "fa00800000"},
    {0x1p-127, "fa00400000"},  // single subnormal
    {0x1p-149, "fa00000001"},
    {0x1p-150, "fb3690000000000000"},
    {0x1p128, "fb47f0000000000000"},
    {0.1, "fb3fb999999999999a"},
    {1e300, "fb7e37e43c8800759c"},
    {std::numeric_limits<double>::denorm_min(), "fb0000000000000001"},
};

TEST(CnCborEncode, FloatsUseShortestExactForm) {
  for (const FloatCase& c : kFloats) {
    SCOPED_TRACE(c.hex);
    // Both types keep their value in v.dbl, and the width written depends on the value, not on the
    // type.
    for (cn_cbor_type type : {CN_CBOR_DOUBLE, CN_CBOR_FLOAT}) {
      cn_cbor node{};
      node.type = type;
      node.v.dbl = c.value;
      EXPECT_EQ(encode(&node).hex, c.hex);
    }
    // And back: the decoder reads every form to the same double.
    Decoding d(c.hex);
    ASSERT_NE(d.root, nullptr);
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(d.root->v.dbl));
    } else {
      EXPECT_EQ(std::memcmp(&d.root->v.dbl, &c.value, sizeof(double)), 0) << d.root->v.dbl;
    }
  }
}

// Holds for inputs that already use the shortest heads, as these do: 18 05 would come back as 05.
// Indefinite containers and chunked strings keep their form, because the tree records it.
TEST(CnCborEncode, DecodedTreesEncodeToTheirInput) {
  const char* const inputs[] = {
      kGetInfoAnswer,
      "9f 01 9f ff 5f 41 61 ff bf 01 02 ff ff",
      "9f 9f 9f ff ff ff",
      "82 9f 80 ff 7f 61 61 62 62 63 ff",
      "a2 20 f6 38 ff f7",
      "c2 41 01",
      "d9 01 00 82 f8 20 f0",
      "83 f9 3c 00 fa 47 c3 50 00 fb 3f b9 99 99 99 99 99 9a",
      "78 18 616263646566676869707172737475767778797a30313233",
  };
  for (const char* hex : inputs) {
    SCOPED_TRACE(hex);
    Decoding d(hex);
    ASSERT_NE(d.root, nullptr) << "error " << d.error.err << " at " << d.error.pos;
    const Encoding e = encode(d.root.get());
    EXPECT_EQ(e.result, static_cast<std::int32_t>(d.length));
    EXPECT_EQ(e.hex, normalHex(hex));
  }
}

TEST(CnCborEncode, DeepTreeWithinCapacityRoundTrips) {
  runOnSmallStack([] {
    // 7001 bytes fit into the encoder's capacity, yet 256 KiB over 7000 levels is about 37 bytes a
    // level, too little for a recursive encoder.
    std::vector<std::uint8_t> nested(7000, 0x81);
    nested.push_back(0x07);
    Decoding d(nested);
    ASSERT_NE(d.root, nullptr);
    EXPECT_EQ(encode(d.root.get()).hex, toHex(nested.data(), nested.size()));
  });
}

struct BoundaryCase {
  const char* name;
  std::int32_t dataLength;
  bool withTrailingPair;  // a last one-byte key and value after the byte string
  std::int32_t expected;
};

// {1: h'..'} takes 5 bytes around the data; {1: h'..', 2: 0} takes 7.
const BoundaryCase kBoundaries[] = {
    {"string ends at 7549", 7544, false, 7549},
    {"string ends at 7550", 7545, false, -1},
    {"last byte at 7549", 7542, true, 7549},
    {"last byte at 7550", 7543, true, -1},
};

TEST(CnCborEncode, StaysStrictlyBelowCapacity) {
  // Longer than the lengths in the table, so that a case can take its dataLength from the front.
  // Declared before the maps, which point into it.
  const std::vector<std::uint8_t> data(7600, 0xAB);
  for (const BoundaryCase& c : kBoundaries) {
    SCOPED_TRACE(c.name);
    CnCborPtr map(cn_cbor_map_create());
    ASSERT_TRUE(cn_cbor_mapput_int(map.get(), 1, cn_cbor_data_create(data.data(), c.dataLength)));
    if (c.withTrailingPair) {
      // The two trailing one-byte items make the single-byte write hit the limit; without them the
      // copy of the string does.
      ASSERT_TRUE(cn_cbor_mapput_int(map.get(), 2, cn_cbor_int_create(0)));
    }
    EXPECT_EQ(encode(map.get()).result, c.expected);
  }
}

TEST(CnCborEncode, BreakBytesCountTowardCapacity) {
  // [_ h'..'] takes 5 bytes around the data, the last of them the break.
  for (const auto& [dataLength, expected] : {std::pair{7544, 7549}, std::pair{7545, -1}}) {
    SCOPED_TRACE(dataLength);
    // The array head 9f, then a byte string with a two-byte length: 7544 is 0x1D78, so 1d 78
    // follows the 59. With the break, 4 + 7544 + 1 = 7549 bytes still pass, and one more is
    // refused at the break itself.
    std::vector<std::uint8_t> input = {0x9F, 0x59, static_cast<std::uint8_t>(dataLength >> 8),
                                       static_cast<std::uint8_t>(dataLength)};
    input.resize(input.size() + static_cast<std::size_t>(dataLength), 0xAB);
    input.push_back(0xFF);
    Decoding d(input);
    ASSERT_NE(d.root, nullptr);
    EXPECT_EQ(encode(d.root.get()).result, expected);
  }
}

TEST(CnCborEncode, NullRootWritesNothingAndInvalidNodeFails) {
  // With no root the buffer is not touched and may be null. The result 0 stays distinct from the
  // -1 of a failure.
  EXPECT_EQ(cn_cbor_encoder_write(nullptr, nullptr), 0);

  CnCborPtr map(cn_cbor_map_create());
  // The map owns this node after the put; the pointer is kept to change its type in place. The bad
  // node sits below the root as a value, so the error has to end the whole encoding although the
  // map head and key came first.
  cn_cbor* invalid = cn_cbor_int_create(0);
  ASSERT_TRUE(cn_cbor_mapput_int(map.get(), 1, invalid));
  invalid->type = CN_CBOR_INVALID;
  EXPECT_EQ(encode(map.get()).result, -1);
  invalid->type = static_cast<cn_cbor_type>(42);
  EXPECT_EQ(encode(map.get()).result, -1);
}

}  // namespace

// Speed of the CBOR codec next to libcbor, on the same two inputs: a typical
// authenticatorGetInfo answer (140 bytes) and a map of about 7 KB, close to the largest answer
// the key can send. Like is compared with like: decoding builds a tree and frees it again;
// encoding writes a tree that was decoded beforehand into a caller's buffer.
//
// Run from a Release build:  build/codec-release/bench/cbor_bench
#include "cn_cbor.h"

#include <benchmark/benchmark.h>
#include <cbor.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The smallest libcbor integer width for the value, so that libcbor writes the same shortest
// heads as our encoder and both round trips can be checked byte for byte.
cbor_item_t* buildUint(std::uint32_t value) {
  // The cutoffs are the largest values of 8 and 16 bits: 200 becomes a uint8, 1200 a uint16 and
  // 139000 a uint32. Values below 24 need no case of their own, because libcbor writes a small
  // uint8 inside the head byte.
  if (value <= 0xFF) {
    return cbor_build_uint8(static_cast<std::uint8_t>(value));
  }
  if (value <= 0xFFFF) {
    return cbor_build_uint16(static_cast<std::uint16_t>(value));
  }
  return cbor_build_uint32(value);
}

// Hands both items over to the map. cbor_map_add takes its own reference and cbor_move gives up
// the caller's, so the map is left as the only owner and the caller must not release key or value.
void put(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
  cbor_map_add(map, cbor_pair{.key = cbor_move(key), .value = cbor_move(value)});
}

// Takes over the items as put does. The array is definite, so its capacity is the length of the
// list and each push fills one slot in order.
cbor_item_t* buildArray(std::initializer_list<cbor_item_t*> items) {
  cbor_item_t* array = cbor_new_definite_array(items.size());
  for (cbor_item_t* item : items) {
    cbor_array_push(array, cbor_move(item));
  }
  return array;
}

// Consumes the item: the reference dropped at the end is the last one, which frees the whole tree
// with everything nested in it. cbor_serialize_alloc allocates the buffer, so it is copied into
// the vector and then freed here.
Bytes serialize(cbor_item_t* item) {
  unsigned char* buffer = nullptr;
  std::size_t capacity = 0;
  const std::size_t length = cbor_serialize_alloc(item, &buffer, &capacity);
  Bytes bytes(buffer, buffer + length);
  std::free(buffer);
  cbor_decref(&item);
  return bytes;
}

Bytes getInfoAnswer() {
  static const std::uint8_t aaguid[16] = {0x8c, 0x3a, 0x5e, 0x21, 0x47, 0xd9, 0x4b, 0x6f,
                                          0xa1, 0xe0, 0x93, 0xd2, 0xc7, 0xb4, 0xf5, 0x16};
  // The size of a definite map is fixed here and must match the number of put calls that follow:
  // five options, and six entries in the answer below.
  cbor_item_t* options = cbor_new_definite_map(5);
  put(options, cbor_build_string("rk"), cbor_build_bool(true));
  put(options, cbor_build_string("up"), cbor_build_bool(true));
  put(options, cbor_build_string("plat"), cbor_build_bool(false));
  put(options, cbor_build_string("clientPin"), cbor_build_bool(true));
  put(options, cbor_build_string("userVerificationMgmtPreview"), cbor_build_bool(true));

  cbor_item_t* answer = cbor_new_definite_map(6);
  put(answer, buildUint(1),
      buildArray({cbor_build_string("U2F_V2"), cbor_build_string("FIDO_2_0"), cbor_build_string("FIDO_2_1_PRE")}));
  put(answer, buildUint(2), buildArray({cbor_build_string("credProtect"), cbor_build_string("hmac-secret")}));
  put(answer, buildUint(3), cbor_build_bytestring(aaguid, sizeof aaguid));
  put(answer, buildUint(4), options);
  put(answer, buildUint(5), buildUint(1200));
  put(answer, buildUint(6), buildArray({buildUint(1)}));
  return serialize(answer);
}

// 140 integer keys whose values take turns: a 64-byte byte string; a record-like array
// [counter, 16-byte id, text, [small integers]]; and a nested map of two entries.
Bytes largeMap() {
  constexpr std::uint32_t kEntries = 140;
  std::uint8_t filler[64];
  for (std::size_t i = 0; i < sizeof filler; ++i) {
    // The factor 37 is odd, so the 64 bytes all differ. The cast keeps the low eight bits: i = 7
    // gives 270, stored as 14.
    filler[i] = static_cast<std::uint8_t>(i * 37 + 11);
  }
  cbor_item_t* map = cbor_new_definite_map(kEntries);
  for (std::uint32_t key = 0; key < kEntries; ++key) {
    cbor_item_t* value;
    // Keys 0 to 139 split into 47 byte strings, 47 arrays and 46 nested maps.
    switch (key % 3) {
      case 0: value = cbor_build_bytestring(filler, sizeof filler); break;
      case 1:
        // The id starts at most 15 bytes into the filler and so ends within its first 31 bytes.
        // The counter runs from 1000 to 139000 and passes 65535 at key 67, so both 16-bit and
        // 32-bit integers occur.
        value = buildArray({buildUint(key * 1000), cbor_build_bytestring(filler + key % 16, 16),
                            cbor_build_string("fingerprint"),
                            buildArray({buildUint(1), buildUint(2), buildUint(3), buildUint(300)})});
        break;
      default: {
        value = cbor_new_definite_map(2);
        put(value, buildUint(1), cbor_build_bytestring(filler, 32));
        put(value, buildUint(2), buildUint(key));
        break;
      }
    }
    put(map, buildUint(key), value);
  }
  return serialize(map);
}

// Both libraries must read the input and write it back unchanged, or the timings compare
// different work.
bool roundTripsInBoth(const Bytes& input) {
  // A failed decode leaves a null pointer, which becomes length -1 below. The encoder is not told
  // the size of the buffer, so the buffer must be large enough for the whole encoding beforehand.
  CnCborPtr ours(cn_cbor_decode(input.data(), input.size(), nullptr));
  Bytes ourOutput(ctaphid::kMaxMessageSize);
  const std::int32_t ourLength = ours ? cn_cbor_encoder_write(ourOutput.data(), ours.get()) : -1;
  // The sign is tested first because a negative length would put the end iterator before the
  // start. std::equal with four iterators also compares the lengths, so output that is merely a
  // prefix fails.
  if (ourLength < 0 || !std::equal(input.begin(), input.end(), ourOutput.begin(), ourOutput.begin() + ourLength)) {
    return false;
  }
  cbor_load_result result;
  cbor_item_t* theirs = cbor_load(input.data(), input.size(), &result);
  if (theirs == nullptr) {
    return false;
  }
  Bytes theirOutput(ctaphid::kMaxMessageSize);
  // cbor_serialize returns 0 when the output does not fit, and the comparison then fails because
  // the input is not empty.
  const std::size_t theirLength = cbor_serialize(theirs, theirOutput.data(), theirOutput.size());
  cbor_decref(&theirs);
  return std::equal(input.begin(), input.end(), theirOutput.begin(),
                    theirOutput.begin() + static_cast<std::ptrdiff_t>(theirLength));
}

// The tree is freed inside the loop, so its release is part of the measured time and memory does
// not grow with the iterations. DoNotOptimize keeps the compiler from dropping a result nobody
// reads.
void decodeOurs(benchmark::State& state, const Bytes& input) {
  for (auto _ : state) {
    cn_cbor* root = cn_cbor_decode(input.data(), input.size(), nullptr);
    benchmark::DoNotOptimize(root);
    cn_cbor_free(root);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

void decodeLibcbor(benchmark::State& state, const Bytes& input) {
  for (auto _ : state) {
    cbor_load_result result;
    cbor_item_t* root = cbor_load(input.data(), input.size(), &result);
    benchmark::DoNotOptimize(root);
    cbor_decref(&root);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

// Decoding happens once, before the timed loop. Main has already seen this input decode, so the
// root is not null here.
void encodeOurs(benchmark::State& state, const Bytes& input) {
  CnCborPtr root(cn_cbor_decode(input.data(), input.size(), nullptr));
  Bytes output(ctaphid::kMaxMessageSize);
  for (auto _ : state) {
    std::int32_t length = cn_cbor_encoder_write(output.data(), root.get());
    benchmark::DoNotOptimize(length);
    // Makes the compiler treat the output bytes as read; without it the writes to the buffer could
    // be dropped.
    benchmark::ClobberMemory();
  }
  // The input size also stands for the bytes written, since the round trip gave the same bytes
  // back.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

void encodeLibcbor(benchmark::State& state, const Bytes& input) {
  cbor_load_result result;
  cbor_item_t* root = cbor_load(input.data(), input.size(), &result);
  Bytes output(ctaphid::kMaxMessageSize);
  for (auto _ : state) {
    std::size_t length = cbor_serialize(root, output.data(), output.size());
    benchmark::DoNotOptimize(length);
    benchmark::ClobberMemory();
  }
  // One tree serves all iterations, so it is released only after the loop.
  cbor_decref(&root);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

}  // namespace

int main(int argc, char** argv) {
  static const Bytes getInfo = getInfoAnswer();
  static const Bytes large = largeMap();
  for (const auto& [name, input] : {std::pair<const char*, const Bytes*>{"getinfo", &getInfo},
                                    std::pair<const char*, const Bytes*>{"map7k", &large}}) {
    // Checked before this input is registered, so a mismatch ends the program before anything is
    // timed.
    if (!roundTripsInBoth(*input)) {
      std::fprintf(stderr, "cbor_bench: the %s input (%zu bytes) does not round-trip\n", name, input->size());
      return 1;
    }
    // Gives names such as decode/getinfo/140B/libcbor, which a benchmark filter can select by
    // operation, input or library.
    const std::string suffix = std::string(name) + "/" + std::to_string(input->size()) + "B";
    benchmark::RegisterBenchmark(("decode/" + suffix + "/quorvex").c_str(), decodeOurs, *input);
    benchmark::RegisterBenchmark(("decode/" + suffix + "/libcbor").c_str(), decodeLibcbor, *input);
    benchmark::RegisterBenchmark(("encode/" + suffix + "/quorvex").c_str(), encodeOurs, *input);
    benchmark::RegisterBenchmark(("encode/" + suffix + "/libcbor").c_str(), encodeLibcbor, *input);
  }
  // Initialize removes the flags it knows from argv; whatever is left is reported as unrecognized
  // and ends the run.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

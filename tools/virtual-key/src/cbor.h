// The key's own small CBOR codec: the subset CTAP2 uses (integers, byte and text strings,
// arrays, maps, simple values), definite lengths only, encoded in CTAP2 canonical form.
// The decoder records where each value sat in the input, so that a signature over the exact
// bytes a client sent can be checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace virtualkey::cbor {

enum class Type { Unsigned, Negative, Bytes, Text, Array, Map, Bool, Null, Undefined, Simple, Float };

class Value {
 public:
  Value() : type_(Type::Null) {}
  static Value uint(std::uint64_t v);
  // Any integer; negative values are stored as the CBOR negative argument (-1 - v).
  static Value integer(std::int64_t v);
  static Value bytes(std::vector<std::uint8_t> v);
  static Value text(std::string v);
  static Value boolean(bool v);
  static Value array(std::vector<Value> items = {});
  static Value map(std::vector<std::pair<Value, Value>> entries = {});

  Type type() const { return type_; }
  bool isInteger() const { return type_ == Type::Unsigned || type_ == Type::Negative; }
  // The integer value, if it fits into int64.
  std::optional<std::int64_t> asInt() const;
  std::uint64_t rawArgument() const { return argument_; }
  const std::vector<std::uint8_t>& byteString() const { return bytes_; }
  const std::string& textString() const { return text_; }
  bool boolValue() const { return argument_ != 0; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<std::pair<Value, Value>>& entries() const { return entries_; }

  // Map look-up by integer key; null when absent or when this is no map.
  const Value* find(std::int64_t key) const;
  // Adds an entry to a map (encoding sorts them).
  Value& put(Value key, Value value);
  Value& put(std::int64_t key, Value value) { return put(integer(key), std::move(value)); }
  void append(Value item) { items_.push_back(std::move(item)); }

  // Where this value was found in the decoded input: [begin, end).
  std::size_t sourceBegin() const { return sourceBegin_; }
  std::size_t sourceEnd() const { return sourceEnd_; }

  std::vector<std::uint8_t> encode() const;
  // A JSON rendering for traces and dumps: byte strings as "h'..'" text, map keys as text.
  std::string toJson() const;

 private:
  friend class Decoder;
  Type type_;
  std::uint64_t argument_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::string text_;
  std::vector<Value> items_;
  std::vector<std::pair<Value, Value>> entries_;
  std::size_t sourceBegin_ = 0;
  std::size_t sourceEnd_ = 0;
};

enum class DecodeError { None, Malformed, TooDeep, Unsupported, DuplicateKey, TrailingBytes };

// Decodes exactly one value filling the whole input.
std::optional<Value> decode(const std::uint8_t* data, std::size_t length, DecodeError* error = nullptr);

std::string hex(const std::uint8_t* data, std::size_t length);
inline std::string hex(const std::vector<std::uint8_t>& data) { return hex(data.data(), data.size()); }
std::string jsonString(const std::string& text);

}  // namespace virtualkey::cbor

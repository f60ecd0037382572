/*
 * Converts CBOR values to bytes and back, and renders them as hex or JSON text. Encoding recurses
 * through Value::encode, which writes a head with writeHead and then the content, and sorts map
 * entries by their encoded keys. Decoding starts in decode, which runs one Decoder over the input:
 * its value method calls itself for array elements and map entries, all sharing one read position
 * and one error code. A failure at any depth ends the whole decode without a value.
 */
#include "cbor.h"

#include <algorithm>
#include <cstdio>

namespace virtualkey::cbor {

namespace {

// The outermost value has depth 0, so an integer inside 16 nested arrays still decodes and one
// inside 17 fails with TooDeep. The limit bounds the recursion that hostile or broken input can
// cause.
constexpr int kMaxDepth = 16;

// Puts the major type into the top three bits and the argument into the low five or into the bytes
// that follow. For major 0 and argument 500 the width is 2, giving 19 01 F4.
void writeHead(std::vector<std::uint8_t>& out, unsigned major, std::uint64_t argument) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (argument < 24) {
    out.push_back(static_cast<std::uint8_t>(m | argument));
    return;
  }
  // Canonical form demands the shortest head, so the smallest width that holds the argument is
  // taken: 255 needs one byte, 256 needs two.
  int bytes = argument <= 0xFF ? 1 : argument <= 0xFFFF ? 2 : argument <= 0xFFFFFFFFu ? 4 : 8;
  out.push_back(static_cast<std::uint8_t>(m | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27)));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
}

// CTAP2 canonical order: shorter encoded keys first, then byte-wise.
bool canonicalLess(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Length decides before content: -1 encodes as 20 and 100 as 18 64, so -1 comes first although
  // 18 is the smaller byte.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace

Value Value::uint(std::uint64_t v) {
  Value value;
  value.type_ = Type::Unsigned;
  value.argument_ = v;
  return value;
}

Value Value::integer(std::int64_t v) {
  if (v >= 0) return uint(static_cast<std::uint64_t>(v));
  Value value;
  value.type_ = Type::Negative;
  // Computing -1 - v cannot overflow, even for INT64_MIN, where it gives INT64_MAX; negating v
  // could. For -7 the stored argument is 6.
  value.argument_ = static_cast<std::uint64_t>(-1 - v);
  return value;
}

Value Value::bytes(std::vector<std::uint8_t> v) {
  Value value;
  value.type_ = Type::Bytes;
  value.bytes_ = std::move(v);
  return value;
}

Value Value::text(std::string v) {
  Value value;
  value.type_ = Type::Text;
  value.text_ = std::move(v);
  return value;
}

Value Value::boolean(bool v) {
  Value value;
  value.type_ = Type::Bool;
  value.argument_ = v ? 1 : 0;
  return value;
}

Value Value::array(std::vector<Value> items) {
  Value value;
  value.type_ = Type::Array;
  value.items_ = std::move(items);
  return value;
}

Value Value::map(std::vector<std::pair<Value, Value>> entries) {
  Value value;
  value.type_ = Type::Map;
  value.entries_ = std::move(entries);
  return value;
}

std::optional<std::int64_t> Value::asInt() const {
  // Both branches check the range before casting, as an argument may use all 64 bits. The largest
  // negative argument accepted, INT64_MAX, gives exactly INT64_MIN.
  if (type_ == Type::Unsigned && argument_ <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(argument_);
  if (type_ == Type::Negative && argument_ <= static_cast<std::uint64_t>(INT64_MAX))
    return -1 - static_cast<std::int64_t>(argument_);
  return std::nullopt;
}

// A linear search that returns the first match. The pointer leads into entries_, so it is good
// only while this map lives and gets no further entries.
const Value* Value::find(std::int64_t key) const {
  if (type_ != Type::Map) return nullptr;
  for (const auto& [k, v] : entries_) {
    // A key outside int64 makes asInt empty, and an empty optional equals no number, so such a key
    // is passed over.
    if (k.isInteger() && k.asInt() == key) return &v;
  }
  return nullptr;
}

// Meant for a map: encode, find and toJson look at entries_ only when the type is Map. Equal keys
// are not searched for, so putting a key again adds a second entry and find still returns the
// earlier one.
Value& Value::put(Value key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
  return *this;
}

// Each nested value builds its own buffer, which is then copied into its parent's.
std::vector<std::uint8_t> Value::encode() const {
  std::vector<std::uint8_t> out;
  switch (type_) {
    case Type::Unsigned: writeHead(out, 0, argument_); break;
    case Type::Negative: writeHead(out, 1, argument_); break;
    case Type::Bytes:
      writeHead(out, 2, bytes_.size());
      out.insert(out.end(), bytes_.begin(), bytes_.end());
      break;
    case Type::Text:
      writeHead(out, 3, text_.size());
      out.insert(out.end(), text_.begin(), text_.end());
      break;
    case Type::Array:
      writeHead(out, 4, items_.size());
      for (const auto& item : items_) {
        auto encoded = item.encode();
        out.insert(out.end(), encoded.begin(), encoded.end());
      }
      break;
    case Type::Map: {
      // Keys must be encoded before sorting, since the order is defined on their bytes. Each value
      // travels with its key in the pair.
      std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> encoded;
      for (const auto& [k, v] : entries_) encoded.emplace_back(k.encode(), v.encode());
      std::sort(encoded.begin(), encoded.end(),
                [](const auto& a, const auto& b) { return canonicalLess(a.first, b.first); });
      // The head counts pairs, not single items: a map of 1 to 2 becomes A1 01 02.
      writeHead(out, 5, encoded.size());
      for (const auto& [k, v] : encoded) {
        out.insert(out.end(), k.begin(), k.end());
        out.insert(out.end(), v.begin(), v.end());
      }
      break;
    }
    // Booleans are the simple values 21 and 20 under major type 7: 0xE0 | 21 is 0xF5.
    case Type::Bool: out.push_back(argument_ ? 0xF5 : 0xF4); break;
    case Type::Null: out.push_back(0xF6); break;
    case Type::Undefined: out.push_back(0xF7); break;
    case Type::Simple: writeHead(out, 7, argument_); break;
    case Type::Float:
      out.push_back(0xFB);
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(argument_ >> (8 * i)));
      break;
  }
  return out;
}

// Lower case, high half of each byte first, without separators: the byte 0A becomes "0a".
std::string hex(const std::uint8_t* data, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence of more than one byte at text[i], or 0.
std::size_t utf8Sequence(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the lead
  // C0 and C1 are left out because they could only start overlong two-byte forms. Continuation
  // bytes 80 to BF match no branch and give 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // Below F0 90 the code point would fit into three bytes.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The length test comes first, so that a sequence cut off at the end of the text is refused
  // before its missing bytes are read.
  if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

}  // namespace

std::string jsonString(const std::string& text) {
  // Well-formed UTF-8 stays as it is; control characters, DEL and bytes that are no UTF-8 are
  // escaped, each byte on its own.
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Taken as unsigned, as a plain char may be negative from 0x80 up and would fail the range
    // tests below.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (const std::size_t length = c >= 0x80 ? utf8Sequence(text, i) : 0) {
      out.append(text, i, length);
      // The loop's own increment adds the last step: a three-byte sequence moves i by 2 here and
      // by 1 there.
      i += length - 1;
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Kinds that JSON lacks are rendered as strings, so the result stays valid JSON. Map entries keep
// their stored order here, unlike in encode.
std::string Value::toJson() const {
  switch (type_) {
    case Type::Unsigned: return std::to_string(argument_);
    case Type::Negative: {
      // A value below the int64 range has no integer form here, so it is written as a string
      // showing the raw argument, such as "-1-9223372036854775808".
      auto v = asInt();
      return v ? std::to_string(*v) : "\"-1-" + std::to_string(argument_) + "\"";
    }
    case Type::Bytes: return "\"h'" + hex(bytes_) + "'\"";
    case Type::Text: return jsonString(text_);
    case Type::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < items_.size(); ++i) out += (i ? "," : "") + items_[i].toJson();
      return out + "]";
    }
    case Type::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : entries_) {
        // JSON keys must be strings. A text key already renders as one; any other is rendered
        // first and then quoted, so the integer 1 becomes "1".
        std::string key = k.type_ == Type::Text ? k.toJson() : jsonString(k.toJson());
        out += (first ? "" : ",") + key + ":" + v.toJson();
        first = false;
      }
      return out + "}";
    }
    case Type::Bool: return argument_ ? "true" : "false";
    case Type::Null: return "null";
    case Type::Undefined: return "\"undefined\"";
    case Type::Simple: return "\"simple(" + std::to_string(argument_) + ")\"";
    case Type::Float: return "\"float\"";
  }
  return "null";
}

// Reads from a buffer it does not own, so the buffer must outlive it. Throughout, position_ never
// exceeds length_, which keeps the subtraction length_ - position_ from wrapping.
class Decoder {
 public:
  Decoder(const std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}

  // Reads one complete value at position_, nested ones included, and leaves position_ just behind
  // it. When it returns nothing, error_ holds the reason.
  std::optional<Value> value(int depth) {
    if (depth > kMaxDepth) return fail(DecodeError::TooDeep);
    const std::size_t begin = position_;
    if (position_ >= length_) return fail(DecodeError::Malformed);
    const std::uint8_t initial = data_[position_++];
    const unsigned major = initial >> 5;
    const unsigned info = initial & 31;
    std::uint64_t argument = 0;
    if (info < 24) {
      argument = info;
    } else if (info <= 27) {
      // Info 24, 25, 26 and 27 mean 1, 2, 4 and 8 following bytes. Longer heads than needed are
      // accepted: 18 05 reads as 5, which encode writes as 05, so code that needs the received
      // bytes must use the source range.
      const std::size_t size = std::size_t{1} << (info - 24);
      if (length_ - position_ < size) return fail(DecodeError::Malformed);
      for (std::size_t i = 0; i < size; ++i) argument = (argument << 8) | data_[position_++];
    } else {
      // Reserved values and indefinite lengths: CTAP2 allows neither.
      return fail(info == 31 ? DecodeError::Unsupported : DecodeError::Malformed);
    }

    Value result;
    switch (major) {
      case 0: result = Value::uint(argument); break;
      case 1:
        // Set directly instead of through Value::integer, because the argument may exceed what an
        // int64 can express.
        result.type_ = Type::Negative;
        result.argument_ = argument;
        break;
      case 2:
      case 3: {
        // Comparing with the bytes left, rather than adding to position_, keeps a huge length from
        // overflowing the sum.
        if (argument > length_ - position_) return fail(DecodeError::Malformed);
        const auto* start = data_ + position_;
        position_ += argument;
        if (major == 2)
          result = Value::bytes(std::vector<std::uint8_t>(start, start + argument));
        else
          result = Value::text(std::string(reinterpret_cast<const char*>(start), argument));
        break;
      }
      case 4: {
        // Every element needs at least one byte; reject impossible counts before allocating.
        if (argument > length_ - position_) return fail(DecodeError::Malformed);
        result = Value::array();
        for (std::uint64_t i = 0; i < argument; ++i) {
          auto item = value(depth + 1);
          // The nested call has already set error_, so it is passed up unchanged.
          if (!item) return std::nullopt;
          result.items_.push_back(std::move(*item));
        }
        break;
      }
      case 5: {
        // An entry takes at least two bytes, one for the key and one for the value: with five
        // bytes left, a count of 3 is refused.
        if (argument > (length_ - position_) / 2) return fail(DecodeError::Malformed);
        result = Value::map();
        for (std::uint64_t i = 0; i < argument; ++i) {
          auto key = value(depth + 1);
          if (!key) return std::nullopt;
          auto item = value(depth + 1);
          if (!item) return std::nullopt;
          // Keys are compared in encoded form, so 01 and 18 01 count as the same key. Each new key
          // is checked against all earlier ones, which makes the cost grow with the square of the
          // entry count.
          for (const auto& [k, v] : result.entries_) {
            if (k.encode() == key->encode()) return fail(DecodeError::DuplicateKey);
          }
          result.entries_.emplace_back(std::move(*key), std::move(*item));
        }
        break;
      }
      case 6: return fail(DecodeError::Unsupported);  // tags
      case 7:
        if (info == 20 || info == 21)
          result = Value::boolean(info == 21);
        else if (info == 22)
          result.type_ = Type::Null;
        else if (info == 23)
          result.type_ = Type::Undefined;
        else if (info == 24) {
          result.type_ = Type::Simple;
          result.argument_ = argument;
        } else if (info >= 25 && info <= 27) {
          result.type_ = Type::Float;
          result.argument_ = argument;
        } else {
          // Only info 0 to 19 gets here: the higher values are handled above or were refused with
          // the head.
          result.type_ = Type::Simple;
          result.argument_ = info;
        }
        break;
    }
    // Offsets count from the start of the whole input, not from the enclosing value, and include
    // the head.
    result.sourceBegin_ = begin;
    result.sourceEnd_ = position_;
    return result;
  }

  std::size_t position() const { return position_; }
  DecodeError error() const { return error_; }

 private:
  // Returns the empty optional so that callers can record the error and leave in one statement.
  std::optional<Value> fail(DecodeError error) {
    error_ = error;
    return std::nullopt;
  }

  const std::uint8_t* data_;
  std::size_t length_;
  std::size_t position_ = 0;
  DecodeError error_ = DecodeError::None;
};

std::optional<Value> decode(const std::uint8_t* data, std::size_t length, DecodeError* error) {
  Decoder decoder(data, length);
  auto result = decoder.value(0);
  DecodeError outcome = decoder.error();
  // Input 01 02 holds a complete value but leaves position at 1 of 2, so the value is discarded.
  if (result && decoder.position() != length) {
    result.reset();
    outcome = DecodeError::TrailingBytes;
  }
  // The caller's error is written on success too, so an old value in it does not linger. Empty
  // input reports Malformed.
  if (error) *error = result ? DecodeError::None : outcome;
  return result;
}

}  // namespace virtualkey::cbor

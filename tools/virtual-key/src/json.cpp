/*
 * Turns JSON text into Json values by recursive descent and looks members up in them. Json::parse
 * runs a JsonParser over the text, whose single cursor moves forward while parseValue calls itself
 * for nested objects and arrays. A syntax error at any depth comes back as nullopt and drops the
 * whole result. readTrace applies the same parse to a file line by line. The two index operators
 * answer a missing entry with a shared default value, so lookups can be chained without a check at
 * each step.
 */
#include "virtualkey/json.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

namespace virtualkey {

class JsonParser {
 public:
  // Keeps a reference to the text, so the text must outlive the parser; Json::parse uses the
  // parser within one expression.
  explicit JsonParser(const std::string& text) : text_(text) {}

  std::optional<Json> document() {
    auto value = parseValue(0);
    skipSpace();
    // Only white space may follow the value: "1 2" is refused as a whole and does not yield 1.
    if (!value || position_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skipSpace() {
    while (position_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[position_]))) ++position_;
  }
  // On a mismatch the cursor stays on the next token, so the caller can go on to try another
  // character.
  bool consume(char c) {
    skipSpace();
    if (position_ < text_.size() && text_[position_] == c) {
      ++position_;
      return true;
    }
    return false;
  }
  bool literal(const char* word) {
    const std::string w(word);
    if (text_.compare(position_, w.size(), w) != 0) return false;
    position_ += w.size();
    return true;
  }

  std::optional<std::string> parseString() {
    if (!consume('"')) return std::nullopt;
    std::string out;
    while (position_ < text_.size()) {
      char c = text_[position_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (position_ >= text_.size()) return std::nullopt;
      char e = text_[position_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'u': {
          auto code = hex4();
          if (!code) return std::nullopt;
          // A character beyond the first plane comes as a pair of surrogates.
          if (*code >= 0xD800 && *code <= 0xDBFF && text_.compare(position_, 2, "\\u") == 0) {
            position_ += 2;
            const auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
          }
          appendUtf8(out, *code);
          break;
        }
        // Quote, backslash and slash stand for themselves, and so does any other character without
        // a case above.
        default: out.push_back(e);
      }
    }
    return std::nullopt;
  }

  std::optional<long> hex4() {
    if (position_ + 4 > text_.size()) return std::nullopt;
    const std::string digits = text_.substr(position_, 4);
    // strtol would also take a sign or leading space, so all four characters are checked first.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      return std::nullopt;
    position_ += 4;
    return std::strtol(digits.c_str(), nullptr, 16);
  }

  // The lead byte tells the length and each later byte carries six bits: 0x20AC becomes E2 82 AC.
  static void appendUtf8(std::string& out, long code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  std::optional<Json> parseValue(int depth) {
    // Bounds the recursion, and with it the stack: the outermost value has depth 0, and one at
    // depth 65 is refused.
    if (depth > 64) return std::nullopt;
    skipSpace();
    if (position_ >= text_.size()) return std::nullopt;
    Json value;
    const char c = text_[position_];
    if (c == '{') {
      ++position_;
      value.type_ = Json::Type::Object;
      if (consume('}')) return value;
      do {
        auto key = parseString();
        if (!key || !consume(':')) return std::nullopt;
        auto member = parseValue(depth + 1);
        if (!member) return std::nullopt;
        // A repeated key keeps its last value.
        value.members_[*key] = std::move(*member);
      } while (consume(','));
      if (!consume('}')) return std::nullopt;
    } else if (c == '[') {
      ++position_;
      value.type_ = Json::Type::Array;
      if (consume(']')) return value;
      do {
        // After a comma a value must follow, so "[1,]" fails here on the closing bracket.
        auto item = parseValue(depth + 1);
        if (!item) return std::nullopt;
        value.items_.push_back(std::move(*item));
      } while (consume(','));
      if (!consume(']')) return std::nullopt;
    } else if (c == '"') {
      auto text = parseString();
      if (!text) return std::nullopt;
      value.type_ = Json::Type::String;
      value.string_ = std::move(*text);
    } else if (literal("true")) {
      value.type_ = Json::Type::Bool;
      value.boolean_ = true;
    } else if (literal("false")) {
      value.type_ = Json::Type::Bool;
    } else if (literal("null")) {
      value.type_ = Json::Type::Null;
    } else {
      const char* start = text_.c_str() + position_;
      char* end = nullptr;
      value.number_ = std::strtod(start, &end);
      // strtod consumed nothing, so no kind of value starts with this character.
      if (end == start) return std::nullopt;
      position_ += static_cast<std::size_t>(end - start);
      value.type_ = Json::Type::Number;
    }
    return value;
  }

  const std::string& text_;
  std::size_t position_ = 0;
};

std::optional<Json> Json::parse(const std::string& text) { return JsonParser(text).document(); }

// A value that is not an object has no members, so it gives the same result as a missing key.
const Json& Json::operator[](const std::string& key) const {
  static const Json null;
  auto found = members_.find(key);
  return found == members_.end() ? null : found->second;
}

const Json& Json::operator[](std::size_t index) const {
  static const Json null;
  return index < items_.size() ? items_[index] : null;
}

// Lines that do not parse, blank ones included, are left out, so an index in the result need not
// match the line number. A file that cannot be opened gives an empty list.
std::vector<Json> readTrace(const std::string& path) {
  std::vector<Json> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto value = Json::parse(line)) lines.push_back(std::move(*value));
  }
  return lines;
}

}  // namespace virtualkey

// A small JSON reader for the key's state dump and trace lines.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace virtualkey {

class Json {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };

  static std::optional<Json> parse(const std::string& text);

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::Null; }
  bool asBool() const { return boolean_; }
  double asNumber() const { return number_; }
  long asInt() const { return static_cast<long>(number_); }
  const std::string& asString() const { return string_; }
  std::size_t size() const { return type_ == Type::Array ? items_.size() : members_.size(); }
  bool has(const std::string& key) const { return members_.count(key) != 0; }
  // Missing members and indexes give a null value.
  const Json& operator[](const std::string& key) const;
  const Json& operator[](std::size_t index) const;
  const std::map<std::string, Json>& members() const { return members_; }

 private:
  friend class JsonParser;
  Type type_ = Type::Null;
  bool boolean_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<Json> items_;
  std::map<std::string, Json> members_;
};

// The lines of a trace file, parsed.
std::vector<Json> readTrace(const std::string& path);

}  // namespace virtualkey

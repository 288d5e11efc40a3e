// One loosely typed value for machine-readable evidence (a result's Raw, the
// run's Metadata) and for the run document itself. Maps keep their keys in
// ascending byte order; records keep their fields in the order given, so a
// record written to JSON reads like its declaration.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "probe/shared_texts.h"

namespace quav {

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;
// Fields in declaration order, e.g. {{"command", ...}, {"exit_code", ...}}.
struct ValueRecord {
  std::vector<std::pair<std::string, Value>> fields;
};

class Value {
 public:
  // Texts is a list of strings sharing one buffer (see SharedTexts): it is
  // written like a List of Strings, but asList() does not see it.
  enum class Kind {
    Null,
    Bool,
    Int,
    Uint,
    Float,
    String,
    List,
    Map,
    Record,
    Texts
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <std::signed_integral T>
  Value(T n) : data_(static_cast<int64_t>(n)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) : data_(static_cast<uint64_t>(n)) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(ValueList list) : data_(std::move(list)) {}
  Value(ValueMap map) : data_(std::move(map)) {}
  Value(ValueRecord record) : data_(std::move(record)) {}
  Value(SharedTexts texts) : data_(std::move(texts)) {}
  // Any vector of convertible items becomes a list (texts, numbers, ...).
  template <typename T>
    requires(!std::same_as<T, Value> && std::constructible_from<Value, T>)
  Value(const std::vector<T>& items) : data_(ValueList(items.begin(), items.end())) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isString() const { return kind() == Kind::String; }
  bool isMap() const { return kind() == Kind::Map; }
  bool isList() const { return kind() == Kind::List; }
  bool isTexts() const { return kind() == Kind::Texts; }
  bool isNumber() const {
    return kind() == Kind::Int || kind() == Kind::Uint || kind() == Kind::Float;
  }

  // Accessors answer with a neutral value (false, 0, "", empty) when the
  // value is of another kind, so reading evidence never throws.
  bool asBool() const;
  int64_t asInt() const;  // from Int, Uint (clamped) or Float (truncated)
  uint64_t asUint() const;  // from Uint, or Int when not negative
  double asDouble() const;
  const std::string& asString() const;
  const ValueList& asList() const;
  const ValueMap& asMap() const;
  const ValueRecord& asRecord() const;
  const SharedTexts& asTexts() const;

  // Member of a map or field of a record; nullptr when absent.
  const Value* find(std::string_view key) const;
  // Map member, created when absent; a null value first becomes a map.
  Value& operator[](const std::string& key);
  // Appends to a list; a null value first becomes a list.
  void push_back(Value item);

  bool operator==(const Value& other) const = default;

  // Converts parsed JSON: objects become maps, arrays lists.
  static Value fromJson(const nlohmann::json& json);

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
               ValueList, ValueMap, ValueRecord, SharedTexts>
      data_;
};

inline bool operator==(const ValueRecord& a, const ValueRecord& b) {
  return a.fields == b.fields;
}

}  // namespace quav

// Tested by tests/probe/json_writer_test.cc.
#include "probe/value.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace quav {
namespace {
// Reads, changes and builds loosely typed values stored in a variant. The accessors probe for the
// stored kind and otherwise answer with a neutral value; those returning references use these
// shared empty constants, because a reference needs an object that outlives the call. The integer
// and floating-point accessors convert between the three number kinds, and operator[] and
// push_back switch the value to a map or list when it is not one yet. fromJson builds a whole tree
// by calling itself for each nested item.
const std::string kEmptyString;
const ValueList kEmptyList;
const ValueMap kEmptyMap;
const ValueRecord kEmptyRecord;
const SharedTexts kEmptyTexts;
}  // namespace

// Nothing is converted: an Int of 1 reads as false.
bool Value::asBool() const {
  const bool* b = std::get_if<bool>(&data_);
  return b != nullptr && *b;
}

int64_t Value::asInt() const {
  if (auto* i = std::get_if<int64_t>(&data_)) return *i;
  if (auto* u = std::get_if<uint64_t>(&data_))
    return *u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(*u);
  if (auto* d = std::get_if<double>(&data_)) {
    // Out-of-range and NaN conversions are undefined; clamp first.
    if (!(*d == *d)) return 0;
    // Both limits lie just inside the int64_t range of about 9.223e18, so the cast below is
    // defined. It truncates toward zero: -2.7 gives -2.
    if (*d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (*d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(*d);
  }
  return 0;
}

uint64_t Value::asUint() const {
  if (auto* u = std::get_if<uint64_t>(&data_)) return *u;
  // The other kinds go through asInt and its clamping, so a Float of 3.9 gives 3 and a negative
  // number gives 0.
  int64_t i = asInt();
  return i < 0 ? 0 : static_cast<uint64_t>(i);
}

double Value::asDouble() const {
  // Integers beyond 2^53 may be rounded, as a double cannot hold them all exactly.
  if (auto* i = std::get_if<int64_t>(&data_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<uint64_t>(&data_)) return static_cast<double>(*u);
  if (auto* d = std::get_if<double>(&data_)) return *d;
  return 0;
}

const std::string& Value::asString() const {
  auto* s = std::get_if<std::string>(&data_);
  return s ? *s : kEmptyString;
}

const ValueList& Value::asList() const {
  auto* l = std::get_if<ValueList>(&data_);
  return l ? *l : kEmptyList;
}

const ValueMap& Value::asMap() const {
  auto* m = std::get_if<ValueMap>(&data_);
  return m ? *m : kEmptyMap;
}

const ValueRecord& Value::asRecord() const {
  auto* r = std::get_if<ValueRecord>(&data_);
  return r ? *r : kEmptyRecord;
}

const SharedTexts& Value::asTexts() const {
  auto* t = std::get_if<SharedTexts>(&data_);
  return t ? *t : kEmptyTexts;
}

const Value* Value::find(std::string_view key) const {
  if (auto* m = std::get_if<ValueMap>(&data_)) {
    auto it = m->find(std::string(key));
    return it == m->end() ? nullptr : &it->second;
  }
  if (auto* r = std::get_if<ValueRecord>(&data_)) {
    // A record is searched in field order, so the first of two fields with the same name is found.
    for (const auto& [name, value] : r->fields)
      if (name == key) return &value;
  }
  return nullptr;
}

Value& Value::operator[](const std::string& key) {
  // Whatever other kind was stored, not only null, is dropped here and replaced by an empty map.
  if (!std::holds_alternative<ValueMap>(data_)) data_ = ValueMap{};
  return std::get<ValueMap>(data_)[key];
}

void Value::push_back(Value item) {
  // As in operator[], another kind is discarded. That includes Texts, so appending to one leaves a
  // list with just the new item.
  if (!std::holds_alternative<ValueList>(data_)) data_ = ValueList{};
  std::get<ValueList>(data_).push_back(std::move(item));
}

Value Value::fromJson(const nlohmann::json& json) {
  using Type = nlohmann::json::value_t;
  switch (json.type()) {
    case Type::boolean: return Value(json.get<bool>());
    case Type::number_integer: return Value(json.get<int64_t>());
    // The parser stores non-negative integers as unsigned, so a parsed 5 becomes Uint. It does not
    // equal Value(5), which is Int, because comparison looks at the kind first.
    case Type::number_unsigned: return Value(json.get<uint64_t>());
    case Type::number_float: return Value(json.get<double>());
    case Type::string: return Value(json.get_ref<const std::string&>());
    case Type::array: {
      ValueList list;
      list.reserve(json.size());
      for (const auto& item : json) list.push_back(fromJson(item));
      return Value(std::move(list));
    }
    case Type::object: {
      ValueMap map;
      for (const auto& [key, item] : json.items()) map[key] = fromJson(item);
      return Value(std::move(map));
    }
    // JSON null ends up here, as do the library's binary and discarded types.
    default: return Value();
  }
}

}  // namespace quav

// Tested by tests/client/json_decode_test.cc.
#include "client/json_decode.h"

#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>

#include "probe/text.h"

namespace quav {

namespace {

using OrderedJson = nlohmann::ordered_json;

// True when brackets outside strings nest deeper than `limit`. Counting
// first keeps hostile input from ever reaching a recursive walk.
bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The one place that calls the throwing parser.
template <typename Json>
Result<Json> parseText(std::string_view text) {
  // The parser takes a NUL byte for the end of its input and would accept
  // whatever came before it; a raw NUL is never valid JSON.
  if (text.find('\0') != std::string_view::npos)
    return {.error = Error{"syntax error: unexpected NUL byte"}};
  if (nestsDeeperThan(text, kMaxJsonDepth))
    return {.error = Error{
                strprintf("nesting deeper than %d levels", kMaxJsonDepth)}};
  try {
    return {.value = Json::parse(text.begin(), text.end())};
  } catch (const std::exception& e) {
    // "[json.exception.parse_error.101] parse error at ...": keep the part
    // after the library's tag.
    std::string_view message = e.what();
    if (startsWith(message, "[json.exception.")) {
      size_t end = message.find("] ");
      if (end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return {.error = Error{std::string(message)}};
  }
}

std::string typeName(const OrderedJson& json) {
  switch (json.type()) {
    case OrderedJson::value_t::object:
      return "an object";
    case OrderedJson::value_t::array:
      return "an array";
    case OrderedJson::value_t::string:
      return "a string";
    case OrderedJson::value_t::boolean:
      return "a boolean";
    case OrderedJson::value_t::null:
      return "null";
    default:
      return "a number";
  }
}

Error wrongType(const std::string& key, const OrderedJson& json,
                const char* wanted) {
  return Error{"member " + quav::quoted(key) + " is " + typeName(json) +
               ", not " + wanted};
}

struct FieldSetter {
  const std::string& key;
  const OrderedJson& json;
  Error operator()(std::string* out) const {
    if (!json.is_string()) return wrongType(key, json, "a string");
    *out = json.get_ref<const std::string&>();
    return {};
  }
  Error operator()(bool* out) const {
    if (!json.is_boolean()) return wrongType(key, json, "a boolean");
    *out = json.get<bool>();
    return {};
  }
  Error operator()(Value* out) const {
    if (!json.is_object()) return wrongType(key, json, "an object");
    *out = Value::fromJson(nlohmann::json(json));
    return {};
  }
};

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLower(a) == toLower(b);
}

}  // namespace

Error decodeJson(std::string_view text, std::span<const JsonField> fields) {
  Result<OrderedJson> parsed = parseText<OrderedJson>(text);
  if (parsed.error) return parsed.error;
  const OrderedJson& doc = parsed.value;
  if (doc.is_null()) return {};
  if (!doc.is_object())
    return Error{"expected a JSON object, got " + typeName(doc)};
  // Members are applied in document order, so of two keys that differ only
  // in letter case the later one wins.
  for (const auto& [key, member] : doc.items()) {
    if (member.is_null()) continue;
    for (const JsonField& field : fields) {
      if (!equalFold(key, field.key)) continue;
      Error error = std::visit(FieldSetter{key, member}, field.target);
      if (error) return error;
    }
  }
  return {};
}

Result<Value> parseJsonValue(std::string_view text) {
  Result<nlohmann::json> parsed = parseText<nlohmann::json>(text);
  if (parsed.error) return {.error = parsed.error};
  return {.value = Value::fromJson(parsed.value)};
}

int64_t mapInt(const Value* map, std::string_view key) {
  if (map == nullptr || !map->isMap()) return 0;
  const Value* item = map->find(key);
  if (item == nullptr) return 0;
  switch (item->kind()) {
    case Value::Kind::Int:
      return item->asInt();
    case Value::Kind::Uint:
      return item->asUint() > static_cast<uint64_t>(INT64_MAX)
                 ? 0
                 : static_cast<int64_t>(item->asUint());
    case Value::Kind::Float: {
      double number = item->asDouble();
      // Converting a double outside the int64 range is undefined; NaN
      // fails both comparisons.
      if (!(number >= -0x1p63 && number < 0x1p63)) return 0;
      return static_cast<int64_t>(std::trunc(number));
    }
    default:
      return 0;
  }
}

int64_t firstPositiveInt(const Value* primary, const Value* secondary,
                         std::string_view key) {
  int64_t value = mapInt(primary, key);
  if (value >= 1) return value;
  return mapInt(secondary, key);
}

}  // namespace quav

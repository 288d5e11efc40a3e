// Decoding the server's JSON answers into plain records: members are
// matched to field names without regard to letter case, unknown members
// are ignored, a JSON null leaves a field as it was and a member of the
// wrong type fails the whole decode. Never throws.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "probe/errors.h"
#include "probe/value.h"

namespace quav {

// Deeper nesting than this is refused before parsing: no session document
// comes near it, and deeper values would exhaust the stack of the
// recursive walks over `Value` (conversion, report writing, destruction).
inline constexpr int kMaxJsonDepth = 1000;

// One field of a response record: its JSON key and where its value goes.
// A `Value*` field takes a JSON object, kept whole as a map.
struct JsonField {
  std::string_view key;
  std::variant<std::string*, bool*, Value*> target;
};

// Decodes the JSON text `text` into `fields`. The top level must be an
// object (or null, which sets nothing). Returns the decoder's message on
// failure, e.g. `member "ok" is a string, not a boolean`; fields already
// filled may then hold partial results.
Error decodeJson(std::string_view text, std::span<const JsonField> fields);

// Returns the JSON text `text` as a `Value` (objects become maps), or the
// decoder's message.
Result<Value> parseJsonValue(std::string_view text);

// The member `key` of the map `map` as a whole number: 0 when `map` is
// null or not a map, the key is missing, or the value is null, not a number
// or outside the signed 64-bit range. Fractions are truncated toward zero
// (1.9 gives 1, -2.5 gives -2).
int64_t mapInt(const Value* map, std::string_view key);

// `mapInt` of `primary` when that is at least 1; otherwise `mapInt` of
// `secondary`, whatever it is (0 or negative included).
int64_t firstPositiveInt(const Value* primary, const Value* secondary,
                         std::string_view key);

}  // namespace quav

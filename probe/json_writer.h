// The one JSON writer of the program: raw-data.json, status bodies and any
// other JSON we produce go through it, so every file carries the same value
// forms. Never fails and never throws, whatever bytes the texts hold.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "probe/errors.h"
#include "probe/value.h"

namespace quav {

// Returns `value` as JSON. With `indent` 2: two-space indentation, one
// member per line, no trailing newline; with 0: compact, no white space.
// Maps are written with keys in ascending byte order, records in field
// order. Invalid UTF-8 becomes \ufffd; <, >, & and U+2028/U+2029 are
// escaped. NaN and infinities, which JSON lacks, are written as null.
std::string writeJson(const Value& value, int indent = 2);

// Writes the same text to the open file `fd` as it is produced, in pieces of
// 64 KiB, so that a large document is never held whole in memory. Returns
// the first write error ("write <path>: <reason>"); the file then holds only
// the part before it.
Error writeJson(int fd, const std::string& path, const Value& value,
                int indent = 2);

// Appends `text` as a quoted JSON string with the escapes above.
void appendJsonString(std::string& out, std::string_view text);

// The shortest decimal form of `number` that reads back to the same value;
// exponent form only below 1e-6 or from 1e21 up ("180", "0.5", "1e-7",
// "1e+21").
std::string formatJsonFloat(double number);

// RFC 3339 with the local UTC offset ("Z" for zero) and up to nine fraction
// digits without trailing zeros: "2025-03-05T14:07:09.5+01:00".
std::string formatRFC3339(std::chrono::system_clock::time_point when);

}  // namespace quav

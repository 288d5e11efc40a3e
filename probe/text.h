// Small text helpers shared by every directory. None throws.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quav {

// Decodes the UTF-8 sequence at `text[i]`: returns its length and sets
// `rune` to its code point, or returns 0 when the bytes there are not valid
// UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
size_t decodeUTF8(std::string_view text, size_t i, uint32_t& rune);

// Returns `text` without leading and trailing ASCII white space
// (blank, \t, \n, \v, \f, \r).
std::string_view trimSpace(std::string_view text);
std::string trimmed(std::string_view text);

// ASCII-only case changes; other bytes are kept as they are.
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);

// True when `text` starts (ends) with `prefix` (`suffix`), exact bytes.
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
// The same, ignoring ASCII letter case.
bool startsWithFold(std::string_view text, std::string_view prefix);
bool containsFold(std::string_view text, std::string_view needle);

// Splits at every occurrence of `separator`; "" gives one empty piece.
std::vector<std::string> split(std::string_view text, char separator);
// Splits at runs of white space, dropping empty pieces (like awk fields).
std::vector<std::string> fields(std::string_view text);
// Joins with `separator` between the pieces.
std::string join(const std::vector<std::string>& pieces,
                 std::string_view separator);

// printf into a std::string. Formats are our own literals, never outside
// text.
std::string strprintf(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* format, va_list args);

// Returns `text` double-quoted with Go-style escapes (\" \\ \n \t, \xNN for
// other control bytes): the %q form used in messages.
std::string quoted(std::string_view text);

// Returns `text` fit for a terminal line: every control character (C0,
// DEL, and the C1 range U+0080..U+009F, which some terminals obey as
// escape sequences) and every byte that is not valid UTF-8 becomes \xNN,
// and a backslash becomes \\, so that text from outside (a computer name
// from a saved run, a server's message) cannot move the cursor, rewrite a
// line or pass itself off as an escape of ours. Printable UTF-8 is kept.
std::string consoleSafe(std::string_view text);

}  // namespace quav

// Tested by tests/probe/json_writer_test.cc.
#include "probe/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "probe/files.h"
#include "probe/text.h"

namespace quav {
namespace {

constexpr size_t kFileChunkBytes = 64 * 1024;

// Where the text goes: a string, or an open file that receives it in pieces
// of about kFileChunkBytes as it is produced (a longer piece, such as a
// whole tool output without escapes, is written as it is). After a failed
// write the rest is dropped and the first error kept.
class JsonOut {
 public:
  explicit JsonOut(std::string& text) : text_(text) {}
  JsonOut(int fd, const std::string& path)
      : text_(buffer_), fd_(fd), path_(&path) {}

  void put(char c) {
    text_ += c;
    spill();
  }
  void put(std::string_view part) {
    if (fd_ >= 0 && part.size() >= kFileChunkBytes) {
      flush();
      write(part);
      return;
    }
    text_.append(part);
    spill();
  }
  Error finish() {
    flush();
    return error_;
  }

 private:
  void spill() {
    if (fd_ >= 0 && text_.size() >= kFileChunkBytes) flush();
  }
  void flush() {
    if (fd_ < 0) return;
    write(text_);
    text_.clear();
  }
  void write(std::string_view part) {
    if (!error_ && !part.empty())
      error_ = writeAll(fd_, *path_, part.data(), part.size());
  }

  std::string buffer_;
  std::string& text_;
  int fd_ = -1;
  const std::string* path_ = nullptr;
  Error error_;
};

// How `rune` is written inside a JSON string, or "" when it stands as it
// is; `spare` holds a \u00XX form.
std::string_view escapeOf(uint32_t rune, char (&spare)[6]) {
  switch (rune) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case 0x2028:
      return "\\u2028";
    case 0x2029:
      return "\\u2029";
  }
  if (rune >= 0x20 && rune != '<' && rune != '>' && rune != '&') return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::memcpy(spare, "\\u00", 4);
  spare[4] = kHex[rune >> 4];
  spare[5] = kHex[rune & 0xF];
  return std::string_view(spare, sizeof spare);
}

// Runs of characters that need no escape go out in one piece.
void writeString(JsonOut& out, std::string_view text) {
  out.put('"');
  size_t plain = 0;  // start of the characters not yet written
  size_t i = 0;
  while (i < text.size()) {
    uint32_t rune = 0;
    size_t length = decodeUTF8(text, i, rune);
    char spare[6];
    std::string_view escape = length == 0 ? "\\ufffd" : escapeOf(rune, spare);
    length = length == 0 ? 1 : length;
    if (!escape.empty()) {
      out.put(text.substr(plain, i - plain));
      out.put(escape);
      plain = i + length;
    }
    i += length;
  }
  out.put(text.substr(plain));
  out.put('"');
}

void writeValue(JsonOut& out, const Value& value, int indent, int depth);

void newline(JsonOut& out, int indent, int depth) {
  if (indent == 0) return;
  out.put('\n');
  for (int i = 0; i < indent * depth; ++i) out.put(' ');
}

// Writes a JSON object from (key, value) pairs in the order given.
template <typename Pairs>
void writeObject(JsonOut& out, const Pairs& pairs, int indent, int depth) {
  if (pairs.empty()) {
    out.put("{}");
    return;
  }
  out.put('{');
  bool first = true;
  for (const auto& [key, item] : pairs) {
    if (!first) out.put(',');
    first = false;
    newline(out, indent, depth + 1);
    writeString(out, key);
    out.put(indent ? ": " : ":");
    writeValue(out, item, indent, depth + 1);
  }
  newline(out, indent, depth);
  out.put('}');
}

// Writes a JSON list of any range of items that `write` puts out one by one.
template <typename Items, typename Write>
void writeList(JsonOut& out, const Items& items, int indent, int depth,
               Write write) {
  if (items.begin() == items.end()) {
    out.put("[]");
    return;
  }
  out.put('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.put(',');
    first = false;
    newline(out, indent, depth + 1);
    write(item);
  }
  newline(out, indent, depth);
  out.put(']');
}

void writeValue(JsonOut& out, const Value& value, int indent, int depth) {
  switch (value.kind()) {
    case Value::Kind::Null:
      out.put("null");
      break;
    case Value::Kind::Bool:
      out.put(value.asBool() ? "true" : "false");
      break;
    case Value::Kind::Int:
      out.put(std::to_string(value.asInt()));
      break;
    case Value::Kind::Uint:
      out.put(std::to_string(value.asUint()));
      break;
    case Value::Kind::Float:
      out.put(formatJsonFloat(value.asDouble()));
      break;
    case Value::Kind::String:
      writeString(out, value.asString());
      break;
    case Value::Kind::List:
      writeList(out, value.asList(), indent, depth, [&](const Value& item) {
        writeValue(out, item, indent, depth + 1);
      });
      break;
    case Value::Kind::Texts:
      writeList(out, value.asTexts(), indent, depth,
                [&](std::string_view text) { writeString(out, text); });
      break;
    case Value::Kind::Map: writeObject(out, value.asMap(), indent, depth); break;
    case Value::Kind::Record:
      writeObject(out, value.asRecord().fields, indent, depth);
      break;
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  JsonOut json(out);
  writeString(json, text);
}

std::string formatJsonFloat(double number) {
  if (!std::isfinite(number)) return "null";
  char buffer[64];
  double magnitude = std::fabs(number);
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto result = std::to_chars(buffer, buffer + sizeof buffer, number,
                              exponent ? std::chars_format::scientific
                                       : std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (exponent) {
    // to_chars writes "1e-07"; the customary JSON form is "1e-7".
    size_t e = text.find('e');
    if (e != std::string::npos && text.size() >= e + 4 && text[e + 2] == '0')
      text.erase(e + 2, 1);
  }
  return text;
}

std::string formatRFC3339(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto since_epoch = when.time_since_epoch();
  auto secs = floor<seconds>(since_epoch);
  int64_t nanos = duration_cast<nanoseconds>(since_epoch - secs).count();
  time_t t = static_cast<time_t>(secs.count());
  struct tm local {};
  localtime_r(&t, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = stamp;
  if (nanos > 0) {
    std::string fraction = strprintf("%09lld", static_cast<long long>(nanos));
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return out + strprintf("%c%02ld:%02ld", sign, offset / 3600,
                         (offset % 3600) / 60);
}

std::string writeJson(const Value& value, int indent) {
  std::string text;
  JsonOut out(text);
  writeValue(out, value, indent, 0);
  return text;
}

Error writeJson(int fd, const std::string& path, const Value& value,
                int indent) {
  JsonOut out(fd, path);
  writeValue(out, value, indent, 0);
  return out.finish();
}

}  // namespace quav

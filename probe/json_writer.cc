// Tested by tests/probe/json_writer_test.cc.
#include "probe/json_writer.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include "probe/text.h"

namespace quav {
namespace {

void writeValue(std::string& out, const Value& value, int indent, int depth);

void newline(std::string& out, int indent, int depth) {
  if (indent == 0) return;
  out += '\n';
  out.append(static_cast<size_t>(indent * depth), ' ');
}

// Writes a JSON object from (key, value) pairs in the order given.
template <typename Pairs>
void writeObject(std::string& out, const Pairs& pairs, int indent, int depth) {
  if (pairs.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, item] : pairs) {
    if (!first) out += ',';
    first = false;
    newline(out, indent, depth + 1);
    appendJsonString(out, key);
    out += indent ? ": " : ":";
    writeValue(out, item, indent, depth + 1);
  }
  newline(out, indent, depth);
  out += '}';
}

void writeList(std::string& out, const ValueList& list, int indent,
               int depth) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    newline(out, indent, depth + 1);
    writeValue(out, list[i], indent, depth + 1);
  }
  newline(out, indent, depth);
  out += ']';
}

void writeValue(std::string& out, const Value& value, int indent, int depth) {
  switch (value.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += value.asBool() ? "true" : "false"; break;
    case Value::Kind::Int: out += std::to_string(value.asInt()); break;
    case Value::Kind::Uint: out += std::to_string(value.asUint()); break;
    case Value::Kind::Float: out += formatJsonFloat(value.asDouble()); break;
    case Value::Kind::String: appendJsonString(out, value.asString()); break;
    case Value::Kind::List: writeList(out, value.asList(), indent, depth); break;
    case Value::Kind::Map: writeObject(out, value.asMap(), indent, depth); break;
    case Value::Kind::Record:
      writeObject(out, value.asRecord().fields, indent, depth);
      break;
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    uint32_t rune = 0;
    size_t length = decodeUTF8(text, i, rune);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (rune == '"') {
      out += "\\\"";
    } else if (rune == '\\') {
      out += "\\\\";
    } else if (rune == '\n') {
      out += "\\n";
    } else if (rune == '\r') {
      out += "\\r";
    } else if (rune == '\t') {
      out += "\\t";
    } else if (rune < 0x20 || rune == '<' || rune == '>' || rune == '&') {
      out += "\\u00";
      out += kHex[rune >> 4];
      out += kHex[rune & 0xF];
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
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
  std::string out;
  writeValue(out, value, indent, 0);
  return out;
}

}  // namespace quav

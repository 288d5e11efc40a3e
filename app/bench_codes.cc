// Tested by tests/app/bench_codes_test.cc.
#include "app/bench_codes.h"

#include "model/session_code.h"
#include "probe/text.h"

namespace quav {
namespace {

bool digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// "YYYYmmdd-HHMMSS".
bool stamp(std::string_view text) {
  return text.size() == 15 && text[8] == '-' && digits(text.substr(0, 8)) &&
         digits(text.substr(9));
}

bool codeChars(std::string_view text) {
  if (text.size() != 5) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

std::string normalMac(std::string_view text) {
  if (text.size() != 17) return "";
  std::string mac;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i % 3 == 2) {
      if (c != ':' && c != '-') return "";
      mac += ':';
      continue;
    }
    c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
    mac += c;
  }
  return mac;
}

bool benchText(std::string_view text) {
  if (text.size() > kMaxBenchTextBytes) return false;
  for (char c : text)
    if (c < ' ' || c > '~') return false;
  return true;
}

bool benchRunFolder(std::string_view name) {
  if (!startsWith(name, "quav-")) return false;
  name.remove_prefix(5);
  if (startsWith(name, "offline-")) return stamp(name.substr(8));
  return name.size() == 21 && codeChars(name.substr(0, 5)) && name[5] == '-' &&
         stamp(name.substr(6));
}

std::string runFolderCode(std::string_view name) {
  if (!benchRunFolder(name) || startsWith(name, "quav-offline-")) return "";
  return std::string(name.substr(5, 5));
}

std::string machineFolderName(const std::string& mac,
                              const std::string& serial) {
  std::string name = mac;
  for (char& c : name)
    if (c == ':') c = '-';
  std::string clean;
  for (char c : trimmed(serial)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (c >= '0' && c <= '9') || c == '-' || c == '.';
    clean += keep ? c : '_';
  }
  if (!clean.empty()) name += "_" + clean;
  return name;
}

Error CodeTable::add(std::string_view key_text, std::string_view code_text) {
  Result<std::string> code = normalizeCode(code_text);
  if (code.error) return code.error;
  std::string key = normalMac(key_text);
  if (key.empty()) key = trimmed(key_text);
  if (key.empty() || !benchText(key) || key.find(' ') != std::string::npos)
    return Error{"a MAC address or a serial without blanks is needed"};
  if (given_to_.count(code.value))
    return Error{"code " + code.value + " was given to a machine already"};
  for (const auto& [other, promised] : by_key_)
    if (promised == code.value && other != key)
      return Error{"code " + code.value + " is in the table for " + other};
  by_key_[key] = code.value;
  return {};
}

Error CodeTable::addLines(std::string_view text) {
  size_t number = 0;
  for (const std::string& raw : split(text, '\n')) {
    ++number;
    std::string line = trimmed(raw.substr(0, raw.find('#')));
    if (line.empty()) continue;
    std::vector<std::string> words = fields(line);
    if (words.size() != 2)
      return Error{strprintf("line %zu: \"KEY CODE\" expected", number)};
    if (Error error = add(words[0], words[1]))
      return Error{strprintf("line %zu: ", number) + error.message};
  }
  return {};
}

std::string CodeTable::claim(const std::string& machine_id,
                             const std::string& mac,
                             const std::string& serial) {
  for (const auto& [code, owner] : given_to_)
    if (owner == machine_id) return code;
  for (const std::string& key : {mac, trimmed(serial)}) {
    if (key.empty()) continue;
    auto found = by_key_.find(key);
    if (found == by_key_.end() || given_to_.count(found->second)) continue;
    given_to_[found->second] = machine_id;
    return found->second;
  }
  return "";
}

}  // namespace quav

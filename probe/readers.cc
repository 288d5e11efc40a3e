// Tested by tests/probe/readers_test.cc.
#include "probe/readers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "probe/bounded_wait.h"
#include "probe/storage_io.h"
#include "probe/text.h"

namespace quav {

// Reads block by block until the file ends instead of asking for its size first, since procfs and
// sysfs files report sizes that do not match their content.
bool readFile(const std::string& path, std::string& content) {
  content.clear();
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"),
                                             &std::fclose);
  if (!file) return false;
  char buffer[16384];
  while (true) {
    size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    content.append(buffer, n);
    // A short count means end of file or a read error; ferror below tells them apart. A file of
    // exactly 16384 bytes takes a second fread, which returns 0.
    if (n < sizeof buffer) break;
  }
  // Drops what was read before the error, so a caller never takes half a file for the whole.
  if (std::ferror(file.get())) {
    content.clear();
    return false;
  }
  return true;
}

std::string readTrimmed(const std::string& path) {
  std::string content;
  if (!readFile(path, content)) return {};
  return trimmed(content);
}

std::map<std::string, std::string> readKeyValueFile(const std::string& path,
                                                    char separator) {
  std::map<std::string, std::string> pairs;
  std::ifstream file(path, std::ios::binary);
  if (!file) return pairs;
  constexpr size_t kMaxLine = 64 * 1024;
  std::string line;
  while (std::getline(file, line)) {
    // Pairs read before the long line are kept.
    if (line.size() > kMaxLine) break;
    std::string_view text = trimSpace(line);
    if (text.empty() || text.front() == '#') continue;
    size_t at = text.find(separator);
    // Only the first separator splits the line, so the value may hold more of them: with '=',
    // "A=b=c" gives "A" the value "b=c".
    if (at == std::string_view::npos) continue;
    // Trimmed before the quotes come off, so blanks inside the quotes survive.
    std::string_view value = trimSpace(text.substr(at + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    pairs[trimmed(text.substr(0, at))] = std::string(value);
  }
  return pairs;
}

// Signs are not accepted: "+5" and "-5" both give 0. A caller cannot tell such text from a real
// "0".
uint64_t parseUint(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return 0;
  const char* end = text.data() + text.size();
  uint64_t value = 0;
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    // Overflowing digits give the largest value, but only if all are digits.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c >= '0' && c <= '9'; })
               ? UINT64_MAX
               : 0;
  }
  // from_chars stops at the first non-digit: "12abc" must give 0, not 12.
  if (ec != std::errc() || stop != end) return 0;
  return value;
}

double parseFloat(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return 0;
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand and put back at the end. Only one is removed, so "-+5" fails the
  // digit test below and gives 0.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars takes neither a leading "+" nor the words inf/nan here.
  if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits[0])) ||
                          digits[0] == '.'))
    return 0;
  const char* end = digits.data() + digits.size();
  double value = 0;
  auto [stop, ec] = std::from_chars(digits.data(), end, value,
                                    std::chars_format::general);
  // Tested before the range error: from_chars moves past the whole number even when it does not
  // fit, so "1e999x" gives 0 here and not infinity.
  if (stop != end) return 0;
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity; too small to represent gives zero.
    bool huge = false;
    // With an exponent, its sign tells overflow from underflow: "1e999" has no '-' after the 'e'
    // and gives infinity, "1e-999" has one and gives 0.
    size_t e = digits.find_first_of("eE");
    std::string_view mantissa = digits.substr(0, e);
    bool nonzero = mantissa.find_first_of("123456789") != std::string::npos;
    if (nonzero) huge = e == std::string_view::npos ||
                        digits.substr(e + 1).find('-') == std::string::npos;
    value = huge ? HUGE_VAL : 0.0;
  } else if (ec != std::errc()) {
    return 0;
  }
  return negative ? -value : value;
}

std::string humanBytes(uint64_t bytes) {
  if (bytes < 1024) return strprintf("%llu B", (unsigned long long)bytes);
  uint64_t divisor = 1024;
  const char* units = "KMGTPE";
  int unit = 0;
  // The divisor and the unit move together, so units[unit] names the divisor. 1536 stays at 1024
  // and prints "1.5 KiB"; 1048575 also stays there, as 1048575 / 1024 is 1023 in whole numbers,
  // and prints "1024.0 KiB". The bound on unit keeps the index inside the six letters, and the
  // divisor ends at 2^60 at most, which fits 64 bits.
  while (bytes / divisor >= 1024 && unit < 5) {
    divisor *= 1024;
    ++unit;
  }
  return strprintf("%.1f %ciB",
                   static_cast<double>(bytes) / static_cast<double>(divisor),
                   units[unit]);
}

Result<FSStats> statFS(const std::string& path) {
  struct statfs info {};
  if (statfs(path.c_str(), &info) != 0)
    return {.error = Error{"statfs " + path + ": " + std::strerror(errno)}};
  // Both counts are in blocks of this size; widening it first makes the products below 64-bit.
  uint64_t block = static_cast<uint64_t>(info.f_bsize);
  return {.value = {.TotalBytes = info.f_blocks * block,
                    .AvailableBytes = info.f_bavail * block}};
}

Result<FSStats> statFSWithin(const std::string& path,
                             std::chrono::milliseconds limit, StatFSQuery query,
                             const StopFlag* stop) {
  // The lambda holds its own copy of the path: after a time-out the helper thread may still be
  // using it when this call has returned.
  BoundedAnswer<Result<FSStats>> answer = callWithin<Result<FSStats>>(
      [path, query] { return query(path); }, limit, stop);
  // An answer may itself be an error from statfs, passed on with TimedOut still false.
  if (answer.End == WaitEnd::Answered) return std::move(answer.Value);
  if (answer.End == WaitEnd::Stopped)
    return {.error = Error{"statfs " + quoted(path) + ": stopped"}};
  // Value and error are both set, so a caller can tell a time-out from a failed or stopped query,
  // which leaves TimedOut false.
  return {.value = {.TimedOut = true},
          .error = Error{"statfs " + quoted(path) + ": no answer within " +
                         std::to_string(limit.count()) + " ms"}};
}

Error readDirectoryOnce(const std::string& path) {
  // O_DIRECTORY makes the open fail for anything that is not a directory.
  FileHandle dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.isOpen()) return systemError("open", path);
  // One getdents call: a batch of entries, as listing the directory reads.
  alignas(8) char buffer[4096];
  long n;
  do {
    n = syscall(SYS_getdents64, dir.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  // Only a negative result is an error; 0 means the directory had no entries to give, which still
  // counts as an answer.
  if (n < 0) return systemError("read directory", path);
  return {};
}

DirectoryProbe probeDirectoryWithin(const std::string& path,
                                    std::chrono::milliseconds limit,
                                    const StopFlag* stop,
                                    DirectoryQuery query) {
  BoundedAnswer<Error> answer =
      callWithin<Error>([path, query] { return query(path); }, limit, stop);
  // Only a time-out leaves the switch and reaches the return below it.
  switch (answer.End) {
    case WaitEnd::Answered:
      return {.error = std::move(answer.Value)};
    case WaitEnd::Stopped:
      return {.Stopped = true};
    case WaitEnd::TimedOut:
      break;
  }
  return {.error = Error{"read directory " + path + ": no answer within " +
                         std::to_string(limit.count()) + " ms"},
          .TimedOut = true};
}

std::string firstString(const std::vector<std::string>& texts) {
  // The order of the texts is their priority; later ones are not looked at once one has content.
  for (const std::string& text : texts) {
    std::string_view candidate = trimSpace(text);
    if (!candidate.empty()) return std::string(candidate);
  }
  return {};
}

std::vector<std::string> compactLines(std::string_view text, size_t limit) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The last line needs no newline: its end becomes text.size(), so start moves one past that and
  // the loop stops. Blank lines do not count towards the limit.
  while (start <= text.size() && lines.size() < limit) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimSpace(text.substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), &closedir);
  if (!dir) return names;
  while (dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // readdir gives names in no fixed order. Byte order puts "sda10" before "sda2".
  std::sort(names.begin(), names.end());
  return names;
}

bool pathExists(const std::string& path) {
  struct stat info {};
  // A link whose target is missing counts as absent, and so does a path that stat may not reach
  // for lack of permission.
  return stat(path.c_str(), &info) == 0;
}

std::string readLinkText(const std::string& path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  // A text that fills the buffer may have been cut short.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  // readlink writes no terminating zero, so the length must come from its result.
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace quav

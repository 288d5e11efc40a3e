// Tested by tests/app/startup_test.cc.
#include "app/startup.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "probe/bounded_wait.h"
#include "probe/command.h"
#include "probe/text.h"

namespace quav {
namespace {
constexpr char kFallbackName[] = "linux-system";

// Length of the character at text[i]; an invalid byte counts as one.
size_t runeLength(std::string_view text, size_t i) {
  uint32_t rune = 0;
  size_t length = decodeUTF8(text, i, rune);
  return length == 0 ? 1 : length;
}

std::string errnoText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 32;
  return text;
}

constexpr std::chrono::seconds kGetentLimit{10};

std::string sudoUserHome() {
  const char* user = std::getenv("SUDO_USER");
  if (user == nullptr || *user == '\0' || std::string(user) == "root")
    return {};
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0')
    return found->pw_dir;
  // A static build reads /etc/passwd only; the system's own tool also asks
  // the directory services (LDAP, SSSD) that the host is set up for.
  return homeFromGetent(user);
}
}  // namespace

std::string homeFromPasswdLine(std::string_view line, std::string_view user) {
  line = line.substr(0, line.find('\n'));
  std::vector<std::string> fields = split(line, ':');
  if (fields.size() != 7 || fields[0] != user) return {};
  const std::string& home = fields[5];
  if (!startsWith(home, "/")) return {};
  return home;
}

std::string homeFromGetent(std::string_view user) {
  // A name getent would take for an option or a number is no user of ours.
  if (user.empty() || user.front() == '-' ||
      user.find_first_of(":/\n") != std::string_view::npos)
    return {};
  CommandResult found =
      runCommand(kGetentLimit, "getent", {"passwd", std::string(user)});
  if (found.ExitCode != 0 || found.TimedOut) return {};
  return homeFromPasswdLine(found.Stdout, user);
}

Result<std::string> readHostName() {
  char name[HOST_NAME_MAX + 2] = {};
  if (gethostname(name, sizeof name - 1) != 0)
    return {.error = Error{"gethostname: " + errnoText(errno)}};
  return {.value = name};
}

std::string computerName(const Result<std::string>& host_name) {
  if (host_name.error || trimSpace(host_name.value).empty())
    return kFallbackName;
  return host_name.value;
}

std::string sanitizeFilename(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return kFallbackName;
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += keep ? c : '_';
    i += keep ? 1 : runeLength(text, i);
  }
  return out;
}

namespace {
std::string outputName(const std::string& computer_name,
                       std::chrono::system_clock::time_point start) {
  time_t t = std::chrono::system_clock::to_time_t(start);
  struct tm local {};
  localtime_r(&t, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  return sanitizeFilename(computer_name) + "_" + stamp;
}
}  // namespace

std::string defaultOutputDir(const std::string& computer_name,
                             std::chrono::system_clock::time_point start) {
  std::string name = outputName(computer_name, start);
  std::string home = sudoUserHome();
  if (!home.empty())
    return absoluteClean(home + "/QUAVDiagnostics/" + name, "/");
  return std::string(kSharedOutputRoot) + "QUAVDiagnostics/" + name;
}

std::vector<OutputPlace> defaultOutputPlaces(
    const std::string& computer_name,
    std::chrono::system_clock::time_point start) {
  const std::string name = outputName(computer_name, start);
  const std::string shared =
      std::string(kSharedOutputRoot) + "QUAVDiagnostics/" + name;
  std::vector<OutputPlace> places;
  std::string first = defaultOutputDir(computer_name, start);
  if (first != shared) places.push_back({.Path = first, .MustCreate = true});
  places.push_back({.Path = shared, .MustCreate = true});
  places.push_back(
      {.Path = std::string(kMemoryOutputRoot) + "QUAVDiagnostics/" + name,
       .MustCreate = true,
       .InMemory = true});
  return places;
}

PlaceAttempt::~PlaceAttempt() {
  if (Opened.value) Opened.value->discard();
}

PlaceAttempt openPlace(const OutputPlace& place) {
  if (!place.MustCreate)
    return PlaceAttempt(openOutputDirectory(place.Path, false));
  const size_t slash = place.Path.rfind('/');
  return PlaceAttempt(openRunDirectory(place.Path.substr(0, slash),
                                       place.Path.substr(slash + 1)));
}

OpenedOutput openFirstOutputPlace(const std::vector<OutputPlace>& places,
                                  std::chrono::milliseconds limit) {
  std::vector<std::string> failures;
  for (const OutputPlace& place : places) {
    // A place given up on keeps its helper; what that helper makes after
    // all is removed again when its answer is dropped (PlaceAttempt).
    BoundedAnswer<PlaceAttempt> answer =
        callWithin<PlaceAttempt>([place] { return openPlace(place); }, limit);
    if (answer.End != WaitEnd::Answered) {
      failures.push_back(
          place.Path + ": no answer within " +
          (limit.count() % 1000 == 0
               ? std::to_string(limit.count() / 1000) + " seconds"
               : std::to_string(limit.count()) + " ms"));
      continue;
    }
    Result<std::unique_ptr<OutputDirectory>>& opened = answer.Value.Opened;
    if (opened.error) {
      failures.push_back(opened.error.message);
      continue;
    }
    OpenedOutput out{.Dir = std::move(opened.value)};
    out.Path = out.Dir->path();
    if (!out.Dir->detour().empty()) failures.push_back(out.Dir->detour());
    if (!failures.empty())
      out.Note = "Reports go to " + out.Path +
                 (place.InMemory ? " (memory only, gone at restart)" : "") +
                 ": " + join(failures, "; ") + ".";
    return out;
  }
  return {.error = Error{join(failures, "; ")}};
}

std::string absoluteClean(std::string_view path, std::string_view cwd) {
  std::string full = startsWith(path, "/")
                         ? std::string(path)
                         : std::string(cwd) + "/" + std::string(path);
  std::vector<std::string> parts;
  for (const std::string& part : split(full, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return "/" + join(parts, "/");
}

Result<std::string> absoluteOutputDir(std::string_view path) {
  if (startsWith(path, "/")) return {.value = absoluteClean(path, "/")};
  std::vector<char> cwd(PATH_MAX + 1);
  if (getcwd(cwd.data(), cwd.size()) == nullptr)
    return {.error = Error{"getwd: " + errnoText(errno)}};
  return {.value = absoluteClean(path, cwd.data())};
}

}  // namespace quav

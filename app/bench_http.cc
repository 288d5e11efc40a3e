// Tested by tests/e2e/bench_e2e.cc.
#include "app/bench_http.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "probe/storage_io.h"
#include "probe/text.h"

namespace quav {
namespace {

constexpr std::string_view kMachinePrefix = "/api/machine";

void answerJson(HttpExchange& exchange, const BenchReply& reply) {
  exchange.respond(reply.Status, reply.Body.empty() ? "" : "application/json",
                   reply.Body);
}

void answerStatus(HttpExchange& exchange, int status) {
  exchange.respond(status, "text/plain",
                   std::string(statusReason(status)) + "\n");
}

// Opens `path` (relative, no dot segments) beneath `root` without leaving
// it, symbolic links included.
int openBeneath(const std::string& root, const std::string& path) {
  FileHandle dir(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.isOpen()) return -1;
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(
      syscall(SYS_openat2, dir.get(), path.c_str(), &how, sizeof how));
  if (fd >= 0 || errno != ENOSYS) return fd;
  // A kernel before 5.6: the resolved path must still lie under the root
  // (`root` is itself resolved).
  char resolved[PATH_MAX];
  if (realpath((root + "/" + path).c_str(), resolved) == nullptr ||
      !startsWith(resolved, root + "/"))
    return -1;
  return open(resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

const char* contentType(const std::string& path) {
  if (endsWith(path, ".html")) return "text/html; charset=utf-8";
  if (endsWith(path, ".json")) return "application/json";
  if (endsWith(path, ".cfg") || endsWith(path, ".txt"))
    return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

void answerFile(HttpExchange& exchange, const std::string& root,
                const std::string& target) {
  const std::string& method = exchange.head().Method;
  if (method != "GET" && method != "HEAD") return answerStatus(exchange, 405);
  Result<std::string> path = requestPath(target);
  if (path.error || endsWith(path.value, "/"))
    return answerStatus(exchange, 404);
  FileHandle file(openBeneath(root, path.value.substr(1)));
  struct stat info {};
  if (!file.isOpen() || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return answerStatus(exchange, 404);
  // Opened without blocking on a FIFO's writer; reads must block again.
  fcntl(file.get(), F_SETFL, 0);
  exchange.respondFile(file.get(), static_cast<uint64_t>(info.st_size),
                       contentType(path.value));
}

// The body of an API request, bounded; the answer already sent when none.
bool readJsonBody(HttpExchange& exchange, std::string& body) {
  const HttpRequestHead& head = exchange.head();
  if (!head.HasContentLength) {
    answerStatus(exchange, 400);
    return false;
  }
  if (head.ContentLength > kMaxBenchJsonBytes) {
    answerStatus(exchange, 413);
    return false;
  }
  Result<std::string> read = exchange.readBody(kMaxBenchJsonBytes);
  if (read.error) {
    answerStatus(exchange, 400);
    return false;
  }
  body = std::move(read.value);
  return true;
}

void answerReport(HttpExchange& exchange, BenchState& state,
                  const std::string& id, const std::string& run,
                  const std::string& file) {
  const HttpRequestHead& head = exchange.head();
  int refusal = 0;
  Result<std::string> dir = state.reportFolder(id, run, file, refusal);
  if (dir.error) return answerStatus(exchange, refusal);
  if (!head.HasContentLength) return answerStatus(exchange, 400);
  if (head.ContentLength > kMaxBenchReportBytes)
    return answerStatus(exchange, 413);
  if (Error error = keepUploadedFile(exchange, dir.value, file)) {
    state.problem("Report not kept: " + error.message);
    return answerStatus(exchange, 400);
  }
  state.reportKept(id);
  exchange.respond(201, "", "");
}

void answerApi(HttpExchange& exchange, BenchState& state,
               const std::string& path) {
  const std::string& method = exchange.head().Method;
  std::vector<std::string> parts =
      split(std::string_view(path).substr(kMachinePrefix.size()), '/');
  // "/api/machine" splits to {""}; "/api/machine/ID/status" to {"", ID, ...}.
  std::string body;
  if (parts.size() == 1 && parts[0].empty()) {
    if (method != "POST") return answerStatus(exchange, 405);
    if (readJsonBody(exchange, body)) answerJson(exchange, state.hello(body));
    return;
  }
  if (parts.size() == 3 && parts[0].empty() && parts[2] == "status") {
    if (method != "POST") return answerStatus(exchange, 405);
    if (readJsonBody(exchange, body))
      answerJson(exchange, state.status(parts[1], body));
    return;
  }
  if (parts.size() == 5 && parts[0].empty() && parts[2] == "reports") {
    if (method != "PUT") return answerStatus(exchange, 405);
    return answerReport(exchange, state, parts[1], parts[3], parts[4]);
  }
  answerStatus(exchange, 404);
}

}  // namespace

void answerBenchRequest(HttpExchange& exchange, const std::string& http_root,
                        BenchState& state) {
  const std::string& target = exchange.head().Target;
  if (startsWith(target, "/api/")) {
    Result<std::string> path = requestPath(target);
    if (path.error ||
        !(path.value == kMachinePrefix ||
          startsWith(path.value, std::string(kMachinePrefix) + "/")))
      return answerStatus(exchange, 404);
    return answerApi(exchange, state, path.value);
  }
  answerFile(exchange, http_root, target);
}

Error keepUploadedFile(HttpExchange& exchange, const std::string& dir,
                       const std::string& file) {
  std::string temp = dir + "/." + file + ".XXXXXX";
  FileHandle out(mkostemp(temp.data(), O_CLOEXEC));
  if (!out.isOpen()) return systemError("create", temp);
  auto fail = [&](Error error) {
    unlink(temp.c_str());
    return error;
  };
  if (Error error = exchange.readBodyTo(out.get())) return fail(error);
  if (fsync(out.get()) != 0) return fail(systemError("fsync", temp));
  if (Error error = out.close(temp)) return fail(error);
  const std::string path = dir + "/" + file;
  if (rename(temp.c_str(), path.c_str()) != 0)
    return fail(systemError("rename", path));
  FileHandle parent(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.isOpen()) fsync(parent.get());
  return {};
}

}  // namespace quav

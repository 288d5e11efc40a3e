// Tested by tests/client/bench_client_test.cc and tests/e2e/bench_e2e.cc.
#include "client/bench_client.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "probe/text.h"

namespace quav {
namespace {

using Json = nlohmann::json;

// The bench keeps serials and models to 64 printable ASCII characters.
std::string benchText(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 64)) out += (c >= ' ' && c <= '~') ? c : '?';
  return out;
}

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.';
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto& body = *static_cast<std::string*>(user);
  size_t bytes = size * count;
  if (body.size() + bytes > 64 * 1024) return 0;
  body.append(data, bytes);
  return bytes;
}

// A file sent as it was when it was measured: a run log that grows
// meanwhile must not overrun the length announced.
struct UploadSource {
  FILE* File;
  uint64_t Left;
};

size_t supply(char* into, size_t size, size_t count, void* user) {
  auto& source = *static_cast<UploadSource*>(user);
  size_t room =
      static_cast<size_t>(std::min<uint64_t>(size * count, source.Left));
  size_t got = room == 0 ? 0 : std::fread(into, 1, room, source.File);
  source.Left -= got;
  // A file that shrank: the request is given up rather than sent short.
  if (got < room) return CURL_READFUNC_ABORT;
  return got;
}

struct Answer {
  long Status = 0;
  std::string Body;
};

struct CurlDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One request to the bench: `json` as the body of a POST, or the file
// `upload` (of `size` bytes) as a PUT.
Result<Answer> exchange(const std::string& method, const std::string& url,
                        const std::string* json, FILE* upload, uint64_t size,
                        std::chrono::seconds limit) {
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  if (!easy) return {.error = Error{"cannot start a transfer"}};
  CURL* e = easy.get();
  char reason[CURL_ERROR_SIZE] = {};
  Answer answer;
  UploadSource source{.File = upload, .Left = size};
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  if (json) list = curl_slist_append(list, "Content-Type: application/json");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(limit.count() * 1000));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer.Body);
  if (json) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(json->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, json->c_str());
  } else if (upload) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, supply);
    curl_easy_setopt(e, CURLOPT_READDATA, &source);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(size));
  }
  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK)
    return {.error = Error{method + " " + url + ": " +
                           (reason[0] ? reason : curl_easy_strerror(rc))}};
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.Status);
  return {.value = std::move(answer)};
}

Error expectStatus(const Result<Answer>& answer, long wanted,
                   const std::string& what) {
  if (answer.error) return answer.error;
  if (answer.value.Status != wanted)
    return Error{strprintf("%s: the bench answered %ld", what.c_str(),
                           answer.value.Status)};
  return {};
}

std::string machineURL(const BenchURL& url, const std::string& id) {
  return url.Base + "/api/machine/" + id;
}

}  // namespace

Result<BenchURL> parseBenchURL(std::string_view text) {
  auto bad = [&](const std::string& why) {
    return Result<BenchURL>{
        .error = Error{"invalid bench URL " + quoted(text) + ": " + why}};
  };
  if (!startsWith(text, "http://")) return bad("it must start with http://");
  std::string_view rest = text.substr(7);
  if (endsWith(rest, "/")) rest.remove_suffix(1);
  std::string_view host = rest.substr(0, rest.find(':'));
  if (host.empty()) return bad("no address");
  for (char c : host)
    if (!hostChar(c)) return bad("an address or host name is expected");
  if (host.size() < rest.size()) {
    std::string_view port = rest.substr(host.size() + 1);
    if (port.empty() || port.size() > 5) return bad("bad port");
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return bad("bad port");
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return bad("bad port");
  }
  return {.value = {.Base = "http://" + std::string(rest)}};
}

Result<BenchHello> benchHello(const BenchURL& url,
                              const MachineIdentity& identity) {
  if (identity.Mac.empty())
    return {.error =
                Error{"this PC has no network interface with a MAC address"}};
  std::string body = Json{{"mac", identity.Mac},
                          {"serial", benchText(identity.Serial)},
                          {"model", benchText(identity.Model)}}
                         .dump();
  const std::string where = url.Base + "/api/machine";
  Result<Answer> answer =
      exchange("POST", where, &body, nullptr, 0, kBenchRequestLimit);
  if (Error error = expectStatus(answer, 200, "POST " + where))
    return {.error = error};
  Json doc = Json::parse(answer.value.Body, nullptr, false);
  auto id = doc.is_object() ? doc.find("id") : doc.end();
  if (!doc.is_object() || id == doc.end() || !id->is_string() ||
      id->get<std::string>().size() != 32 || !doc.contains("code") ||
      !(doc["code"].is_null() || doc["code"].is_string()))
    return {.error = Error{"POST " + where + ": an answer of another form"}};
  BenchHello hello{.Id = id->get<std::string>()};
  for (char c : hello.Id)
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return {.error = Error{"POST " + where + ": an answer of another form"}};
  if (doc["code"].is_string()) hello.Code = doc["code"].get<std::string>();
  return {.value = hello};
}

Error benchStatus(const BenchURL& url, const std::string& id,
                  const std::string& code, const std::string& step,
                  const std::string& verdict) {
  Json doc{{"code", nullptr}, {"step", benchText(step)}, {"verdict", nullptr}};
  if (!code.empty()) doc["code"] = code;
  if (!verdict.empty()) doc["verdict"] = verdict;
  std::string body = doc.dump();
  const std::string where = machineURL(url, id) + "/status";
  return expectStatus(
      exchange("POST", where, &body, nullptr, 0, kBenchRequestLimit), 204,
      "POST " + where);
}

Error benchPutReport(const BenchURL& url, const std::string& id,
                     const std::string& run, const std::string& file,
                     const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(path.c_str(), "rbe"),
                                           &std::fclose);
  struct stat info {};
  if (!in || fstat(fileno(in.get()), &info) != 0)
    return Error{"open " + path + ": cannot read it"};
  const std::string where =
      machineURL(url, id) + "/reports/" + run + "/" + file;
  return expectStatus(
      exchange("PUT", where, nullptr, in.get(),
               static_cast<uint64_t>(info.st_size), kBenchUploadLimit),
      201, "PUT " + where);
}

}  // namespace quav

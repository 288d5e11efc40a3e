// The session protocol: configuration, claim, status posts and the report
// upload. Tested by tests/client/session_test.cc.
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <thread>

#include "client/api_client.h"
#include "model/session_code.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {

namespace {

// Escapes `segment` for use as one URL path segment.
std::string escapePathSegment(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += strprintf("%%%02X", c);
  }
  return out;
}

// The member `key` of `config` when it is a text; "" otherwise.
std::string configText(const Value& config, std::string_view key) {
  const Value* member = config.find(key);
  return member && member->isString() ? member->asString() : "";
}

// The member `key` of `config` when it is an object; null otherwise.
const Value* configMap(const Value& config, std::string_view key) {
  const Value* member = config.find(key);
  return member && member->isMap() ? member : nullptr;
}

// The model holds limits as int; larger requests become the largest int.
int clampToInt(int64_t value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

std::array<JsonField, 7> sessionDocumentFields(SessionDocument& doc) {
  return {{{"code", &doc.Code},
           {"scan_type", &doc.ScanType},
           {"customer_name", &doc.CustomerName},
           {"technician_name", &doc.TechnicianName},
           {"claim_endpoint", &doc.ClaimEndpoint},
           {"upload_endpoint", &doc.UploadEndpoint},
           {"config", &doc.Config}}};
}

SessionConfig mapSession(const SessionDocument& doc, const std::string& code,
                         const std::string& base_url) {
  const Value& config = doc.Config;
  const std::string session_path = "/api/v1/sessions/" + code;
  SessionConfig out{.Code = code};
  out.ScanType = toLower(
      firstString({doc.ScanType, configText(config, "scan_type"), "quick"}));
  out.DisplayName = firstString({configText(config, "display_name"),
                                 doc.ScanType, "Linux Diagnostic Scan"});
  out.CustomerName = doc.CustomerName;
  out.TechnicianName = doc.TechnicianName;
  const Value* upload = config.find("upload_reports");
  out.UploadReports =
      upload && upload->kind() == Value::Kind::Bool ? upload->asBool() : true;
  out.ClaimEndpoint = absoluteEndpoint(
      base_url, firstString({doc.ClaimEndpoint, session_path + "/claim"}));
  out.UploadEndpoint = absoluteEndpoint(
      base_url, firstString({doc.UploadEndpoint, session_path + "/reports"}));
  out.StatusEndpoint = absoluteEndpoint(base_url, session_path + "/status");
  out.RawConfig = config;
  const Value* overrides = configMap(config, "overrides");
  const Value* limits = configMap(config, "limits");
  auto limit = [&](std::string_view key) {
    return clampToInt(firstPositiveInt(overrides, limits, key));
  };
  out.CPUStressMinutes = limit("cpu_stress_minutes");
  out.MemoryPressurePercent = limit("memory_pressure_percent");
  out.DiskTestMB = limit("disk_test_mb");
  out.GPUStressMinutes = limit("gpu_stress_minutes");
  return out;
}

namespace {

// The file part for `file` under the fixed name `name`: its size now (or
// the bytes it was checked with), its bytes read through the descriptor
// while sending.
Result<FormPart> reportPart(const UploadFile& file, const char* name) {
  struct stat info {};
  if (fstat(file.Fd, &info) != 0)
    return {.error = Error{"read " + file.Path + ": " + std::strerror(errno)}};
  if (!S_ISREG(info.st_mode))
    return {.error =
                Error{"read " + file.Path + ": " +
                      std::strerror(S_ISDIR(info.st_mode) ? EISDIR : EINVAL)}};
  const auto size = static_cast<uint64_t>(info.st_size);
  if (file.Bytes && *file.Bytes > size)
    return {.error = Error{"read " + file.Path +
                           ": shorter than when it was checked"}};
  return {.value = {.Name = "files",
                    .FileName = name,
                    .ContentType = "application/octet-stream",
                    .Fd = file.Fd,
                    .Size = file.Bytes.value_or(size),
                    .Path = file.Path}};
}

}  // namespace

Result<SessionConfig> APIClient::FetchConfig(std::string_view code) {
  Result<std::string> normal = normalizeCode(code);
  if (normal.error) return {.error = normal.error};
  SessionDocument doc;
  const std::array<JsonField, 7> target = sessionDocumentFields(doc);
  std::string endpoint = "/api/v1/sessions/" + escapePathSegment(normal.value);
  if (Error error = doJSON("GET", endpoint, nullptr, target))
    return {.error = error};
  return {.value = mapSession(doc, normal.value, base_url_)};
}

Error APIClient::Claim(const std::string& computer_name,
                       const std::string& client_id,
                       const SessionConfig& config) {
  const Value body(ValueRecord{{{"client_id", client_id},
                                {"client_version", clientVersion()},
                                {"computer_name", computer_name}}});
  std::string token;
  const JsonField target[] = {{"claim_token", &token}};
  Error error = doJSON("POST", config.ClaimEndpoint, &body, target);
  if (error) {
    std::this_thread::sleep_for(options_.ClaimRetryDelay);
    token.clear();
    error = doJSON("POST", config.ClaimEndpoint, &body, target);
    if (error) return error;
  }
  // An answer without a token is not retried: the server did answer.
  if (token.empty())
    return Error{"server claimed the session but did not return a claim token"};
  claim_token_ = token;
  return {};
}

Error APIClient::UpdateStatus(const std::string& status, int progress_percent,
                              const std::string& stage,
                              const std::string& detail,
                              const SessionConfig& config,
                              const std::string& computer_name) {
  const Value body(ValueRecord{{{"client_version", clientVersion()},
                                {"computer_name", computer_name},
                                {"progress_detail", detail},
                                {"progress_percent", progress_percent},
                                {"progress_stage", stage},
                                {"status", status}}});
  return doJSON("POST", config.StatusEndpoint, &body, {});
}

Error APIClient::UploadReports(const UploadFile& system_info,
                               const UploadFile& test_results,
                               const UploadFile& raw_data,
                               const UploadFile& run_log,
                               const SessionConfig& config,
                               const std::string& computer_name) {
  try {
    return uploadForm({system_info, test_results, raw_data, run_log}, config,
                      computer_name);
  } catch (const std::bad_alloc&) {
    return Error{"out of memory"};
  }
}

Error APIClient::uploadForm(const std::array<UploadFile, 4>& reports,
                            const SessionConfig& config,
                            const std::string& computer_name) {
  std::vector<FormPart> form = {
      {.Name = "computer_name", .Text = computer_name},
      {.Name = "client_version", .Text = clientVersion()},
      {.Name = "report_kind", .Text = "linux_diagnostic_report"}};
  const char* names[] = {"system-info.html", "test-results.html",
                         "raw-data.json", "run-log.txt"};
  for (size_t i = 0; i < reports.size(); ++i) {
    if (reports[i].Path.empty()) continue;
    Result<FormPart> part = reportPart(reports[i], names[i]);
    if (part.error) return part.error;
    form.push_back(std::move(part.value));
  }
  Result<HttpRequest> request = newRequest("POST", config.UploadEndpoint);
  if (request.error) return request.error;
  request.value.HasBody = true;
  request.value.Form = std::move(form);
  Result<HttpResponse> response = send(request.value, options_.UploadLimit);
  if (response.error) return response.error;
  const HttpResponse& answer = response.value;
  if (answer.Status < 200 || answer.Status > 299)
    return apiError(answer.Status, answer.Body);
  bool acknowledged = false;
  const JsonField target[] = {{"acknowledged", &acknowledged}};
  if (Error error = decodeJson(answer.Body, target))
    return wrap("server returned an invalid upload acknowledgement", error);
  if (!acknowledged)
    return Error{"server did not acknowledge receiving report files"};
  return {};
}

}  // namespace quav

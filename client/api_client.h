// The program's only road to the diagnostics server: HTTPS requests
// carrying the client's credentials, and the session protocol built on
// them (configuration, claim, status posts, report upload, health probe).
// Nothing here logs or prints; callers decide what a failure means.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/http_transport.h"
#include "client/json_decode.h"
#include "model/model.h"
#include "probe/errors.h"
#include "probe/stop_flag.h"

namespace quav {

class RunLogger;

// Time limits of the client; tests shorten them.
struct APIClientOptions {
  // Every request but the upload: connect, send, wait and read.
  std::chrono::milliseconds RequestLimit{45000};
  std::chrono::milliseconds UploadLimit{300000};
  // The pause before the claim's one retry.
  std::chrono::milliseconds ClaimRetryDelay{750};
  // Any request, the upload included, that starts once the run has been
  // asked to stop: a stopped run must end soon even when the server is
  // slow.
  std::chrono::milliseconds StoppedLimit{15000};
};

// A report for the upload: the local path (it names the report in errors)
// and an open descriptor its bytes are read from, from offset 0; the path
// is never opened again.
struct UploadFile {
  std::string Path{};
  int Fd = -1;
  // When set, exactly this many bytes are sent (a saved run sends the bytes
  // it checked, however the file grows meanwhile); otherwise the file's
  // size when the upload starts.
  std::optional<uint64_t> Bytes{};
};

class APIClient {
 public:
  // `base_url` defaults to the built-in server; tests pass a loopback one.
  // Trailing "/" are removed. The API token is QUAV_API_TOKEN, trimmed.
  explicit APIClient(RunLogger* logger, std::string base_url = "",
                     APIClientOptions options = {});

  // GET /api/v1/health; no error when the server answers {"ok": true}, else
  // the request's error or "server health endpoint did not report healthy".
  Error Health();

  // Loads the session named by `code` (normalised first) and maps its
  // document onto a configuration; an empty configuration with the error.
  Result<SessionConfig> FetchConfig(std::string_view code);

  // Claims the session (one retry after ClaimRetryDelay); on success every
  // later request carries the claim token.
  Error Claim(const std::string& computer_name, const std::string& client_id,
              const SessionConfig& config);

  // Posts one progress status to the session's status endpoint; no retry.
  Error UpdateStatus(const std::string& status, int progress_percent,
                     const std::string& stage, const std::string& detail,
                     const SessionConfig& config,
                     const std::string& computer_name);

  // Uploads the four reports (one with an empty path is left out) as one
  // multipart form, under their fixed names, to the session's upload
  // endpoint. Each report's bytes are read through its descriptor while
  // sending. Errors: "read <path>: ..." for a report that cannot be read,
  // the transport's, apiError's, the acknowledgement's, or "out of memory".
  Error UploadReports(const UploadFile& system_info,
                      const UploadFile& test_results,
                      const UploadFile& raw_data, const UploadFile& run_log,
                      const SessionConfig& config,
                      const std::string& computer_name);

  // Builds a request for `endpoint` (absolute when it starts with
  // "http://" or "https://", else joined to the base URL) with the
  // user agent and credentials. Fails for a URL that does not parse, is not
  // https, or a credential that cannot be a header value.
  Result<HttpRequest> newRequest(std::string_view method,
                                 std::string_view endpoint);

  // One JSON exchange: `request` (when not null) sent as compact JSON, a
  // 2xx answer decoded into `target` (when not empty and the body is not
  // empty). Errors: the transport's, apiError's, or "server returned
  // invalid JSON: ...".
  Error doJSON(std::string_view method, std::string_view endpoint,
               const Value* request, std::span<const JsonField> target);

  const std::string& baseURL() const { return base_url_; }

  // From now on a request under way when `stop` is requested is given up
  // (error `METHOD "url": stopped`); one that starts after the request has
  // at most StoppedLimit and is given up only when the exit is forced; once
  // it is forced no request starts. Null: requests run their full limit.
  void setStop(const StopFlag* stop) { stop_ = stop; }

  // From now on no request leaves the machine: each fails at once with
  // "no request sent: offline run". For a run without a network.
  void setOffline() { offline_ = true; }
  bool offline() const { return offline_; }

  // True when the last request got no answer from the server at all (no
  // route, name lookup, TLS, time-out), as opposed to an answer that was
  // an error.
  bool lastRequestUnanswered() const { return unanswered_; }

 private:
  // Sends `request` within `limit`, under the stop rules above.
  Result<HttpResponse> send(HttpRequest& request,
                            std::chrono::milliseconds limit);

  Error uploadForm(const std::array<UploadFile, 4>& reports,
                   const SessionConfig& config,
                   const std::string& computer_name);

  std::string base_url_;
  std::string api_token_;
  std::string claim_token_;
  APIClientOptions options_;
  RunLogger* logger_ = nullptr;
  const StopFlag* stop_ = nullptr;
  bool offline_ = false;
  bool unanswered_ = false;
};

// The session document as the server sends it; every member optional.
struct SessionDocument {
  std::string Code, ScanType, CustomerName, TechnicianName, ClaimEndpoint,
      UploadEndpoint;
  Value Config;  // null when absent
};

// The members of the session document that FetchConfig decodes, bound to
// `doc`.
std::array<JsonField, 7> sessionDocumentFields(SessionDocument& doc);

// The configuration for session `code` from its decoded document:
// defaults for what is missing, endpoints made absolute against `base_url`,
// limits from "overrides" before "limits".
SessionConfig mapSession(const SessionDocument& doc, const std::string& code,
                         const std::string& base_url);

// The error for a failed answer: "server request failed (HTTP %d): %s" with
// the body's JSON "message" or "error" text, else the trimmed body, cut to
// 500 bytes plus "...".
Error apiError(long status, std::string_view body);

// `endpoint` unchanged when it starts with "http://" or "https://";
// otherwise `base` without trailing "/", "/", and `endpoint` without
// leading "/".
std::string absoluteEndpoint(std::string_view base, std::string_view endpoint);

// "User-Agent" text and the version text sent in bodies.
std::string userAgent();
std::string clientVersion();

}  // namespace quav

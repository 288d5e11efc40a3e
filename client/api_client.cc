// Tested by tests/client/api_client_test.cc.
#include "client/api_client.h"

#include <algorithm>
#include <cstdlib>

#include "model/build_config.h"
#include "probe/json_writer.h"
#include "probe/text.h"

namespace quav {

namespace {

// Builds, sends and decodes requests to the server. doJSON is the usual path: newRequest resolves
// the URL and attaches credentials, send applies the offline and stop rules, and the answer is
// either decoded into the caller's fields or turned into an error by apiError. The client object
// holds what requests share, namely the base URL, the tokens, the stop flag and the offline
// switch, so a change to these affects only requests made afterwards.
constexpr char kTokenHeader[] = "X-QUAV-Token";
constexpr char kClaimTokenHeader[] = "X-QUAV-Claim-Token";
constexpr size_t kMaxErrorTextBytes = 500;

bool isAbsolute(std::string_view endpoint) {
  return startsWith(endpoint, "http://") || startsWith(endpoint, "https://");
}

}  // namespace

std::string userAgent() {
  return std::string("QUAV-Diagnostics-Linux/") + kVersion;
}

std::string clientVersion() { return std::string("Linux ") + kVersion; }

APIClient::APIClient(RunLogger* logger, std::string base_url,
                     APIClientOptions options)
    : base_url_(base_url.empty() ? kDefaultServerURL : std::move(base_url)),
      options_(options),
      logger_(logger) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // Read once, at construction. An unset or blank variable leaves the token empty, and newRequest
  // then sends no header for it.
  if (const char* token = std::getenv("QUAV_API_TOKEN"))
    api_token_ = trimmed(token);
}

Result<HttpRequest> APIClient::newRequest(std::string_view method,
                                          std::string_view endpoint) {
  std::string url;
  if (isAbsolute(endpoint)) {
    url = endpoint;
  } else {
    // All leading slashes go, because the constructor stripped the base's trailing ones and
    // exactly one is put between them.
    while (!endpoint.empty() && endpoint.front() == '/')
      endpoint.remove_prefix(1);
    url = base_url_ + "/" + std::string(endpoint);
  }
  // Credentials and reports never travel in the clear, whatever endpoint
  // the server hands out.
  if (Error error = checkHttpsURL(url)) return {.error = error};
  HttpRequest request{.Method = std::string(method),
                      .URL = url,
                      .Headers = {{"User-Agent", userAgent()}}};
  // A line break in a credential would add headers of its own; the value
  // itself never appears in a message.
  for (const auto& [name, value] : {std::pair{kTokenHeader, &api_token_},
                                    {kClaimTokenHeader, &claim_token_}}) {
    if (value->empty()) continue;
    if (!validHeaderValue(*value))
      return {.error = Error{std::string("invalid value for header ") + name}};
    request.HostBoundHeaders.emplace_back(name, *value);
  }
  return {.value = std::move(request)};
}

Error APIClient::doJSON(std::string_view method, std::string_view endpoint,
                        const Value* request_value,
                        std::span<const JsonField> target) {
  Result<HttpRequest> request = newRequest(method, endpoint);
  if (request.error) return request.error;
  // A null value means no body and no Content-Type, as in Health.
  if (request_value != nullptr) {
    request.value.HasBody = true;
    request.value.Body = writeJson(*request_value, 0);
    request.value.Headers.emplace_back("Content-Type", "application/json");
  }
  Result<HttpResponse> response = send(request.value, options_.RequestLimit);
  if (response.error) return response.error;
  const HttpResponse& answer = response.value;
  // Anything outside 200 to 299 is an error, a redirect status such as 301 included.
  if (answer.Status < 200 || answer.Status > 299)
    return apiError(answer.Status, answer.Body);
  // An empty 2xx body is a success that leaves the target untouched, so callers must set their
  // defaults beforehand.
  if (target.empty() || answer.Body.empty()) return {};
  if (Error error = decodeJson(answer.Body, target))
    return wrap("server returned invalid JSON", error);
  return {};
}

Result<HttpResponse> APIClient::send(HttpRequest& request,
                                     std::chrono::milliseconds limit) {
  // Cleared first, so a request refused below, offline or after a forced stop, does not count as
  // unanswered.
  unanswered_ = false;
  if (offline_) return {.error = Error{"no request sent: offline run"}};
  const StopFlag* stop = stop_;
  if (stop != nullptr && stop->forced())
    return {.error = Error{request.Method + " " + quoted(request.URL) +
                           ": stopped"}};
  // The stop is already requested, so cancelling on requested() would end this request at once; it
  // watches for the forced exit instead. By default a 45 s limit shrinks to 15 s, while a shorter
  // one is kept.
  if (stop != nullptr && stop->requested()) {
    limit = std::min(limit, options_.StoppedLimit);
    request.Cancelled = [stop] { return stop->forced(); };
  } else if (stop != nullptr) {
    // The lambda holds only the pointer, so the flag must outlive the request.
    request.Cancelled = [stop] { return stop->requested(); };
  }
  Result<HttpResponse> response = sendRequest(request, limit);
  // A request given up for a stop is no sign of a missing network.
  unanswered_ = response.error && !stopRequested(stop);
  return response;
}

Error APIClient::Health() {
  // Starts false so that a 2xx answer with an empty body is reported as unhealthy.
  bool ok = false;
  const JsonField target[] = {{"ok", &ok}};
  if (Error error = doJSON("GET", "/api/v1/health", nullptr, target))
    return error;
  if (!ok) return Error{"server health endpoint did not report healthy"};
  return {};
}

Error apiError(long status, std::string_view body) {
  std::string text = trimmed(body);
  Result<Value> parsed = parseJsonValue(body);
  if (!parsed.error && parsed.value.isMap()) {
    // "message" is preferred, but an empty or non-string one falls through: an empty "message"
    // beside "error": "expired" yields "expired". With neither usable, the trimmed body stays.
    for (const char* key : {"message", "error"}) {
      const Value* member = parsed.value.find(key);
      if (member && member->isString() && !member->asString().empty()) {
        text = member->asString();
        break;
      }
    }
  }
  if (text.size() > kMaxErrorTextBytes)
    text = text.substr(0, kMaxErrorTextBytes) + "...";
  // Concatenated, not formatted: the server's text may hold any byte.
  return Error{"server request failed (HTTP " + std::to_string(status) +
               "): " + text};
}

// Joins like newRequest, but strips the base here because it comes from the caller. The scheme is
// not checked at this point; newRequest does that when the endpoint is used.
std::string absoluteEndpoint(std::string_view base, std::string_view endpoint) {
  if (isAbsolute(endpoint)) return std::string(endpoint);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!endpoint.empty() && endpoint.front() == '/')
    endpoint.remove_prefix(1);
  return std::string(base) + "/" + std::string(endpoint);
}

}  // namespace quav

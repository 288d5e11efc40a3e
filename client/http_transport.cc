// Tested by tests/client/api_client_test.cc, against a loopback server.
#include "client/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "client/ca_roots.h"
#include "probe/text.h"

namespace quav {

namespace {

using Clock = std::chrono::steady_clock;

struct CurlFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(char* text) const { curl_free(text); }
};
using EasyHandle = std::unique_ptr<CURL, CurlFree>;
using URLHandle = std::unique_ptr<CURLU, CurlFree>;
using HeaderSlist = std::unique_ptr<curl_slist, CurlFree>;
using CurlText = std::unique_ptr<char, CurlFree>;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A URL taken apart once, so that every hop can be checked and compared.
struct ParsedURL {
  std::string Text;  // normalised by libcurl
  std::string Host;  // lower case
  std::string Port;  // the scheme's default when none is written
};

std::string urlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) return "";
  CurlText text(raw);
  return text ? std::string(text.get()) : "";
}

// Parses `text` on its own, or relative to `base` when given; refuses any
// scheme but https.
Result<ParsedURL> parseURL(std::string_view text, CURLU* base,
                           const char* refusal) {
  // libcurl takes the URL as a C string: a NUL byte would silently cut it.
  if (text.find('\0') != std::string_view::npos)
    return {.error =
                Error{"parse " + quav::quoted(text) + ": NUL byte in URL"}};
  URLHandle url(base ? curl_url_dup(base) : curl_url());
  if (!url) return {.error = Error{"out of memory"}};
  std::string copy(text);
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(),
                              CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    return {.error = Error{"parse " + quav::quoted(text) + ": " +
                           toLower(curl_url_strerror(rc))}};
  std::string scheme = toLower(urlPart(url.get(), CURLUPART_SCHEME, 0));
  ParsedURL parsed{
      .Text = urlPart(url.get(), CURLUPART_URL, 0),
      .Host = toLower(urlPart(url.get(), CURLUPART_HOST, 0)),
      .Port = urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (scheme != "https")
    return {.error = Error{
                std::string(refusal) + " " +
                quoted(parsed.Text.empty() ? std::string(text) : parsed.Text)}};
  return {.value = std::move(parsed)};
}

// What one exchange with one server gave.
struct Hop {
  long Status = 0;
  std::string Body;
  bool Capped = false;       // stopped at kMaxResponseBytes
  bool HeadersDone = false;  // a final (non-1xx) header block has ended
  long LineStatus = 0;       // status of the header block being read
  std::string Location;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  size_t bytes = size * count;
  size_t room = kMaxResponseBytes - hop.Body.size();
  size_t take = std::min(bytes, room);
  hop.Body.append(data, take);
  // A short count makes libcurl stop the transfer: nothing more is read.
  if (take < bytes) hop.Capped = true;
  return take;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  if (startsWith(line, "HTTP/")) {
    // A new header block (after a 1xx answer, say) starts afresh.
    std::vector<std::string> parts = fields(line);
    hop.LineStatus = 0;
    if (parts.size() > 1)
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(),
                      hop.LineStatus);
    hop.Location.clear();
    hop.HeadersDone = false;
  } else if (trimSpace(line).empty()) {
    if (hop.LineStatus >= 200) hop.HeadersDone = true;
  } else if (startsWithFold(line, "location:") && hop.Location.empty()) {
    hop.Location = trimmed(line.substr(9));
  }
  return size * count;
}

// libcurl's progress callback: a non-zero answer ends the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& cancelled = *static_cast<const std::function<bool()>*>(user);
  return cancelled() ? 1 : 0;
}

bool sameOrigin(const ParsedURL& a, const ParsedURL& b) {
  return a.Host == b.Host && a.Port == b.Port;
}

HeaderSlist buildHeaders(const HttpRequest& request, bool has_body,
                         bool with_credentials) {
  // libcurl adds "Accept: */*" and, for large bodies, "Expect:
  // 100-continue" unless told not to; neither belongs in these requests.
  std::vector<std::string> lines{"Accept:", "Expect:"};
  auto add = [&lines](const HeaderList& headers, bool keep_content_type) {
    for (const auto& [name, value] : headers) {
      if (!keep_content_type && toLower(name) == "content-type") continue;
      // "Name;" is libcurl's way to send a header with an empty value.
      lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
  };
  add(request.Headers, has_body);
  if (with_credentials) add(request.HostBoundHeaders, true);
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) break;
    list = grown;
  }
  return HeaderSlist(list);
}

// Returns a note naming the places tried when no CA roots were found.
std::string setTrustAndLimits(CURL* easy, std::chrono::milliseconds remaining) {
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Both are always set, so that libcurl's own compiled-in places (which
  // differ between builds) never take part.
  CARoots roots = findCARoots();
  curl_easy_setopt(easy, CURLOPT_CAINFO,
                   roots.File.empty() ? nullptr : roots.File.c_str());
  curl_easy_setopt(easy, CURLOPT_CAPATH,
                   roots.Dir.empty() ? nullptr : roots.Dir.c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy's "200 Connection established" must not pass for the answer.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(1, remaining.count())));
  return missingCARootsNote(roots);
}

void setMethod(CURL* easy, const std::string& method, const std::string* body) {
  if (method == "GET" && body == nullptr) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (method == "HEAD" && body == nullptr) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  static const std::string kEmpty;
  const std::string& data = body ? *body : kEmpty;
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data.c_str());
  if (method != "POST")
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
}

Error hopError(const std::string& method, const ParsedURL& url,
               std::string_view reason) {
  return Error{method + " " + quoted(url.Text) + ": " + std::string(reason)};
}

// One handle serves every request of the run: libcurl keeps its cache of
// open connections and TLS sessions with the handle, so the status posts go
// over one kept-alive connection instead of a new handshake each. Options
// are reset after every request; a connection is only reused when host,
// port, proxy and certificate settings all match. A second thread arriving
// while the handle is busy gets a handle of its own.
class TransferHandle {
 public:
  TransferHandle() : lock_(sharedMutex(), std::try_to_lock) {
    if (lock_.owns_lock()) {
      EasyHandle& shared = sharedEasy();
      if (!shared) shared.reset(curl_easy_init());
      easy_ = shared.get();
    } else {
      own_.reset(curl_easy_init());
      easy_ = own_.get();
    }
  }
  // The options point into the finished request (error buffer, headers,
  // body); none of them may outlive it.
  ~TransferHandle() {
    if (lock_.owns_lock() && easy_ != nullptr) curl_easy_reset(easy_);
  }
  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;
  CURL* get() const { return easy_; }
  explicit operator bool() const { return easy_ != nullptr; }

 private:
  static std::mutex& sharedMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static EasyHandle& sharedEasy() {
    static EasyHandle easy;
    return easy;
  }
  std::unique_lock<std::mutex> lock_;
  EasyHandle own_;
  CURL* easy_ = nullptr;
};

// One exchange: the status, headers and at most kMaxResponseBytes of body.
Error performHop(const std::string& method, const ParsedURL& url,
                 const HeaderSlist& headers, const std::string* body,
                 const std::vector<FormPart>* form,
                 const std::function<bool()>& cancelled,
                 std::chrono::milliseconds remaining, Hop& hop) {
  // The form outlives the request: the handle is reset before it goes.
  std::unique_ptr<MimeBody> mime;
  TransferHandle easy;
  if (!easy) return hopError(method, url, "cannot start a transfer");
  char reason[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.Text.c_str());
  std::string missing_roots = setTrustAndLimits(easy.get(), remaining);
  setMethod(easy.get(), method, body);
  if (form != nullptr) {
    mime = std::make_unique<MimeBody>(easy.get(), *form);
    if (!mime->ok()) return hopError(method, url, "cannot build the form");
  }
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &hop);
  if (cancelled) {
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &cancelled);
    curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode rc = curl_easy_perform(easy.get());
  if (mime && mime->readError()) return mime->readError();
  if (rc == CURLE_ABORTED_BY_CALLBACK && cancelled && cancelled())
    return hopError(method, url, "stopped");
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &hop.Status);
  // Once the answer's headers are in, a failure while reading the body
  // leaves what was read, like a body read error.
  if (rc == CURLE_OK || ((hop.Capped || hop.HeadersDone) && hop.Status > 0))
    return {};
  std::string why = reason[0] ? reason : curl_easy_strerror(rc);
  if (!missing_roots.empty() &&
      (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE))
    why += "; " + missing_roots;
  return hopError(method, url, why);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

}  // namespace

Error checkHttpsURL(std::string_view url) {
  initCurlOnce();
  return parseURL(url, nullptr, "refusing to send a request to non-HTTPS URL")
      .error;
}

bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

Result<HttpResponse> sendRequest(const HttpRequest& request,
                                 std::chrono::milliseconds limit) {
  initCurlOnce();
  const Clock::time_point deadline = Clock::now() + limit;
  Result<ParsedURL> origin = parseURL(
      request.URL, nullptr, "refusing to send a request to non-HTTPS URL");
  if (origin.error) return {.error = origin.error};
  ParsedURL current = origin.value;
  std::string method = request.Method;
  bool has_body = request.HasBody;
  for (int redirects = 0;; ++redirects) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (request.Cancelled && request.Cancelled())
      return {.error = hopError(method, current, "stopped")};
    if (remaining.count() <= 0)
      return {.error = hopError(method, current, "time limit reached")};
    HeaderSlist headers =
        buildHeaders(request, has_body, sameOrigin(current, origin.value));
    Hop hop;
    const bool form = has_body && !request.Form.empty();
    Error error = performHop(
        method, current, headers, has_body && !form ? &request.Body : nullptr,
        form ? &request.Form : nullptr, request.Cancelled, remaining, hop);
    if (error) return {.error = error};
    if (!isRedirect(hop.Status) || hop.Location.empty())
      return {.value = {.Status = hop.Status, .Body = std::move(hop.Body)}};
    if (redirects == kMaxRedirects)
      return {.error = hopError(
                  method, current,
                  strprintf("stopped after %d redirects", kMaxRedirects))};
    URLHandle base(curl_url());
    if (!base || curl_url_set(base.get(), CURLUPART_URL, current.Text.c_str(),
                              0) != CURLUE_OK)
      return {.error = hopError(method, current, "cannot resolve redirect")};
    Result<ParsedURL> next =
        parseURL(hop.Location, base.get(),
                 "refusing to follow a redirect to non-HTTPS URL");
    if (next.error)
      return {.error = hopError(method, current, next.error.message)};
    if (hop.Status <= 303) {
      // As browsers do: 301/302/303 turn into a GET without the body.
      if (method != "GET" && method != "HEAD") method = "GET";
      has_body = false;
    }
    current = std::move(next.value);
  }
}

}  // namespace quav

// Tested by tests/tools/reference_server_tests.cc.
#include "tools/reference-server/reference_server.h"

#include <errno.h>
#include <fcntl.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "probe/files.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav::refserver {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kSessionPath[] = R"(/api/v1/sessions/([^/]+))";
constexpr char kClaimTokenHeader[] = "X-QUAV-Claim-Token";
constexpr char kAPITokenHeader[] = "X-QUAV-Token";
// Claim and status bodies are a few hundred bytes; anything far larger is
// not a client of ours.
constexpr size_t kMaxJSONBody = 1 << 20;
constexpr size_t kMaxRecordedText = 256;

std::string dumpJSON(const Json& value) {
  // Client texts may hold invalid UTF-8; replace it rather than throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void sendJSON(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dumpJSON(body), "application/json");
}

void sendMessage(httplib::Response& res, int status, const std::string& text) {
  sendJSON(res, status, Json{{"message", text}});
}

std::string utcNow() {
  time_t now = time(nullptr);
  struct tm parts;
  gmtime_r(&now, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string localNow() {
  time_t now = time(nullptr);
  struct tm parts;
  localtime_r(&now, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// Request paths come from the client: control bytes must not reach the
// log as they are.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 512)) {
    auto byte = static_cast<unsigned char>(c);
    out += (byte < 0x20 || byte == 0x7f) ? '?' : c;
  }
  return out;
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

// Compares digests, not the secrets, so the time taken says nothing about
// how much of a guess was right.
bool sameSecret(std::string_view sent, std::string_view expected_sha256) {
  std::string sent_sha256 = sha256Hex(sent);
  return expected_sha256.size() == sent_sha256.size() &&
         CRYPTO_memcmp(sent_sha256.data(), expected_sha256.data(),
                       sent_sha256.size()) == 0;
}

std::string clipped(std::string text) {
  if (text.size() > kMaxRecordedText) text.resize(kMaxRecordedText);
  return text;
}

std::string stringMember(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? clipped(it->get<std::string>())
                                               : "";
}

// True when `body` is one JSON object (checked without building it).
bool isJSONObject(std::string_view body) {
  std::string_view text = trimSpace(body);
  return !text.empty() && text.front() == '{' && Json::accept(text);
}

Error makeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0750) != 0 && errno != EEXIST)
    return Error{"create " + path + ": " + std::strerror(errno)};
  return {};
}

Error appendLine(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return Error{"open " + path + ": " + std::strerror(errno)};
  std::string text = line + "\n";
  Error error = writeAll(fd, path, text.data(), text.size());
  close(fd);
  return error;
}

Error writeWhole(const std::string& path, const std::string& content) {
  Result<int> fd = createOutputFile(path, 0640);
  if (fd.error) return fd.error;
  Error error = writeAll(fd.value, path, content.data(), content.size());
  close(fd.value);
  return error;
}

// The operator's session file and the test switches it holds.
struct SessionFile {
  bool Found = false;
  std::string Served;  // the document as sent to clients
  bool RejectClaims = false;
  bool RejectStatus = false;
  bool RejectUploads = false;
  bool AcknowledgeUploads = true;
  // The answer to the status post with this progress detail is held back
  // for HoldStatusMS after the post is recorded (0: none is).
  std::string HoldStatusDetail;
  int HoldStatusMS = 0;
  bool StallAfterClaim = false;
};

SessionFile readSessionFile(const std::string& path) {
  SessionFile session;
  std::string raw;
  if (!readFile(path, raw)) return session;
  session.Found = true;
  Json doc = Json::parse(raw, nullptr, false);
  if (!doc.is_object()) {
    // Served as written, so tests can hand clients a broken document.
    session.Served = raw;
    return session;
  }
  auto switches = doc.find("reference_server");
  if (switches != doc.end() && switches->is_object()) {
    auto flag = [&](const char* key, bool fallback) {
      auto it = switches->find(key);
      return it != switches->end() && it->is_boolean() ? it->get<bool>()
                                                       : fallback;
    };
    session.RejectClaims = flag("reject_claims", false);
    session.RejectStatus = flag("reject_status", false);
    session.RejectUploads = flag("reject_uploads", false);
    session.AcknowledgeUploads = flag("acknowledge_uploads", true);
    auto hold = switches->find("hold_status");
    if (hold != switches->end() && hold->is_object()) {
      auto detail = hold->find("detail");
      auto ms = hold->find("ms");
      if (detail != hold->end() && detail->is_string() && ms != hold->end() &&
          ms->is_number_integer()) {
        session.HoldStatusDetail = detail->get<std::string>();
        // At most a minute, so a test server never hangs a client for long.
        session.HoldStatusMS =
            static_cast<int>(std::clamp<int64_t>(ms->get<int64_t>(), 0, 60000));
      }
    }
    session.StallAfterClaim = flag("stall_after_claim", false);
  }
  doc.erase("reference_server");
  session.Served = dumpJSON(doc);
  return session;
}

std::string uniqueName(std::string name, std::set<std::string>& used) {
  std::string base = name, extension;
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    base = name.substr(0, dot);
    extension = name.substr(dot);
  }
  for (int n = 2; used.count(name) != 0; ++n)
    name = base + "-" + std::to_string(n) + extension;
  used.insert(name);
  return name;
}

class Sessions {
 public:
  explicit Sessions(ServerSettings settings)
      : settings_(std::move(settings)),
        sessions_dir_(settings_.DataDir + "/sessions"),
        received_dir_(settings_.DataDir + "/received") {
    // Failures here show up as 500 answers naming the path.
    (void)makeDirectory(sessions_dir_);
    (void)makeDirectory(received_dir_);
  }

  void install(httplib::Server& server) {
    server.Get("/api/v1/health",
               [](const httplib::Request&, httplib::Response& res) {
                 sendJSON(res, 200, Json{{"ok", true}});
               });
    server.Get(kSessionPath,
               [this](const httplib::Request& req, httplib::Response& res) {
                 getSession(req, res);
               });
    server.Post(std::string(kSessionPath) + "/claim",
                [this](const httplib::Request& req, httplib::Response& res) {
                  claim(req, res);
                });
    server.Post(std::string(kSessionPath) + "/status",
                [this](const httplib::Request& req, httplib::Response& res) {
                  status(req, res);
                });
    server.Post(std::string(kSessionPath) + "/reports",
                [this](const httplib::Request& req, httplib::Response& res) {
                  reports(req, res);
                });
  }

  bool apiTokenAccepted(const httplib::Request& req) const {
    return settings_.APIToken.empty() ||
           sameSecret(req.get_header_value(kAPITokenHeader),
                      sha256Hex(settings_.APIToken));
  }

 private:
  // Finds the session named in the path; answers 404 when there is none.
  bool lookUp(const httplib::Request& req, httplib::Response& res,
              std::string& code, SessionFile& session) {
    code = req.matches.size() > 1 ? normalizeSessionCode(req.matches[1].str())
                                  : "";
    if (!code.empty()) session = readSessionFile(sessionPath(code));
    if (code.empty() || !session.Found) {
      sendMessage(res, 404, "Session not found");
      return false;
    }
    return true;
  }

  // Checks the claim token of a status post or upload; answers 401 when
  // it is missing or not the session's current one.
  bool claimed(const httplib::Request& req, httplib::Response& res,
               const std::string& code) {
    std::string current;
    readFile(receivedDir(code) + "/claim.json", current);
    Json claim = Json::parse(current, nullptr, false);
    std::string expected =
        claim.is_object() ? stringMember(claim, "token_sha256") : "";
    std::string sent = req.get_header_value(kClaimTokenHeader);
    if (expected.empty() || sent.empty() || !sameSecret(sent, expected)) {
      sendMessage(res, 401, "missing or invalid claim token");
      return false;
    }
    return true;
  }

  void getSession(const httplib::Request& req, httplib::Response& res) {
    std::string code;
    SessionFile session;
    if (!lookUp(req, res, code, session)) return;
    res.status = 200;
    res.set_content(session.Served, "application/json");
  }

  void claim(const httplib::Request& req, httplib::Response& res) {
    std::string code;
    SessionFile session;
    if (!lookUp(req, res, code, session)) return;
    if (req.body.size() > kMaxJSONBody || !isJSONObject(req.body))
      return sendMessage(res, 400, "claim body must be a JSON object");
    Json body = Json::parse(req.body, nullptr, false);
    Json record{{"received_at", utcNow()},
                {"remote_addr", req.remote_addr},
                {"accepted", !session.RejectClaims},
                {"client_id", stringMember(body, "client_id")},
                {"client_version", stringMember(body, "client_version")},
                {"computer_name", stringMember(body, "computer_name")}};
    std::lock_guard<std::mutex> lock(mutex_);
    if (Error error = prepareReceived(code)) return fail(res, error);
    if (Error error =
            appendLine(receivedDir(code) + "/claims.jsonl", dumpJSON(record)))
      return fail(res, error);
    if (session.RejectClaims)
      return sendMessage(res, 403, "claims are turned off for this session");
    std::string token = newClaimToken();
    if (token.empty()) return fail(res, Error{"random source failed"});
    // Only a digest is kept: the data directory never holds a live token.
    // A new claim replaces the earlier one, whose token stops working.
    record.erase("accepted");
    record["token_sha256"] = sha256Hex(token);
    if (Error error =
            writeWhole(receivedDir(code) + "/claim.json", dumpJSON(record)))
      return fail(res, error);
    sendJSON(res, 200, Json{{"claim_token", token}});
  }

  // Waits `span`, or until the server stops, whichever is first.
  void holdFor(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until &&
           !(settings_.Stopping && settings_.Stopping->load()))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // A server that took the request and then hangs: the answer comes only
  // when the server stops or after kMaxStall, whichever is first.
  void stall(httplib::Response& res) {
    holdFor(kMaxStall);
    sendMessage(res, 503, "stalled on purpose");
  }

  void status(const httplib::Request& req, httplib::Response& res) {
    std::string code;
    SessionFile session;
    if (!lookUp(req, res, code, session)) return;
    if (session.StallAfterClaim) return stall(res);
    if (recordStatus(req, res, code, session) && session.HoldStatusMS > 0) {
      Json body = Json::parse(req.body, nullptr, false);
      auto detail = body.find("progress_detail");
      if (detail != body.end() && *detail == session.HoldStatusDetail)
        holdFor(std::chrono::milliseconds(session.HoldStatusMS));
    }
  }

  // Records one status post; true when it was accepted.
  bool recordStatus(const httplib::Request& req, httplib::Response& res,
                    const std::string& code, const SessionFile& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!claimed(req, res, code)) return false;
    if (session.RejectStatus) {
      sendMessage(res, 403, "status updates are turned off for this session");
      return false;
    }
    if (req.body.size() > kMaxJSONBody || !isJSONObject(req.body)) {
      sendMessage(res, 400, "status body must be a JSON object");
      return false;
    }
    // Line breaks cannot occur inside JSON strings, so turning them into
    // blanks keeps the body's meaning and its member order on one line.
    std::string line = trimmed(req.body);
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    if (Error error = appendLine(receivedDir(code) + "/status.jsonl", line)) {
      fail(res, error);
      return false;
    }
    sendJSON(res, 200, Json{{"ok", true}});
    return true;
  }

  void reports(const httplib::Request& req, httplib::Response& res) {
    std::string code;
    SessionFile session;
    if (!lookUp(req, res, code, session)) return;
    if (session.StallAfterClaim) return stall(res);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!claimed(req, res, code)) return;
    if (!req.is_multipart_form_data())
      return sendMessage(res, 400, "reports must be sent as a multipart form");
    Json record{{"received_at", utcNow()},
                {"accepted", !session.RejectUploads},
                {"computer_name", formText(req, "computer_name")},
                {"client_version", formText(req, "client_version")},
                {"report_kind", formText(req, "report_kind")},
                {"files", Json::array()}};
    Error error;
    if (!session.RejectUploads) error = saveFiles(req, code, record["files"]);
    if (!error)
      error =
          appendLine(receivedDir(code) + "/uploads.jsonl", dumpJSON(record));
    if (error) return fail(res, error);
    if (session.RejectUploads)
      return sendMessage(res, 403, "uploads are turned off for this session");
    sendJSON(res, 200, Json{{"acknowledged", session.AcknowledgeUploads}});
  }

  // Saves every file part under a name of our own making; the names the
  // client sent are only recorded.
  Error saveFiles(const httplib::Request& req, const std::string& code,
                  Json& files) {
    std::string dir = receivedDir(code) + "/reports";
    if (Error error = makeDirectory(dir)) return error;
    std::set<std::string> used;
    size_t index = 0;
    for (const auto& [field, part] : req.files) {
      if (part.filename.empty()) continue;  // a text field
      std::string name = uniqueName(safeFileName(part.filename, ++index), used);
      if (Error error = writeWhole(dir + "/" + name, part.content))
        return error;
      files.push_back(Json{{"field", clipped(field)},
                           {"file_name", clipped(part.filename)},
                           {"saved_as", name},
                           {"bytes", part.content.size()}});
    }
    return {};
  }

  static std::string formText(const httplib::Request& req, const char* name) {
    auto it = req.files.find(name);
    return it != req.files.end() && it->second.filename.empty()
               ? clipped(it->second.content)
               : "";
  }

  Error prepareReceived(const std::string& code) {
    if (Error error = makeDirectory(received_dir_)) return error;
    return makeDirectory(receivedDir(code));
  }

  static void fail(httplib::Response& res, const Error& error) {
    sendMessage(res, 500, error.message);
  }

  std::string sessionPath(const std::string& code) const {
    return sessions_dir_ + "/" + code + ".json";
  }
  std::string receivedDir(const std::string& code) const {
    return received_dir_ + "/" + code;
  }

  ServerSettings settings_;
  std::string sessions_dir_;
  std::string received_dir_;
  std::mutex mutex_;  // one writer at a time in the received tree
};

}  // namespace

std::string normalizeSessionCode(std::string_view code) {
  if (code.size() != 5) return "";
  std::string upper = toUpper(code);
  for (char c : upper)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "";
  return upper;
}

std::string safeFileName(std::string_view sent, size_t index) {
  size_t slash = sent.find_last_of("/\\");
  if (slash != std::string_view::npos) sent.remove_prefix(slash + 1);
  std::string name;
  for (char c : sent) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                 (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    name += plain ? c : '_';
  }
  // No hidden files, and never "." or "..".
  name.erase(0, name.find_first_not_of('.'));
  if (name.size() > 100) name.resize(100);
  return name.empty() ? "file-" + std::to_string(index) : name;
}

std::string newClaimToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  unsigned char encoded[4 * ((sizeof bytes + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, bytes, sizeof bytes);
  std::string token(reinterpret_cast<char*>(encoded),
                    static_cast<size_t>(length));
  while (!token.empty() && token.back() == '=') token.pop_back();
  for (char& c : token) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return token;
}

std::unique_ptr<httplib::SSLServer> newHTTPSServer(X509* cert, EVP_PKEY* key) {
  auto server = std::make_unique<httplib::SSLServer>([cert, key](SSL_CTX& ctx) {
    return SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
           SSL_CTX_use_certificate(&ctx, cert) == 1 &&
           SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
           SSL_CTX_check_private_key(&ctx) == 1;
  });
  // Kept-alive connections as common web servers keep them, so a client's
  // status posts can share one connection (cpp-httplib's own default closes
  // every fifth request's connection).
  server->set_keep_alive_max_count(1000);
  server->set_keep_alive_timeout(30);
  // A response goes out as several writes (headers, then body); with
  // Nagle's algorithm the body would wait for the client's delayed ACK,
  // some 40 ms on every request, as common web servers do not let it.
  server->set_tcp_nodelay(true);
  return server;
}

void installRoutes(httplib::Server& server, const ServerSettings& settings,
                   LogSink log) {
  auto sessions = std::make_shared<Sessions>(settings);
  sessions->install(server);
  server.set_pre_routing_handler(
      [sessions](const httplib::Request& req, httplib::Response& res) {
        bool needs_token = startsWith(req.path, "/api/v1/sessions/");
        if (needs_token && !sessions->apiTokenAccepted(req)) {
          sendMessage(res, 401, "missing or invalid API token");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    sendMessage(res, res.status,
                res.status == 404 ? "not found" : "request not handled");
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        sendMessage(res, 500, "internal server error");
      });
  server.set_logger([log = std::move(log)](const httplib::Request& req,
                                           const httplib::Response& res) {
    if (!log) return;
    log(localNow() + " " + req.remote_addr + " " + printable(req.method) + " " +
        printable(req.path) + " " + std::to_string(res.status));
  });
}

}  // namespace quav::refserver

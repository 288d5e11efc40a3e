// A small diagnostics server speaking the client's session protocol:
// health, session documents read from a directory of JSON files (one per
// code), claims with a random token, and status posts and report uploads
// recorded to disk. It is the client's peer in tests and in the demo.
//
// Data directory layout:
//   sessions/CODE.json            session documents, written by the operator
//   received/CODE/claims.jsonl    every claim attempt, accepted or not
//   received/CODE/claim.json      the current claim (token kept as SHA-256)
//   received/CODE/status.jsonl    each accepted status body, one per line
//   received/CODE/uploads.jsonl   every upload attempt and the files saved
//   received/CODE/reports/        the uploaded files, under safe names
//
// A session document may hold a member "reference_server" (never served
// to clients) that makes this server misbehave on purpose for tests:
//   {"reject_claims": true, "reject_status": true, "reject_uploads": true,
//    "acknowledge_uploads": false, "stall_after_claim": true,
//    "hold_status": {"detail": "GPU driver status", "ms": 3000}}
// ("hold_status": the answer to the status post with that progress detail
// comes only after that many milliseconds, once the post is recorded; a
// stalled status post or upload is read and never answered, until the
// server stops or kMaxStall has passed.)
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace httplib {
class Server;
class SSLServer;
}  // namespace httplib

namespace quav::refserver {

struct ServerSettings {
  std::string DataDir;
  // When non-empty, every session request must carry this X-QUAV-Token.
  std::string APIToken{};
  // Set when the server is stopping: stalled requests then end. May be null.
  const std::atomic<bool>* Stopping = nullptr;
};

// The longest a stalled request is held before it is answered with 503.
inline constexpr std::chrono::seconds kMaxStall{300};

// Receives one finished line of the request log (no tokens, no bodies).
using LogSink = std::function<void(const std::string& line)>;

// Returns the code in upper case when it is exactly five ASCII letters or
// digits, else "" (and the code never becomes part of a path).
std::string normalizeSessionCode(std::string_view code);

// Returns a name that is safe as one file name in the reports directory,
// made from the name a client sent: its last path element, with every
// byte outside A-Z a-z 0-9 . _ - replaced by "_", leading dots removed and
// at most 100 bytes; "file-<index>" when nothing is left.
std::string safeFileName(std::string_view sent, size_t index);

// Returns 32 bytes from the system's cryptographic random source in the
// URL-safe Base64 alphabet without padding; "" when the source fails.
std::string newClaimToken();

// Returns an HTTPS server presenting `cert` with `key` (TLS 1.2 or newer);
// check its is_valid() before use.
std::unique_ptr<httplib::SSLServer> newHTTPSServer(X509* cert, EVP_PKEY* key);

// Registers the endpoints, the optional API-token check, JSON error bodies
// and the request log on `server`. Session and received files live under
// `settings.DataDir`, whose "sessions" and "received" directories are
// created when missing.
void installRoutes(httplib::Server& server, const ServerSettings& settings,
                   LogSink log);

}  // namespace quav::refserver

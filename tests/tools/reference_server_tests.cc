// Tests of the reference server: certificates, endpoints, what is recorded
// on disk, and the test switches of a session document. Built as its own
// executable by tools/reference-server/CMakeLists.txt.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/reference-server/certificates.h"
#include "tools/reference-server/reference_server.h"

namespace quav::refserver {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Holds one test's files and deletes them at the end of its scope. The server fixture keeps its
// whole data tree below one of these.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (fs::temp_directory_path() / "refserver-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> readLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // getline drops the line end, so each element is one record of a .jsonl file.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // server or the next call reads it.
  std::ofstream(path, std::ios::binary) << text;
}

mode_t modeOf(const fs::path& path) {
  // Zeroed first, so a failed stat yields mode 0, which matches none of the expected modes. The
  // mask drops the file type bits.
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Three calls on one directory: the first creates everything, the second must reuse it, and the
// third must repair only the server half.
TEST(ServerIdentity, IsMadeOnceAndRenewedWhenBroken) {
  TempDir dir;
  fs::path tls = dir.path() / "tls";
  Result<ServerIdentity> first = ensureServerIdentity(tls.string());
  ASSERT_FALSE(first.error) << first.error.message;
  EXPECT_TRUE(first.value.CreatedCA);
  EXPECT_EQ(modeOf(tls / kCAKeyFile), 0600u);
  EXPECT_EQ(modeOf(tls / kServerKeyFile), 0600u);
  EXPECT_EQ(modeOf(tls), 0700u);
  X509* cert = first.value.Cert.get();
  // The OpenSSL check functions return 1 for a match, 0 for none and a negative number for an
  // error, hence the exact comparison.
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "::1", 0), 1);

  std::string ca_pem = readWhole(tls / kCACertFile);
  std::string server_pem = readWhole(tls / kServerCertFile);
  Result<ServerIdentity> again = ensureServerIdentity(tls.string());
  ASSERT_FALSE(again.error);
  EXPECT_FALSE(again.value.CreatedCA || again.value.CreatedServer);
  // A new certificate would have another key and a random serial, so equal text proves the file
  // was left alone.
  EXPECT_EQ(readWhole(tls / kServerCertFile), server_pem);

  // A damaged server key gets a new server certificate from the same CA.
  writeText(tls / kServerKeyFile, "not a key");
  // Loosens the mode so that the last check shows the key file is created anew. Rewriting it in
  // place would keep 0644.
  chmod((tls / kServerKeyFile).c_str(), 0644);
  Result<ServerIdentity> renewed = ensureServerIdentity(tls.string());
  ASSERT_FALSE(renewed.error);
  EXPECT_FALSE(renewed.value.CreatedCA);
  EXPECT_TRUE(renewed.value.CreatedServer);
  EXPECT_EQ(readWhole(tls / kCACertFile), ca_pem);
  EXPECT_EQ(modeOf(tls / kServerKeyFile), 0600u);
}

TEST(ServerIdentity, NamesExtraHostsAndRenewsForANewOne) {
  TempDir dir;
  fs::path tls = dir.path() / "tls";
  ASSERT_FALSE(ensureServerIdentity(tls.string()).error);
  // The certificate from the first call lacks this name, so the server certificate is reissued
  // while the CA stays.
  Result<ServerIdentity> named =
      ensureServerIdentity(tls.string(), {"diagnostics.quav.example"});
  ASSERT_FALSE(named.error) << named.error.message;
  EXPECT_FALSE(named.value.CreatedCA);
  EXPECT_TRUE(named.value.CreatedServer);
  X509* cert = named.value.Cert.get();
  EXPECT_EQ(X509_check_host(cert, "diagnostics.quav.example", 0, 0, nullptr),
            1);
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  // The same list again must find the name in the stored certificate and change nothing.
  Result<ServerIdentity> again =
      ensureServerIdentity(tls.string(), {"diagnostics.quav.example"});
  ASSERT_FALSE(again.error);
  EXPECT_FALSE(again.value.CreatedServer);

  for (const char* bad : {"", "a,IP:10.0.0.1", "-x", ".x", "a b", "x/y"})
    EXPECT_TRUE(ensureServerIdentity(tls.string(), {bad}).error) << bad;
}

TEST(NormalizeSessionCode, AcceptsOnlyFiveLettersOrDigits) {
  EXPECT_EQ(normalizeSessionCode("ab12c"), "AB12C");
  EXPECT_EQ(normalizeSessionCode("ZZ999"), "ZZ999");
  // The last entry is five bytes long, a two-byte UTF-8 letter and "B12", so a length check alone
  // would pass it. The literal is split because the hex escape would otherwise swallow the
  // following "B12".
  for (const char* code :
       {"", "AB12", "AB12CD", "../AB", "AB 12", "AB.1C", "A/B1C",
        "\xC3\x89"
        "B12"})
    EXPECT_EQ(normalizeSessionCode(code), "") << code;
}

// The second argument numbers the fallback name: with 7, a name that has nothing usable after its
// last separator becomes "file-7". In "a b;$(rm).html" each refused character turns into one
// underscore, so ";$(" gives three.
TEST(SafeFileName, NeverLeavesTheReportsDirectory) {
  struct Case {
    const char* sent;
    const char* want;
  } cases[] = {
      {"run-log.txt", "run-log.txt"},
      {"../../etc/passwd", "passwd"},
      {"/abs/raw-data.json", "raw-data.json"},
      {"..\\..\\win.ini", "win.ini"},
      {"..", "file-7"},
      {"", "file-7"},
      {".hidden", "hidden"},
      {"a b;$(rm).html", "a_b___rm_.html"},
      {"dir/", "file-7"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(safeFileName(c.sent, 7), c.want) << c.sent;
  // Long names are cut to 100 characters.
  EXPECT_EQ(safeFileName(std::string(300, 'x'), 1).size(), 100u);
}

TEST(NewClaimToken, IsUrlSafeAndFresh) {
  std::string token = newClaimToken();
  // 43 is the length of 32 bytes in unpadded base64url: 256 bits at 6 bits a character, rounded
  // up.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"
                                    "opqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(newClaimToken(), token);
}

// A running server on a loopback port with a verifying HTTPS client.
class ReferenceServerTest : public ::testing::Test {
 protected:
  void start(const std::string& api_token = "") {
    // ensureServerIdentity creates only the last directory of its path, so data() must exist by
    // now. The tests see to that by calling addSession() before start().
    Result<ServerIdentity> identity =
        ensureServerIdentity((data() / "tls").string());
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_FALSE(identity.error) << identity.error.message;
    identity_ = std::move(identity.value);
    server_ = newHTTPSServer(identity_.Cert.get(), identity_.Key.get());
    ASSERT_TRUE(server_->is_valid());
    installRoutes(
        *server_,
        ServerSettings{.DataDir = data().string(), .APIToken = api_token},
        [this](const std::string& line) {
          // The server calls this from its own threads, while allLog() reads the lines from the
          // test's thread.
          std::lock_guard<std::mutex> lock(log_mutex_);
          log_.push_back(line);
        });
    // Binding before the thread starts means port_ is set by the time client() needs it. Letting
    // the system choose the port avoids clashes between test runs.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }

  void TearDown() override {
    // stop() makes listen_after_bind() return, so the join can finish. Joining here also ends the
    // use of log_ and log_mutex_, which are destroyed before server_. Both checks cover a start()
    // that gave up early.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::unique_ptr<httplib::SSLClient> client() {
    // The address must be one the server certificate names, because the client verifies it against
    // the test's own CA.
    auto cli = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
    cli->set_ca_cert_path(identity_.CACertPath.c_str());
    cli->enable_server_certificate_verification(true);
    return cli;
  }

  // The file name must carry the code in upper case, the form that normalizeSessionCode returns.
  void addSession(const std::string& code, const std::string& document) {
    writeText(data() / "sessions" / (code + ".json"), document);
  }

  // Returns "" when the connection fails, the status is not 200 or the reply has no token, so a
  // refused claim can be tested by comparing with "".
  std::string claim(const std::string& code) {
    auto res = client()->Post(
        "/api/v1/sessions/" + code + "/claim",
        R"({"client_id":"linux-abc","client_version":"Linux 0.1.0",)"
        R"("computer_name":"bench-01"})",
        "application/json");
    if (!res || res->status != 200) return "";
    return json::parse(res->body).value("claim_token", "");
  }

  httplib::Result postStatus(const std::string& code, const std::string& token,
                             const std::string& body) {
    httplib::Headers headers;
    // An empty token leaves the header out, which lets a test tell a missing token from a wrong
    // one.
    if (!token.empty()) headers.emplace("X-QUAV-Claim-Token", token);
    return client()->Post("/api/v1/sessions/" + code + "/status", headers, body,
                          "application/json");
  }

  httplib::Result upload(const std::string& code, const std::string& token,
                         const httplib::MultipartFormDataItems& items) {
    return client()->Post("/api/v1/sessions/" + code + "/reports",
                          {{"X-QUAV-Claim-Token", token}}, items);
  }

  fs::path data() const { return dir_.path() / "data"; }
  fs::path received(const std::string& code) const {
    return data() / "received" / code;
  }
  std::string allLog() {
    // Builds a copy under the lock, so callers can search it while the server goes on logging.
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::string text;
    for (const std::string& line : log_) text += line + "\n";
    return text;
  }

  TempDir dir_;
  ServerIdentity identity_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(ReferenceServerTest, ServesHealthAndSessionDocuments) {
  // The document carries a reference_server block, which the reply below must not contain. The
  // request uses the lower-case code to show that it is normalized.
  addSession("AB12C", R"({"code":"AB12C","scan_type":"gpu",)"
                      R"("reference_server":{"reject_uploads":true}})");
  addSession("BAD00", "{not json");
  start();
  auto cli = client();
  auto health = cli->Get("/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(json::parse(health->body), json({{"ok", true}}));

  auto session = cli->Get("/api/v1/sessions/ab12c");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, 200);
  EXPECT_EQ(json::parse(session->body),
            json({{"code", "AB12C"}, {"scan_type", "gpu"}}));
  // A broken document is served as written, for clients' error paths.
  EXPECT_EQ(cli->Get("/api/v1/sessions/BAD00")->body, "{not json");

  // An unknown code, a short one and two percent-encoded ones all get the same 404. "%2E" five
  // times decodes to five dots: the right length, but not letters or digits.
  for (const char* path : {"/api/v1/sessions/ZZZZZ", "/api/v1/sessions/AB12",
                           "/api/v1/sessions/..%2F..%2Ftls%2Fca",
                           "/api/v1/sessions/%2E%2E%2E%2E%2E"}) {
    auto missing = cli->Get(path);
    ASSERT_TRUE(missing) << path;
    EXPECT_EQ(missing->status, 404) << path;
  }
  EXPECT_EQ(json::parse(cli->Get("/api/v1/sessions/ZZZZZ")->body),
            json({{"message", "Session not found"}}));
  // The log shows the path as the client sent it, not the normalized code.
  EXPECT_NE(allLog().find("GET /api/v1/sessions/ab12c 200"), std::string::npos);
}

// Follows one session through claim, status and upload, then claims it again to see that the first
// token stops working.
TEST_F(ReferenceServerTest, RecordsClaimStatusAndSafelyNamedReports) {
  addSession("AB12C", R"({"scan_type":"quick"})");
  start();
  std::string token = claim("AB12C");
  ASSERT_EQ(token.size(), 43u);
  json claim_record = json::parse(readWhole(received("AB12C") / "claim.json"));
  EXPECT_EQ(claim_record["computer_name"], "bench-01");
  EXPECT_EQ(claim_record["client_id"], "linux-abc");
  // The token must not be stored in the claim record.
  EXPECT_EQ(readWhole(received("AB12C") / "claim.json").find(token),
            std::string::npos);

  // A missing and an altered token both give 401. With the right token, a body that is JSON but
  // not an object gives 400.
  EXPECT_EQ(postStatus("AB12C", "", "{}")->status, 401);
  EXPECT_EQ(postStatus("AB12C", token + "x", "{}")->status, 401);
  EXPECT_EQ(postStatus("AB12C", token, "[1]")->status, 400);
  // Sent over several lines on purpose: the record must still take one line in status.jsonl. A
  // count of one also shows that the three refused posts left nothing there.
  auto posted = postStatus("AB12C", token,
                           "{\n  \"status\": \"running\",\n"
                           "  \"progress_percent\": 2\n}\n");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  std::vector<std::string> lines =
      readLines(received("AB12C") / "status.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0]),
            json::parse(R"({"status":"running","progress_percent":2})"));

  // The first two parts have no file name and are plain fields. The other four are files: a
  // repeated name gets "-2", a path keeps its last component, and ".." becomes "file-4" because it
  // is the fourth file, not the sixth part.
  auto uploaded = upload(
      "AB12C", token,
      {{"computer_name", "bench-01", "", ""},
       {"report_kind", "linux_diagnostic_report", "", ""},
       {"files", "log one", "run-log.txt", "application/octet-stream"},
       {"files", "log two", "run-log.txt", "application/octet-stream"},
       {"files", "escape", "../../escape.txt", "application/octet-stream"},
       {"files", "dots", "..", "application/octet-stream"}});
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->status, 200);
  EXPECT_EQ(json::parse(uploaded->body), json({{"acknowledged", true}}));
  fs::path reports = received("AB12C") / "reports";
  EXPECT_EQ(readWhole(reports / "run-log.txt"), "log one");
  EXPECT_EQ(readWhole(reports / "run-log-2.txt"), "log two");
  EXPECT_EQ(readWhole(reports / "escape.txt"), "escape");
  EXPECT_EQ(readWhole(reports / "file-4"), "dots");
  EXPECT_FALSE(fs::exists(data() / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.txt"));
  json upload_record =
      json::parse(readLines(received("AB12C") / "uploads.jsonl").at(0));
  EXPECT_EQ(upload_record["computer_name"], "bench-01");
  EXPECT_EQ(upload_record["report_kind"], "linux_diagnostic_report");
  EXPECT_EQ(upload_record["files"].size(), 4u);

  // A new claim replaces the old one and its token.
  std::string second = claim("AB12C");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(postStatus("AB12C", token, "{}")->status, 401);
  EXPECT_EQ(postStatus("AB12C", second, "{}")->status, 200);
  // claims.jsonl gains a line with each claim, so both are there.
  EXPECT_EQ(readLines(received("AB12C") / "claims.jsonl").size(), 2u);
  std::string log = allLog();
  // Neither token may show up in the request log.
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find(second), std::string::npos);
}

// Each session document turns on one switch. The codes are five letters long because no other
// length is accepted.
TEST_F(ReferenceServerTest, SessionSwitchesRejectOnPurpose) {
  addSession("NOCLM", R"({"reference_server":{"reject_claims":true}})");
  addSession("NOSTS", R"({"reference_server":{"reject_status":true}})");
  addSession("NOUPL", R"({"reference_server":{"reject_uploads":true}})");
  addSession("NOACK", R"({"reference_server":{"acknowledge_uploads":false}})");
  start();
  EXPECT_EQ(claim("NOCLM"), "");
  EXPECT_EQ(claim("NOCLM"), "");
  // Refused claims are still recorded, one line per attempt with accepted set to false, but no
  // claim.json is written.
  std::vector<std::string> attempts =
      readLines(received("NOCLM") / "claims.jsonl");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(json::parse(attempts[1])["accepted"], false);
  EXPECT_FALSE(fs::exists(received("NOCLM") / "claim.json"));

  // The claim itself succeeds, so the 403 comes from the switch; a bad token would give 401.
  EXPECT_EQ(postStatus("NOSTS", claim("NOSTS"), "{}")->status, 403);
  EXPECT_FALSE(fs::exists(received("NOSTS") / "status.jsonl"));

  httplib::MultipartFormDataItems items = {
      {"files", "x", "run-log.txt", "application/octet-stream"}};
  auto rejected = upload("NOUPL", claim("NOUPL"), items);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->status, 403);
  // A rejected upload stores no files, yet leaves a record in uploads.jsonl with accepted set to
  // false.
  EXPECT_FALSE(fs::exists(received("NOUPL") / "reports"));
  EXPECT_EQ(
      json::parse(
          readLines(received("NOUPL") / "uploads.jsonl").at(0))["accepted"],
      false);

  auto unacknowledged = upload("NOACK", claim("NOACK"), items);
  ASSERT_TRUE(unacknowledged);
  // The upload succeeds at the HTTP level, and only the body says that it was not acknowledged, so
  // a client has to read both.
  EXPECT_EQ(unacknowledged->status, 200);
  EXPECT_EQ(json::parse(unacknowledged->body), json({{"acknowledged", false}}));
}

TEST_F(ReferenceServerTest, APITokenGuardsSessionsButNotHealth) {
  addSession("AB12C", "{}");
  // The other tests use the default empty token and reach sessions without the X-QUAV-Token
  // header.
  start("s3cret-token");
  auto cli = client();
  EXPECT_EQ(cli->Get("/api/v1/health")->status, 200);
  EXPECT_EQ(cli->Get("/api/v1/sessions/AB12C")->status, 401);
  EXPECT_EQ(
      cli->Get("/api/v1/sessions/AB12C", {{"X-QUAV-Token", "wrong"}})->status,
      401);
  auto allowed =
      cli->Get("/api/v1/sessions/AB12C", {{"X-QUAV-Token", "s3cret-token"}});
  EXPECT_EQ(allowed->status, 200);
  // Searching for just the first part of the token also catches a shortened copy in the log.
  EXPECT_EQ(allLog().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace quav::refserver

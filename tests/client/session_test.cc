// The session operations of APIClient against a loopback HTTPS server.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>

#include "client/api_client.h"
#include "model/run_logger.h"
#include "probe/storage_io.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::jsonResponse;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;

// The pause of 10 ms keeps the failing claims quick, as each of them may be tried twice. The test
// of the default pause sets its own options.
constexpr APIClientOptions kShort{
    .RequestLimit = 5s, .UploadLimit = 5s, .ClaimRetryDelay = 10ms};

// Answers each request with the next of `answers` (the last one repeats).
testing::TestHandler inTurn(std::vector<TestResponse> answers) {
  // The counter sits behind a shared pointer because the lambda's captures are const when it is
  // called, and so that copies of the handler go on counting together.
  auto next = std::make_shared<size_t>(0);
  return [answers = std::move(answers), next](const TestRequest&) {
    // With two answers the third request has index 2 and is held at 1. The list must not be empty,
    // or size() - 1 would wrap around and the index would be out of range.
    size_t i = std::min(*next, answers.size() - 1);
    ++*next;
    return answers[i];
  };
}

// The scan type at the top level wins over the one inside "config", so "drive" beats "gpu". It is
// trimmed and put in lower case, while the display name falls back to the trimmed type in its
// original case, as in "Burn-In", and to a fixed title if there is no type. Inside "config" a
// value of the wrong type is passed over: a display_name of 7 or an upload_reports of "false" as a
// string leaves the default in place.
TEST(FetchConfig, MapsTheSessionDocument) {
  // For the numeric settings a positive override wins and otherwise the limit is used: 0 with 30
  // gives 30, 45 with 30 gives 45, and -1 with -5 gives -5. The value 2.9 is cut to 2. A size of
  // 1e10 fits int64_t but not int and becomes INT_MAX, whereas 1e300 fits neither and leaves the
  // setting at its default. Members a row does not mention are expected to keep the defaults of
  // SessionConfig.
  struct Case {
    std::string body;
    SessionConfig want;  // endpoints: relative to the server, "" = default
  } cases[] = {
      {"", {.ScanType = "quick", .DisplayName = "Linux Diagnostic Scan"}},
      {R"({"scan_type":null,"config":null,"code":"ZZZZZ","x":{"y":1}})",
       {.ScanType = "quick", .DisplayName = "Linux Diagnostic Scan"}},
      {R"({"scan_type":"  Hardware ","customer_name":" Ann ",)"
       R"("technician_name":"Bo"})",
       {.ScanType = "hardware",
        .DisplayName = "Hardware",
        .CustomerName = " Ann ",
        .TechnicianName = "Bo"}},
      {R"({"Scan_Type":"Burn-In"})",
       {.ScanType = "burn-in", .DisplayName = "Burn-In"}},
      {R"({"config":{"scan_type":" GPU","display_name":"Graphics",)"
       R"("upload_reports":"false"}})",
       {.ScanType = "gpu", .DisplayName = "Graphics"}},
      {R"({"scan_type":"drive","config":{"scan_type":"gpu",)"
       R"("display_name":7,"upload_reports":false}})",
       {.ScanType = "drive", .DisplayName = "drive", .UploadReports = false}},
      {R"({"config":{"overrides":{"cpu_stress_minutes":0,)"
       R"("memory_pressure_percent":45,"disk_test_mb":-1,)"
       R"("gpu_stress_minutes":2.9},"limits":{"cpu_stress_minutes":30,)"
       R"("memory_pressure_percent":30,"disk_test_mb":-5}}})",
       {.ScanType = "quick",
        .DisplayName = "Linux Diagnostic Scan",
        .CPUStressMinutes = 30,
        .MemoryPressurePercent = 45,
        .DiskTestMB = -5,
        .GPUStressMinutes = 2}},
      {R"({"config":{"overrides":"x","limits":{"cpu_stress_minutes":"30",)"
       R"("disk_test_mb":1e10,"gpu_stress_minutes":1e300}}})",
       {.ScanType = "quick",
        .DisplayName = "Linux Diagnostic Scan",
        .DiskTestMB = INT_MAX}},
      {R"({"claim_endpoint":"https://other.example/c",)"
       R"("upload_endpoint":"/custom/up"})",
       {.ScanType = "quick",
        .DisplayName = "Linux Diagnostic Scan",
        .ClaimEndpoint = "https://other.example/c",
        .UploadEndpoint = "/custom/up"}},
      {R"({"claim_endpoint":"  ","upload_endpoint":""})",
       {.ScanType = "quick", .DisplayName = "Linux Diagnostic Scan"}},
  };
  for (const Case& c : cases) {
    HttpsTestServer server(
        [&c](const TestRequest&) { return jsonResponse(c.body); });
    RunLogger logger;
    APIClient api(&logger, server.url(), kShort);
    // The code is trimmed and put in upper case before it becomes part of the path, as the target
    // below shows.
    Result<SessionConfig> got = api.FetchConfig(" ab12c ");
    ASSERT_FALSE(got.error) << c.body << ": " << got.error.message;
    EXPECT_EQ(server.requests().at(0).Target, "/api/v1/sessions/AB12C");
    const SessionConfig& want = c.want;
    const SessionConfig& cfg = got.value;
    // Turns the expected column into a full URL: an https URL stays as it is, "/custom/up" gets
    // the server's address in front, and "" selects the fallback path. Blank endpoints in a
    // document count as missing, so their rows leave the column empty.
    auto endpoint = [&](const std::string& given, const char* fallback) {
      if (given.starts_with("https://")) return given;
      return server.url() + (given.empty() ? fallback : given);
    };
    // The code comes from the argument. The row whose document says "ZZZZZ" must not change it.
    EXPECT_EQ(cfg.Code, "AB12C");
    EXPECT_EQ(cfg.ScanType, want.ScanType) << c.body;
    EXPECT_EQ(cfg.DisplayName, want.DisplayName) << c.body;
    EXPECT_EQ(cfg.CustomerName, want.CustomerName) << c.body;
    EXPECT_EQ(cfg.TechnicianName, want.TechnicianName) << c.body;
    EXPECT_EQ(cfg.UploadReports, want.UploadReports) << c.body;
    EXPECT_EQ(cfg.ClaimEndpoint,
              endpoint(want.ClaimEndpoint, "/api/v1/sessions/AB12C/claim"));
    EXPECT_EQ(cfg.UploadEndpoint,
              endpoint(want.UploadEndpoint, "/api/v1/sessions/AB12C/reports"));
    // No row supplies a status endpoint, so it is expected to be built from the code each time.
    EXPECT_EQ(cfg.StatusEndpoint,
              server.url() + "/api/v1/sessions/AB12C/status");
    EXPECT_EQ(cfg.CPUStressMinutes, want.CPUStressMinutes) << c.body;
    EXPECT_EQ(cfg.MemoryPressurePercent, want.MemoryPressurePercent);
    EXPECT_EQ(cfg.DiskTestMB, want.DiskTestMB) << c.body;
    EXPECT_EQ(cfg.GPUStressMinutes, want.GPUStressMinutes) << c.body;
  }
}

TEST(FetchConfig, KeepsTheConfigObjectWhole) {
  // The object contains members that SessionConfig has no field for, a nested null and a fraction,
  // all of which have to survive.
  const std::string config =
      R"({"scan_type":"gpu","custom":{"list":[1,"two",null]},"n":1.5})";
  HttpsTestServer server([&](const TestRequest&) {
    return jsonResponse(R"({"config":)" + config + "}");
  });
  RunLogger logger;
  APIClient api(&logger, server.url(), kShort);
  Result<SessionConfig> got = api.FetchConfig("AB12C");
  ASSERT_FALSE(got.error) << got.error.message;
  EXPECT_EQ(got.value.RawConfig, parseJsonValue(config).value);
}

TEST(FetchConfig, FailsWithAnEmptyConfiguration) {
  // The first two rows are refused because of the code itself, whatever the server would answer.
  // In the others a wrong type at the top level fails the whole document, even for "code", whose
  // value is not used when it is a string.
  struct Case {
    std::string code;
    TestResponse answer;
    std::string want;  // the whole message, or its start when it ends in ": "
  } cases[] = {
      {"AB1", {}, "session code must be exactly 5 characters"},
      {"AB-12", {}, "session code must contain only letters and numbers"},
      {"AB12C", jsonResponse(R"({"scan_type":5})"),
       R"(server returned invalid JSON: member "scan_type" is a number, )"
       R"(not a string)"},
      {"AB12C", jsonResponse(R"({"config":["x"]})"),
       "server returned invalid JSON: "},
      {"AB12C", jsonResponse(R"({"code":12345})"),
       "server returned invalid JSON: "},
      {"AB12C", jsonResponse("[]"), "server returned invalid JSON: "},
      {"AB12C", jsonResponse("<html>"), "server returned invalid JSON: "},
      {"AB12C", jsonResponse(R"({"message":"Session not found"})", 404),
       "server request failed (HTTP 404): Session not found"},
  };
  for (const Case& c : cases) {
    HttpsTestServer server([&c](const TestRequest&) { return c.answer; });
    RunLogger logger;
    APIClient api(&logger, server.url(), kShort);
    Result<SessionConfig> got = api.FetchConfig(c.code);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.error.message.starts_with(c.want)) << got.error.message;
    } else {
      EXPECT_EQ(got.error.message, c.want);
    }
    // A failure must not hand back a half-filled configuration: even the code that was passed in
    // and the default scan type "quick" are absent.
    EXPECT_EQ(got.value.Code, "");
    EXPECT_EQ(got.value.ScanType, "");
  }
}

// Shared set-up for the tests that act on a session already known. The logger is a member, so it
// outlives the clients that the test bodies create with a pointer to it.
class ClaimTest : public ::testing::Test {
 protected:
  // Holds full URLs, the form in which FetchConfig returns endpoints. There is no upload endpoint,
  // so tests that upload set their own.
  SessionConfig config(const HttpsTestServer& server) {
    return {.Code = "AB12C",
            .ClaimEndpoint = server.url() + "/api/v1/sessions/AB12C/claim",
            .StatusEndpoint = server.url() + "/api/v1/sessions/AB12C/status"};
  }
  RunLogger logger_;
};

// The first answer is a 503 and the second brings the token, so the claim succeeds on its second
// attempt.
TEST_F(ClaimTest, RetriesOnceAfterTheDefaultPause) {
  HttpsTestServer server(inTurn({jsonResponse(R"({"error":"busy"})", 503),
                                 jsonResponse(R"({"claim_token":" t1 "})")}));
  // The retry delay is left out on purpose, so that the default of 750 ms applies.
  APIClient api(&logger_, server.url(), {.RequestLimit = 5s});
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(api.Claim("PC-1", "client-9", config(server)));
  // Only a lower bound is checked, as a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 750ms);
  // Sent after the claim to show that the token is stored and used for the next request.
  ASSERT_FALSE(api.UpdateStatus("running", 2, "s", "d", config(server), "PC"));
  std::vector<TestRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The second attempt repeats the first exactly. Neither can carry a claim token, because the
  // client gets it only from the second answer.
  for (int i : {0, 1}) {
    EXPECT_EQ(seen[i].Method, "POST");
    EXPECT_EQ(seen[i].Target, "/api/v1/sessions/AB12C/claim");
    EXPECT_EQ(seen[i].Body,
              R"({"client_id":"client-9","client_version":"Linux 0.1.0",)"
              R"("computer_name":"PC-1"})");
    EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
    EXPECT_FALSE(seen[i].hasHeader("X-QUAV-Claim-Token"));
  }
  EXPECT_EQ(seen[2].header("X-QUAV-Claim-Token"), "t1");  // header trimmed
}

// An HTTP error or unreadable JSON leads to one more attempt, and the error of the last attempt is
// the one reported. A successful answer without a token is not tried again, since the server has
// claimed the session by then. A token that comes with an error status is ignored, as the 409 row
// shows: its "x" is not kept and the second answer decides.
TEST_F(ClaimTest, FailuresAndMissingTokens) {
  struct Case {
    // The last row lists one answer but expects two requests; inTurn repeats it for the second
    // attempt.
    std::vector<TestResponse> answers;
    size_t requests;
    std::string want;
  } cases[] = {
      {{jsonResponse(R"({"claim_token":""})")},
       1,
       "server claimed the session but did not return a claim token"},
      {{jsonResponse("{}", 201)},
       1,
       "server claimed the session but did not return a claim token"},
      {{jsonResponse(R"({"claim_token":"x"})", 409),
        jsonResponse(R"({"claim_token":null})")},
       2,
       "server claimed the session but did not return a claim token"},
      {{jsonResponse(R"({"message":"first"})", 500),
        jsonResponse(R"({"message":"second"})", 409)},
       2,
       "server request failed (HTTP 409): second"},
      {{jsonResponse(R"({"claim_token":1})")},
       2,
       R"(server returned invalid JSON: member "claim_token" is a number, )"
       R"(not a string)"},
  };
  for (const Case& c : cases) {
    HttpsTestServer server(inTurn(c.answers));
    APIClient api(&logger_, server.url(), kShort);
    EXPECT_EQ(api.Claim("PC-1", "cid", config(server)).message, c.want);
    EXPECT_EQ(server.requests().size(), c.requests) << c.want;
    // No token was kept: the next request carries none.
    Error next = api.doJSON("GET", "/next", nullptr, {});
    (void)next;
    // The request above may fail in itself, because some rows keep answering with an error. Only
    // the headers it was sent with matter.
    EXPECT_FALSE(server.requests().back().hasHeader("X-QUAV-Claim-Token"));
  }
}

TEST_F(ClaimTest, StatusBodyHasItsMembersInOrder) {
  // The answer is not JSON, yet the update must succeed: any body will do as long as the status is
  // a success.
  HttpsTestServer server([](const TestRequest&) {
    return TestResponse{.Body = "not json at all"};
  });
  APIClient api(&logger_, server.url(), kShort);
  ASSERT_FALSE(api.UpdateStatus("running", 42, "Testing (3/18)",
                                "Memory <pattern> & \"more\"", config(server),
                                "PC-1"));
  TestRequest seen = server.requests().at(0);
  EXPECT_EQ(seen.Target, "/api/v1/sessions/AB12C/status");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.Body,
            R"({"client_version":"Linux 0.1.0","computer_name":"PC-1",)"
            R"("progress_detail":"Memory \u003cpattern\u003e \u0026 )"
            R"(\"more\"","progress_percent":42,)"
            R"j("progress_stage":"Testing (3/18)","status":"running"})j");
}

// Walks through a whole session with one client: configuration, health, claim, status, health
// again and upload. The health probe is made both before and after the claim, so the same request
// is seen without and with the claim token.
TEST_F(ClaimTest, CredentialsAtEachStage) {
  ScopedEnv token("QUAV_API_TOKEN", " api-tok ");
  HttpsTestServer server([](const TestRequest& seen) {
    if (seen.Target.ends_with("/claim"))
      return jsonResponse(R"({"claim_token":"claim-tok"})");
    if (seen.Target.ends_with("/reports"))
      return jsonResponse(R"({"acknowledged":true})");
    if (seen.Target == "/api/v1/health") return jsonResponse(R"({"ok":true})");
    return jsonResponse("{}");
  });
  APIClient api(&logger_, server.url(), kShort);
  Result<SessionConfig> cfg = api.FetchConfig("AB12C");
  ASSERT_FALSE(cfg.error) << cfg.error.message;
  ASSERT_FALSE(api.Health());
  ASSERT_FALSE(api.Claim("PC-1", "cid", cfg.value));
  ASSERT_FALSE(api.UpdateStatus("running", 2, "s", "d", cfg.value, "PC-1"));
  ASSERT_FALSE(api.Health());
  // All four reports are left empty, and the upload is still sent and acknowledged.
  ASSERT_FALSE(api.UploadReports({}, {}, {}, {}, cfg.value, "PC-1"));
  std::vector<TestRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].header("X-QUAV-Token"), "api-tok") << i;
    EXPECT_EQ(seen[i].header("User-Agent"), "QUAV-Diagnostics-Linux/0.1.0");
    // Requests 0 to 2 are the configuration, the first health probe and the claim itself, which go
    // out before the client has a claim token. From index 3 on it must be present, even on a
    // request that has nothing to do with the session.
    EXPECT_EQ(seen[i].hasHeader("X-QUAV-Claim-Token"), i >= 3) << i;
    if (i >= 3) {
      EXPECT_EQ(seen[i].header("X-QUAV-Claim-Token"), "claim-tok");
    }
  }
}

// Adds report files on disk to the claim set-up. Their names and directories differ from the names
// used in the upload, so a test can tell whether a path leaks into the form.
class UploadTest : public ClaimTest {
 protected:
  // The members declared further down are ready here, because they are all initialised before the
  // constructor's body runs.
  UploadTest() {
    testing::writeFiles(dir_.path(), {{"a/system-info.html", "<sys>"},
                                      {"b/results.html", "<results>"},
                                      {"c/raw.json", big_raw_},
                                      {"elsewhere/log", "line 1\nline 2\n"}});
  }
  // Returns a string by value, so a c_str() taken from it lasts only until the end of the full
  // expression.
  std::string path(const char* name) { return (dir_ / name).string(); }
  // The report at `name`, opened the way the run holds its reports.
  UploadFile report(const char* name, int flags = O_RDONLY) {
    // The flags can be changed so that a test can open a directory, or a file that cannot be read.
    int fd = open(path(name).c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd, 0) << name;
    // UploadFile carries just the descriptor's number. The handle is stored in the fixture so that
    // the descriptor stays open while the upload reads from it.
    fds_.emplace_back(fd);
    return {.Path = path(name), .Fd = fd};
  }
  // Larger than any one read libcurl asks for.
  const std::string big_raw_ = "{\"r\":\"" + std::string(300000, 'x') + "\"}";
  TempDir dir_;
  std::vector<FileHandle> fds_;
};

TEST_F(UploadTest, SendsTheFormInItsFixedOrder) {
  HttpsTestServer server([](const TestRequest&) {
    return jsonResponse(R"({"acknowledged":true})");
  });
  // The upload has its own, longer limit.
  APIClient api(&logger_, server.url(),
                {.RequestLimit = 1ms, .UploadLimit = 5s});
  SessionConfig cfg = config(server);
  cfg.UploadEndpoint = server.url() + "/api/v1/sessions/AB12C/reports";
  // The second report is empty, and its part is left out of the form altogether instead of being
  // sent without content.
  ASSERT_FALSE(api.UploadReports(report("a/system-info.html"), {},
                                 report("c/raw.json"), report("elsewhere/log"),
                                 cfg, "PC-1"));
  TestRequest seen = server.requests().at(0);
  EXPECT_EQ(seen.Method, "POST");
  EXPECT_EQ(seen.Target, "/api/v1/sessions/AB12C/reports");
  std::string type = seen.header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is not known in advance, so it is taken from the header and used to rebuild the
  // expected body.
  std::string b = type.substr(prefix.size());
  // The boundary must not occur inside a report, and a long one makes that very unlikely.
  EXPECT_GE(b.size(), 20u);
  // Builds a text part. The blank line ends the part's headers, and the CRLF after the value
  // belongs to the next boundary, not to the value.
  auto field = [&](const char* name, const char* value) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name +
           "\"\r\n\r\n" + value + "\r\n";
  };
  // The file parts share the field name "files" and are told apart by their filename, which is a
  // fixed name and not the one on disk: raw.json is sent as raw-data.json.
  auto file = [&](const char* name, const std::string& content) {
    return "--" + b +
           "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" +
           name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
           content + "\r\n";
  };
  // The body is compared byte for byte, which covers the order of the parts, the framing and the
  // closing boundary with its two extra dashes.
  EXPECT_EQ(
      seen.Body,
      field("computer_name", "PC-1") + field("client_version", "Linux 0.1.0") +
          field("report_kind", "linux_diagnostic_report") +
          file("system-info.html", "<sys>") + file("raw-data.json", big_raw_) +
          file("run-log.txt", "line 1\nline 2\n") + "--" + b + "--\r\n");
}

TEST_F(UploadTest, ReadsTheReportsThroughTheirDescriptorsNeverByPath) {
  HttpsTestServer server([](const TestRequest&) {
    return jsonResponse(R"({"acknowledged":true})");
  });
  APIClient api(&logger_, server.url(), kShort);
  SessionConfig cfg = config(server);
  cfg.UploadEndpoint = server.url() + "/up";
  // Opened before the swap below; the order is what the test is about, because a descriptor stays
  // with the file it was opened on.
  UploadFile raw = report("c/raw.json");
  // Swapped for a link to a secret after the report was written.
  testing::writeFile(dir_ / "shadow", "root:secret");
  // Renaming leaves the open file intact, so its content can still be read through the descriptor
  // while the old path becomes free for the link.
  ASSERT_EQ(rename(path("c/raw.json").c_str(), path("c/old").c_str()), 0);
  ASSERT_EQ(symlink(path("shadow").c_str(), path("c/raw.json").c_str()), 0);
  ASSERT_FALSE(api.UploadReports({}, {}, raw, {}, cfg, "PC"));
  const std::string body = server.requests().at(0).Body;
  // Both checks are needed: the original content has to be there in full, and nothing from the
  // file that the path now leads to.
  EXPECT_NE(body.find(big_raw_), std::string::npos);
  EXPECT_EQ(body.find("root:secret"), std::string::npos);
}

TEST_F(UploadTest, ReportsEachKindOfFailure) {
  // An empty answer is an error here, unlike in FetchConfig, where it stands for a document
  // without members. A missing "acknowledged" and a false one give the same message, and the
  // member's name is matched without regard to case.
  struct Case {
    TestResponse answer;
    std::string want;  // ends in ": " when only the start is fixed
  } cases[] = {
      {jsonResponse(""), "server returned an invalid upload acknowledgement: "},
      {jsonResponse(R"({"acknowledged":"yes"})"),
       R"(server returned an invalid upload acknowledgement: member )"
       R"("acknowledged" is a string, not a boolean)"},
      {jsonResponse("{}"), "server did not acknowledge receiving report files"},
      {jsonResponse(R"({"Acknowledged":false})"),
       "server did not acknowledge receiving report files"},
      {jsonResponse(R"({"error":"disk full"})", 507),
       "server request failed (HTTP 507): disk full"},
  };
  for (const Case& c : cases) {
    HttpsTestServer server([&c](const TestRequest&) { return c.answer; });
    APIClient api(&logger_, server.url(), kShort);
    SessionConfig cfg = config(server);
    cfg.UploadEndpoint = server.url() + "/up";
    std::string message =
        api.UploadReports({}, report("b/results.html"), {}, {}, cfg, "PC")
            .message;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.want)) << message;
    } else {
      EXPECT_EQ(message, c.want);
    }
  }
}

// The path in UploadFile serves only for the message, while the descriptor decides what happens.
// The missing file is therefore reported as a bad descriptor, not as a file that does not exist.
TEST_F(UploadTest, AReportThatCannotBeReadFailsTheUpload) {
  HttpsTestServer server([](const TestRequest&) {
    return jsonResponse(R"({"acknowledged":true})");
  });
  APIClient api(&logger_, server.url(), kShort);
  SessionConfig cfg = config(server);
  cfg.UploadEndpoint = server.url() + "/up";
  // The second row passes the descriptor of directory "a" together with the path of its parent,
  // and the message shows the path it was given.
  struct Case {
    UploadFile file;
    std::string want;
  } cases[] = {
      {{.Path = path("nope.html")},
       "read " + path("nope.html") + ": Bad file descriptor"},
      {{.Path = dir_.str(), .Fd = report("a", O_RDONLY | O_DIRECTORY).Fd},
       "read " + dir_.str() + ": Is a directory"},
      // Open only for writing: reading fails once the request has started.
      {report("b/results.html", O_WRONLY),
       "read " + path("b/results.html") + ": Bad file descriptor"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(api.UploadReports(c.file, {}, {}, {}, cfg, "PC").message, c.want);
  // The server may have recorded the beginning of a request that broke off, so the recorded bodies
  // are searched for the report's content and not just counted.
  for (const TestRequest& seen : server.requests())
    EXPECT_EQ(seen.Body.find("<results>"), std::string::npos);
}

}  // namespace
}  // namespace quav

/*
 * Drives APIClient's request handling over real HTTPS on the loopback interface: URL joining,
 * headers, credentials, redirects, size and time limits, and error texts. A typical test starts an
 * HttpsTestServer with a handler, builds a client on the server's URL, and then checks both the
 * returned Error and the requests the server recorded. An Error that converts to false means
 * success. Where the API token matters, the environment variable is set before the client is
 * built.
 */
#include "client/api_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "model/run_logger.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::jsonResponse;
using testing::ScopedEnv;
using testing::TestRequest;
using testing::TestResponse;

// A request that hangs fails its test after 5 s instead of after the default limits of 45 s and
// 300 s.
constexpr APIClientOptions kShort{
    .RequestLimit = 5s, .UploadLimit = 5s, .ClaimRetryDelay = 10ms};

// The location is sent as given, so a test can redirect to a path on the same server or to a full
// URL.
TestResponse redirectTo(const std::string& location, int status = 302) {
  return {.Status = status, .Headers = {{"Location", location}}};
}

TEST(AbsoluteEndpoint, JoinsRelativeAndKeepsAbsolute) {
  struct Case {
    const char* base;
    const char* endpoint;
    const char* want;
  } cases[] = {
      {"https://h:8443", "/api/v1/health", "https://h:8443/api/v1/health"},
      {"https://h:8443/", "api/v1/health", "https://h:8443/api/v1/health"},
      {"https://h:8443//", "///api/v1/health", "https://h:8443/api/v1/health"},
      {"https://h", "https://other/claim", "https://other/claim"},
      {"https://h", "http://other/claim", "http://other/claim"},
      {"https://h", "HTTPS://other/claim", "https://h/HTTPS://other/claim"},
      {"https://h", "", "https://h/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(absoluteEndpoint(c.base, c.endpoint), c.want) << c.endpoint;
}

TEST(APIError, PicksMessageThenErrorThenTrimmedBody) {
  // The page has 6 + 600 + 7 = 613 characters, more than the 500 that are kept. The surrounding
  // white space is trimmed before the cut, so the message starts at "<html>" and ends in "...".
  const std::string page = "<html>" + std::string(600, 'x') + "</html>";
  // A member is used only if it is a non-empty string: with "message" empty or the number 7,
  // "error" is taken. When neither serves, the trimmed body itself becomes the text, even if it is
  // valid JSON.
  struct Case {
    long status;
    std::string body;
    std::string want;
  } cases[] = {
      {404, R"({"message":"Session not found"})", "Session not found"},
      {410, R"({"message":"","error":"expired"})", "expired"},
      {409, R"({"message":7,"error":"taken"})", "taken"},
      {400, R"({"message":null,"detail":"x"})",
       R"({"message":null,"detail":"x"})"},
      {502, "  [\"message\"]\n", "[\"message\"]"},
      {503, "\n  " + page + "  \n", page.substr(0, 500) + "..."},
      {500, "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(apiError(c.status, c.body).message,
              "server request failed (HTTP " + std::to_string(c.status) +
                  "): " + c.want)
        << c.body;
}

TEST(APIClient, BaseURLLosesTrailingSlashesAndDefaultsToBuiltIn) {
  RunLogger logger;
  EXPECT_EQ(APIClient(&logger, "https://h:8443///").baseURL(),
            "https://h:8443");
  // The temporary client is gone at the end of this statement, so the URL is copied into a string.
  std::string built_in = APIClient(&logger).baseURL();
  EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
  EXPECT_NE(built_in.back(), '/');
  // These values are what callers get when they leave an option out; tests elsewhere rely on them,
  // such as the one that times the claim retry.
  APIClientOptions defaults;
  EXPECT_EQ(defaults.RequestLimit, 45s);
  EXPECT_EQ(defaults.UploadLimit, 300s);
  EXPECT_EQ(defaults.ClaimRetryDelay, 750ms);
}

TEST(APIClient, SendsTrimmedAPITokenOnlyWhenSet) {
  // A variable holding nothing but white space counts as unset, so no empty header is sent.
  struct Case {
    const char* env;   // nullptr: unset
    const char* want;  // nullptr: no header
  } cases[] = {{nullptr, nullptr}, {"  \t ", nullptr}, {" tok-1 \n", "tok-1"}};
  for (const Case& c : cases) {
    ScopedEnv token("QUAV_API_TOKEN", c.env);
    HttpsTestServer server(
        [](const TestRequest&) { return jsonResponse(R"({"ok":true})"); });
    RunLogger logger;
    APIClient api(&logger, server.url(), kShort);
    // The second Health() call runs only if the assertion fails, so a passing row sends a single
    // request.
    ASSERT_FALSE(api.Health()) << api.Health().message;
    TestRequest seen = server.requests().at(0);
    EXPECT_EQ(seen.Method, "GET");
    EXPECT_EQ(seen.Target, "/api/v1/health");
    EXPECT_EQ(seen.header("User-Agent"), "QUAV-Diagnostics-Linux/0.1.0");
    // libcurl adds an Accept header by default, so its absence shows that the client takes it out.
    EXPECT_FALSE(seen.hasHeader("Accept"));
    EXPECT_FALSE(seen.hasHeader("Content-Type"));
    EXPECT_FALSE(seen.hasHeader("X-QUAV-Claim-Token"));
    if (c.want)
      EXPECT_EQ(seen.header("X-QUAV-Token"), c.want);
    else
      EXPECT_FALSE(seen.hasHeader("X-QUAV-Token"));
  }
}

TEST(APIClient, ResolvesEndpointsAgainstTheBaseURL) {
  // The calls below ask for no fields, so an empty answer is enough for them to succeed.
  HttpsTestServer server([](const TestRequest&) { return TestResponse{}; });
  RunLogger logger;
  // The extra slash must not reach the wire as a double slash in the targets below.
  APIClient api(&logger, server.url() + "/", kShort);
  // The upper-case schemes must end up as paths on this server. If they were taken as absolute,
  // the client would try to contact host x instead.
  for (const char* endpoint : {"/api/v1/health", "api/v1/health",
                               "///api/v1/health", "HTTPS://x/y", "HTTP://x/y"})
    ASSERT_FALSE(api.doJSON("GET", endpoint, nullptr, {})) << endpoint;
  ASSERT_FALSE(api.doJSON("GET", server.url() + "/abs", nullptr, {}));
  std::vector<std::string> targets;
  for (const TestRequest& seen : server.requests())
    targets.push_back(seen.Target);
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "/api/v1/health", "/api/v1/health", "/api/v1/health",
                         "/HTTPS://x/y", "/HTTP://x/y", "/abs"}));
}

TEST(APIClient, HealthJudgesTheAnswer) {
  // These two sizes lie on either side of the limit on an answer's length. The near_cap body is 2
  // MiB - 64 characters plus 20 of JSON around them, so 44 bytes under 2 MiB, and is still read
  // whole. The 3 MiB body has "ok":true at its very start and must fail all the same, so that a
  // cut answer cannot pass as healthy.
  const std::string pad(3 * 1024 * 1024, 'x');
  const std::string near_cap(2 * 1024 * 1024 - 64, 'y');
  // An empty body, "null" and an object without "ok" are accepted as JSON and then judged
  // unhealthy. A single space is not an empty body and counts as invalid JSON, as does an "ok" of
  // the wrong type.
  struct Case {
    int status;
    std::string body;
    std::string want;  // "" success; else the start of the error
  } cases[] = {
      {200, R"({"ok":true,"extra":[1]})", ""},
      {200, R"({"OK":true})", ""},
      {200, R"({"pad":")" + near_cap + R"(","ok":true})", ""},
      {200, R"({"ok":true,"pad":")" + pad + R"("})",
       "server returned invalid JSON: "},
      {200, "", "server health endpoint did not report healthy"},
      {204, "", "server health endpoint did not report healthy"},
      {200, "{}", "server health endpoint did not report healthy"},
      {200, R"({"ok":false})", "server health endpoint did not report healthy"},
      {200, R"({"ok":null})", "server health endpoint did not report healthy"},
      {200, "null", "server health endpoint did not report healthy"},
      {200, R"({"ok":"true"})", "server returned invalid JSON: "},
      {200, R"([true])", "server returned invalid JSON: "},
      {200, "<html>ok</html>", "server returned invalid JSON: "},
      {200, " ", "server returned invalid JSON: "},
      {404, R"({"message":"Session not found"})",
       "server request failed (HTTP 404): Session not found"},
      {500, "", "server request failed (HTTP 500): "},
  };
  for (const Case& c : cases) {
    HttpsTestServer server(
        [&c](const TestRequest&) { return jsonResponse(c.body, c.status); });
    RunLogger logger;
    APIClient api(&logger, server.url(), kShort);
    Error error = api.Health();
    // Cut short to keep megabytes of padding out of a failure message.
    std::string label = c.body.substr(0, 40);
    if (c.want.empty()) {
      EXPECT_FALSE(error) << label << ": " << error.message;
    } else {
      EXPECT_TRUE(error.message.starts_with(c.want))
          << label << ": " << error.message;
      // A wanted text that ends in a space is only a prefix, mostly because the parser's own
      // wording follows it. The others must match in full.
      if (c.want.back() != ' ') {
        EXPECT_EQ(error.message, c.want) << label;
      }
    }
  }
}

TEST(APIClient, StopsAtTheTimeLimit) {
  HttpsTestServer server([](const TestRequest&) {
    return TestResponse{.Body = R"({"ok":true})", .Delay = 2s};
  });
  RunLogger logger;
  APIClient api(&logger, server.url(), {.RequestLimit = 200ms});
  auto start = std::chrono::steady_clock::now();
  Error error = api.Health();
  // The server answers after 2 s, so returning within 1.5 s shows that the 200 ms limit ended the
  // call and not the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_NE(error.message.find("timed out"), std::string::npos)
      << error.message;
}

// A server that takes the request and never answers in time.
TEST(APIClient, AStopGivesUpTheRequestUnderWayAndBoundsLaterOnes) {
  using Clock = std::chrono::steady_clock;
  // The delay of 60 s is far beyond the time each probe may take, so a probe that ends in time was
  // ended by the flag or by a limit.
  HttpsTestServer server([](const TestRequest&) {
    return TestResponse{.Body = R"({"ok":true})", .Delay = 60s};
  });
  RunLogger logger;
  // One flag serves all the probes and is not reset between them, so their order matters: running,
  // then stopped, then forced.
  StopFlag stop;
  // Runs the health probe while `flag` acts on the flag 300 ms in; returns
  // its error and checks that it ended within 2.5 s.
  auto probe = [&](APIClient& api, const std::function<void()>& flag) {
    api.setStop(&stop);
    // The thread starts before the request, so the flag changes while the client is waiting for
    // the answer. With a null flag it just sleeps.
    std::thread flagger([&] {
      std::this_thread::sleep_for(300ms);
      if (flag) flag();
    });
    const Clock::time_point start = Clock::now();
    Error error = api.Health();
    EXPECT_LT(Clock::now() - start, 2500ms) << error.message;
    // The thread uses locals of this call by reference and must have ended before they go away.
    flagger.join();
    return error.message;
  };
  APIClient quick(&logger, server.url(),
                  {.RequestLimit = 60s, .StoppedLimit = 300ms});
  // The request limit is 60 s here, so ending within 2.5 s with ": stopped" can only come from the
  // stop request.
  EXPECT_TRUE(
      probe(quick, [&] { stop.request(SIGINT); }).ends_with(": stopped"));
  // Started after the stop: the short limit, not the full one.
  EXPECT_NE(probe(quick, nullptr).find("timed out"), std::string::npos);
  // ...and given up when the exit is forced.
  APIClient slow(&logger, server.url(),
                 {.RequestLimit = 60s, .StoppedLimit = 60s});
  // The stop is already requested, and the limit that now applies is 60 s too. What ends this
  // probe is the forced exit.
  EXPECT_TRUE(probe(slow, [&] { stop.force(SIGINT); }).ends_with(": stopped"));
  // Once forced, nothing more is sent.
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(slow.Health().message.ends_with(": stopped"));
  EXPECT_LT(Clock::now() - start, 100ms);
}

TEST(APIClient, RefusesPlainHTTPAndBadCredentials) {
  // Port 1 in the redirect is never contacted if the client checks the scheme before it follows.
  HttpsTestServer server([&](const TestRequest& seen) {
    if (seen.Target == "/bounce")
      return redirectTo("http://127.0.0.1:1/insecure");
    return TestResponse{};
  });
  // This uses the port of the running server, so that something is listening there and a refusal
  // is not just a failed connection.
  const std::string plain =
      "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/claim";
  RunLogger logger;
  {
    ScopedEnv token("QUAV_API_TOKEN", "secret-api-token");
    APIClient api(&logger, server.url(), kShort);
    Error error = api.doJSON("POST", plain, nullptr, {});
    EXPECT_EQ(error.message,
              "refusing to send a request to non-HTTPS URL \"" + plain + "\"");
    error = api.doJSON("GET", "/bounce", nullptr, {});
    EXPECT_NE(error.message.find("refusing to follow a redirect to non-HTTPS "
                                 "URL \"http://127.0.0.1:1/insecure\""),
              std::string::npos)
        << error.message;
    // Error texts may be shown or logged, so the token must not appear in them.
    EXPECT_EQ(error.message.find("secret-api-token"), std::string::npos);
    // libcurl would read the URL only up to the NUL.
    error = api.doJSON("GET", std::string("/api\0/elsewhere", 15), nullptr, {});
    EXPECT_NE(error.message.find("NUL byte in URL"), std::string::npos)
        << error.message;
  }
  {
    // A line break would let the token add headers of its own.
    ScopedEnv token("QUAV_API_TOKEN", "abc\r\nX-Evil: 1");
    APIClient api(&logger, server.url(), kShort);
    // The header is refused as a whole, not shortened at the line break, and the request count
    // below shows that nothing was sent.
    EXPECT_EQ(api.Health().message, "invalid value for header X-QUAV-Token");
  }
  EXPECT_EQ(server.requests().size(), 1u);  // only /bounce got through
}

TEST(APIClient, FollowsRedirectsAndKeepsCredentialsOnTheSameHost) {
  ScopedEnv token("QUAV_API_TOKEN", "api-tok");
  // The handler holds this by reference, so it may be filled in after the server has started but
  // must be set before the first request.
  std::string other_host;  // set once the port is known
  HttpsTestServer server([&](const TestRequest& seen) {
    if (seen.Target == "/api/v1/sessions/AB12C/claim")
      return jsonResponse(R"({"claim_token":"claim-tok"})");
    if (seen.Target == "/same") return redirectTo("/landing?from=same", 307);
    if (seen.Target == "/other")
      return redirectTo(other_host + "/landing", 308);
    if (seen.Target == "/see-other") return redirectTo("/landing", 303);
    if (seen.Target.starts_with("/loop")) return redirectTo("/loop");
    return jsonResponse("{}");
  });
  // The same listener under another host name, so one server records the requests on both sides of
  // the change of host.
  other_host = "https://localhost:" + std::to_string(server.port());
  RunLogger logger;
  APIClient api(&logger, server.url(), kShort);
  SessionConfig config{.ClaimEndpoint = "/api/v1/sessions/AB12C/claim"};
  // The claim gives the client its second credential, so the redirects below are tested with both
  // tokens in play.
  ASSERT_FALSE(api.Claim("PC-1", "cid", config));
  const Value body(ValueMap{{"a", 1}});
  for (const char* start : {"/same", "/other", "/see-other"})
    ASSERT_FALSE(api.doJSON("POST", start, &body, {})) << start;
  Error error = api.doJSON("GET", "/loop", nullptr, {});
  EXPECT_NE(error.message.find("stopped after 10 redirects"), std::string::npos)
      << error.message;

  std::vector<TestRequest> seen = server.requests();
  // One claim, three POSTs with one redirect each, which makes six, and /loop with its first
  // request and ten followed redirects, which makes eleven.
  ASSERT_EQ(seen.size(), 1u + 6u + 11u);
  // The statuses 307 and 308 repeat the method and body, while 303 turns the POST into a GET
  // without a body. Credentials depend on the host alone: they are dropped on the way from /other
  // to localhost and kept for the two redirects within the server.
  struct Want {
    const char* method;
    const char* target;
    bool credentials;
    const char* body;
  } wants[] = {
      {"POST", "/same", true, R"({"a":1})"},
      {"POST", "/landing?from=same", true, R"({"a":1})"},
      {"POST", "/other", true, R"({"a":1})"},
      {"POST", "/landing", false, R"({"a":1})"},
      {"POST", "/see-other", true, R"({"a":1})"},
      {"GET", "/landing", true, ""},
  };
  for (size_t i = 0; i < std::size(wants); ++i) {
    // Index 0 is the claim, which the table leaves out.
    const TestRequest& got = seen[i + 1];
    EXPECT_EQ(got.Method, wants[i].method) << i;
    EXPECT_EQ(got.Target, wants[i].target) << i;
    EXPECT_EQ(got.Body, wants[i].body) << i;
    EXPECT_EQ(got.hasHeader("X-QUAV-Token"), wants[i].credentials) << i;
    EXPECT_EQ(got.hasHeader("X-QUAV-Claim-Token"), wants[i].credentials) << i;
    if (wants[i].credentials) {
      EXPECT_EQ(got.header("X-QUAV-Claim-Token"), "claim-tok") << i;
    }
    // The GET after the 303 has no body left, so it must not announce a content type either.
    EXPECT_EQ(got.hasHeader("Content-Type"), *wants[i].body != '\0') << i;
  }
  // Request 4 is the landing after /other. Its Host header shows that the redirect really went to
  // the other name.
  EXPECT_TRUE(seen[4].Host.starts_with("localhost:")) << seen[4].Host;
}

}  // namespace
}  // namespace quav

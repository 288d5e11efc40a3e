// Whole sessions: the client against the reference server on loopback, with
// the host read from a small fixture tree and no tools on PATH, so every run
// gives the same results on any machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/startup.h"
#include "probe/command.h"
#include "probe/readers.h"
#include "probe/stop_flag.h"
#include "probe/text.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The reference server as a child process on a free loopback port.
class ReferenceServer {
 public:
  explicit ReferenceServer(const std::string& data_dir) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      execl(QUAV_REFERENCE_SERVER, QUAV_REFERENCE_SERVER, "--data",
            data_dir.c_str(), "--port", "0", "--print-ready",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    output_ = fdopen(fds[0], "r");
    char line[256];
    while (output_ && std::fgets(line, sizeof line, output_)) {
      if (std::sscanf(line, "READY %d", &port_) == 1) break;
    }
  }
  ~ReferenceServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (output_) std::fclose(output_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* output_ = nullptr;
};

struct ClientRun {
  CommandResult command;
  std::vector<std::string> lines;  // standard output, line by line
};

// What every client run is given: the loopback server and its certificate
// authority, the fixture host and no tools at all.
// `sudo_id`: SUDO_UID and SUDO_GID for the run, none when null.
struct ClientEnvironment {
  ClientEnvironment(int port, const testing::TempDir& data,
                    const testing::TempDir& host,
                    const char* sudo_id = nullptr)
      : url("QUAV_E2E_SERVER_URL",
            ("https://127.0.0.1:" + std::to_string(port)).c_str()),
        ca("SSL_CERT_FILE", (data.str() + "/tls/ca.crt").c_str()),
        root("QUAV_E2E_HOST_ROOT", host.str().c_str()),
        uid("SUDO_UID", sudo_id),
        gid("SUDO_GID", sudo_id) {}
  testing::ScopedEnv url, ca, root, uid, gid;
  testing::FakeTools no_tools;  // PATH holds no tool at all
};

using Clock = std::chrono::steady_clock;

// The client as a child process whose standard output is read as it comes,
// so that a test can act at a chosen point of the run.
class LiveClient {
 public:
  explicit LiveClient(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      std::vector<char*> argv = {const_cast<char*>(QUAV_E2E_CLIENT)};
      for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(QUAV_E2E_CLIENT, argv.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~LiveClient() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads until a line that contains `text` arrives; false when the output
  // ends or `limit` passes first.
  bool waitForLine(const std::string& text, Clock::duration limit) {
    const Clock::time_point end = Clock::now() + limit;
    while (true) {
      for (; seen_ < lines.size(); ++seen_)
        if (lines[seen_].find(text) != std::string::npos) return ++seen_, true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - Clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count())))
        return false;
    }
  }
  void signal(int signal_number) { kill(pid_, signal_number); }
  // Reads the rest of the output and returns the exit code (1000 + the
  // signal's number when a signal ended the client).
  int finish() {
    while (readSome(60000)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

  std::vector<std::string> lines;  // complete lines read so far

 private:
  // Waits up to `timeout_ms` for output; false at its end or on time-out.
  bool readSome(int timeout_ms) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    partial_.append(buffer, static_cast<size_t>(n));
    for (size_t at; (at = partial_.find('\n')) != std::string::npos;) {
      lines.push_back(partial_.substr(0, at));
      partial_.erase(0, at + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string partial_;
  size_t seen_ = 0;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ReferenceServer>(data_.str());
    ASSERT_GT(server_->port(), 0) << "reference server did not start";
  }

  void addSession(const std::string& code, const nlohmann::json& doc) {
    testing::writeFile(data_ / ("sessions/" + code + ".json"), doc.dump());
  }

  // `sudo_id`: SUDO_UID and SUDO_GID for the run, none when null.
  ClientRun runClient(const std::string& code, const char* sudo_id = nullptr) {
    ClientEnvironment environment(server_->port(), data_, host_, sudo_id);
    ClientRun run;
    run.command = runCommand(seconds(240), QUAV_E2E_CLIENT,
                             {"--output", out_.str(), "--code", code});
    run.lines = split(run.command.Stdout, '\n');
    return run;
  }

  std::vector<nlohmann::json> statusPosts(const std::string& code) {
    std::vector<nlohmann::json> posts;
    std::string text;
    readFile(data_.str() + "/received/" + code + "/status.jsonl", text);
    for (const std::string& line : split(text, '\n'))
      if (!trimSpace(line).empty()) posts.push_back(nlohmann::json::parse(line));
    return posts;
  }

  // A mode whose plan is short and needs nothing slow.
  static nlohmann::json gpuSession(nlohmann::json config = nlohmann::json::object()) {
    config["display_name"] = "GPU check";
    return {{"scan_type", "gpu"}, {"customer_name", "Ann"}, {"config", config}};
  }

  testing::TempDir data_, host_, out_;
  std::unique_ptr<ReferenceServer> server_;
};

TEST_F(SessionTest, NormalRunUploadsAndPostsInOrder) {
  addSession("GPU01", gpuSession());
  ClientRun run = runClient("GPU01");
  ASSERT_EQ(run.command.ExitCode, 0) << run.command.Stderr;
  std::vector<std::string> expected = {
      "QUAV Diagnostics Linux 0.1.0",
      "Server: https://127.0.0.1:" + std::to_string(server_->port()),
      "Loading session GPU01...",
      "Claiming session for " + computerName(readHostName()) + "...",
      "Mode: GPU check",
      "Reports: " + out_.str(),
      "",
      "[  5%] Linux operating system and hardware inventory",
      "[ 22%] GPU and display inventory",
      "[ 40%] GPU driver status",
      "[ 57%] Temperature sensor status",
      "[ 75%] Kernel GPU-event review",
      "[ 95%] Creating reports",
      "[ 98%] Uploading reports",
      "[100%] Complete",
  };
  ASSERT_GE(run.lines.size(), expected.size() + 2);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(run.lines[i], expected[i]) << "line " << i;
  EXPECT_EQ(run.lines[expected.size()].rfind("Overall: ", 0), 0u);
  EXPECT_EQ(run.lines[expected.size() + 1], "Reports: " + out_.str());

  std::vector<nlohmann::json> posts = statusPosts("GPU01");
  std::vector<int> percents;
  for (const auto& post : posts) percents.push_back(post["progress_percent"]);
  EXPECT_EQ(percents, (std::vector<int>{2, 5, 22, 40, 57, 75, 95, 98, 100}));
  EXPECT_EQ(posts.back()["status"], "complete");
  for (const char* name : {"system-info.html", "test-results.html",
                           "raw-data.json", "run-log.txt"})
    EXPECT_TRUE(fs::exists(out_ / name)) << name;
  EXPECT_FALSE(listDirectory(data_.str() + "/received/GPU01/reports").empty());
  std::string log = testing::readWhole(out_ / "run-log.txt");
  EXPECT_NE(log.find("Server acknowledged report upload."), std::string::npos);
}

TEST_F(SessionTest, NoUploadWhenTheSessionSaysSo) {
  addSession("NOUPL", gpuSession({{"upload_reports", false}}));
  ClientRun run = runClient("NOUPL");
  ASSERT_EQ(run.command.ExitCode, 0) << run.command.Stderr;
  for (const std::string& line : run.lines)
    EXPECT_NE(line, "[ 98%] Uploading reports");
  std::vector<nlohmann::json> posts = statusPosts("NOUPL");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back()["status"], "complete");
  EXPECT_EQ(posts.back()["progress_detail"],
            "Linux diagnostics completed and report files were acknowledged "
            "by the server.");
  for (const auto& post : posts) EXPECT_NE(post["progress_percent"], 98);
  EXPECT_FALSE(fs::exists(data_ / "received/NOUPL/uploads.jsonl"));
}

TEST_F(SessionTest, RejectedClaimStopsBeforeAnyStatus) {
  nlohmann::json doc = gpuSession();
  doc["reference_server"] = {{"reject_claims", true}};
  addSession("NOCLM", doc);
  ClientRun run = runClient("NOCLM");
  EXPECT_EQ(run.command.ExitCode, 1);
  EXPECT_EQ(run.command.Stderr.rfind("Unable to claim session: ", 0), 0u)
      << run.command.Stderr;
  EXPECT_TRUE(statusPosts("NOCLM").empty());
}

TEST_F(SessionTest, RejectedUploadKeepsReportsAndPostsFailedLast) {
  nlohmann::json doc = gpuSession();
  doc["reference_server"] = {{"reject_uploads", true}};
  addSession("NOUPA", doc);
  ClientRun run = runClient("NOUPA");
  EXPECT_EQ(run.command.ExitCode, 3);
  EXPECT_EQ(run.command.Stderr.rfind("Report upload failed: ", 0), 0u)
      << run.command.Stderr;
  EXPECT_EQ(run.lines.back(), "Local reports remain available at: " + out_.str());
  std::vector<nlohmann::json> posts = statusPosts("NOUPA");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back()["status"], "failed");
  EXPECT_EQ(posts.back()["progress_stage"], "Client stopped");
  EXPECT_TRUE(fs::exists(out_ / "raw-data.json"));
}

TEST_F(SessionTest, OverallFailExitsTwoAfterCompleting) {
  testing::writeFiles(host_.path(),
                      {{"sys/class/hwmon/hwmon0/name", "coretemp\n"},
                       {"sys/class/hwmon/hwmon0/temp1_input", "115000\n"}});
  addSession("HOT01", gpuSession());
  ClientRun run = runClient("HOT01");
  EXPECT_EQ(run.command.ExitCode, 2);
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[run.lines.size() - 2],
            "Overall: FAIL - Hardware failure confirmed");
  std::vector<nlohmann::json> posts = statusPosts("HOT01");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back()["status"], "complete");
}

TEST_F(SessionTest, ExistingOutputKeepsItsFilesAndPlantedEntriesAreReplaced) {
  // Root's own files in the directory before the run: never handed over.
  testing::writeFile(out_ / "sub/shadow", "root:secret");
  ASSERT_EQ(chmod((out_ / "sub/shadow").c_str(), 0600), 0);
  // Entries another user might plant: a FIFO would hang the run, a link
  // would be written through or uploaded in the report's place.
  ASSERT_EQ(mkfifo((out_ / "run-log.txt").c_str(), 0666), 0);
  fs::create_symlink(out_ / "sub/shadow", out_ / "raw-data.json");
  addSession("KEEP1", gpuSession());
  ClientRun run = runClient("KEEP1", "65534");
  ASSERT_EQ(run.command.ExitCode, 0) << run.command.Stderr;

  auto owner = [](const fs::path& path) {
    struct stat info {};
    lstat(path.c_str(), &info);
    return info.st_uid;
  };
  EXPECT_EQ(owner(out_.path()), 0u);  // not made by this run
  EXPECT_EQ(owner(out_ / "sub"), 0u);
  EXPECT_EQ(owner(out_ / "sub/shadow"), 0u);
  EXPECT_EQ(testing::readWhole(out_ / "sub/shadow"), "root:secret");
  for (const char* name : {"run-log.txt", "raw-data.json", "test-results.html",
                           "system-info.html"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out_ / name))) << name;
    EXPECT_EQ(owner(out_ / name), 65534u) << name;
  }
  std::string uploaded =
      testing::readWhole(data_ / "received/KEEP1/reports/raw-data.json");
  EXPECT_EQ(uploaded.rfind("{", 0), 0u) << uploaded.substr(0, 80);
  EXPECT_EQ(uploaded, testing::readWhole(out_ / "raw-data.json"));
}

// A signal during a long step: the step loop stops within 2 s, the steps
// already done keep their results, the interrupted one is INCOMPLETE, the
// reports are written and uploaded, the session ends "failed", no temporary
// file is left, and the exit code is 128 + the signal.
struct Interruption {
  const char* code;
  nlohmann::json session;
  const char* step;       // the step to interrupt
  const char* disk_file;  // also wait for this file first (or null)
  int signal_number;
  size_t results;  // results written, the interrupted one last
  const char* log_line;
};

class InterruptTest : public SessionTest,
                      public ::testing::WithParamInterface<Interruption> {};

TEST_P(InterruptTest, ReportsWhatWasDoneAndEndsFailed) {
  const Interruption& c = GetParam();
  addSession(c.code, c.session);
  ClientEnvironment environment(server_->port(), data_, host_);
  LiveClient client({"--output", out_.str(), "--code", c.code});
  ASSERT_TRUE(client.waitForLine(std::string("] ") + c.step, seconds(120)));
  // The step starts once the server has its status post.
  auto posted = [&] {
    try {
      for (const auto& post : statusPosts(c.code))
        if (post["progress_detail"] == c.step) return true;
    } catch (const nlohmann::json::exception&) {
      // a line caught half-written
    }
    return false;
  };
  for (int i = 0; i < 3000 && !posted(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(posted());
  if (c.disk_file != nullptr) {
    // The file exists from its creation until the check returns.
    const fs::path file = out_ / c.disk_file;
    for (int i = 0; i < 5000 && !fs::exists(file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(fs::exists(file)) << "the disk test never started writing";
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const Clock::time_point signalled = Clock::now();
  client.signal(c.signal_number);
  ASSERT_TRUE(client.waitForLine("[ 95%] Creating reports", seconds(30)));
  EXPECT_LT(Clock::now() - signalled, seconds(2));
  EXPECT_EQ(client.finish(), 128 + c.signal_number);

  EXPECT_EQ(client.lines.back(), "Interrupted by " +
                                     signalName(c.signal_number) +
                                     "; reports: " + out_.str());
  EXPECT_FALSE(fs::exists(out_ / ".quav-disk-test.bin"));
  for (const char* name : {"system-info.html", "test-results.html",
                           "raw-data.json", "run-log.txt"})
    EXPECT_TRUE(fs::exists(out_ / name)) << name;
  nlohmann::json raw =
      nlohmann::json::parse(testing::readWhole(out_ / "raw-data.json"));
  ASSERT_EQ(raw["results"].size(), c.results);
  const nlohmann::json& last = raw["results"].back();
  EXPECT_EQ(last["status"], "INCOMPLETE");
  EXPECT_EQ(last["summary"], "The test was interrupted before it finished.");
  EXPECT_EQ(last["reason"],
            "Interrupted by " + signalName(c.signal_number) + ".");
  EXPECT_NE(testing::readWhole(out_ / "run-log.txt").find(c.log_line),
            std::string::npos);
  EXPECT_NE(testing::readWhole(out_ / "test-results.html")
                .find("The test was interrupted before it finished."),
            std::string::npos);

  EXPECT_FALSE(
      listDirectory(data_.str() + "/received/" + c.code + "/reports").empty());
  std::vector<nlohmann::json> posts = statusPosts(c.code);
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back()["status"], "failed");
  for (const auto& post : posts) EXPECT_NE(post["status"], "complete");
}

// A stop that does not catch a step still shows in the verdict: the step
// it kept from starting is INCOMPLETE, and failure evidence found before it
// keeps its FAIL.
struct StopVerdict {
  const char* code;
  nlohmann::json session;
  std::vector<std::pair<std::string, std::string>> host_files;
  const char* smartctl;  // fake smartctl body (MARKER: a file it creates)
  const char* step;      // wait for this step's line, and its post
  size_t results;
  const char* name;  // the last result
  const char* status;
  const char* reason;  // found in the last result's reason
  const char* overall;
  const char* conclusion;
};

class StopVerdictTest : public SessionTest,
                        public ::testing::WithParamInterface<StopVerdict> {};

TEST_P(StopVerdictTest, NeverReadyAndKeepsWhatWasFound) {
  const StopVerdict& c = GetParam();
  for (const auto& [path, content] : c.host_files)
    testing::writeFile(host_.path() / path, content);
  addSession(c.code, c.session);
  ClientEnvironment environment(server_->port(), data_, host_);
  const fs::path marker = data_ / "smartctl-waiting";
  if (c.smartctl != nullptr) {
    std::string body = c.smartctl;
    body.replace(body.find("MARKER"), 6, marker.string());
    environment.no_tools.add("smartctl", body);
  }
  LiveClient client({"--output", out_.str(), "--code", c.code});
  ASSERT_TRUE(client.waitForLine(std::string("] ") + c.step, seconds(120)));
  auto ready = [&] {
    if (c.smartctl != nullptr) return fs::exists(marker);
    try {
      for (const auto& post : statusPosts(c.code))
        if (post["progress_detail"] == c.step) return true;
    } catch (const nlohmann::json::exception&) {
      // a line caught half-written
    }
    return false;
  };
  for (int i = 0; i < 3000 && !ready(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ready());
  client.signal(SIGINT);
  EXPECT_EQ(client.finish(), 128 + SIGINT);

  nlohmann::json raw =
      nlohmann::json::parse(testing::readWhole(out_ / "raw-data.json"));
  ASSERT_EQ(raw["results"].size(), c.results);
  const nlohmann::json& last = raw["results"].back();
  EXPECT_EQ(last["name"], c.name);
  EXPECT_EQ(last["status"], c.status);
  EXPECT_NE(last["reason"].get<std::string>().find(c.reason),
            std::string::npos)
      << last["reason"];
  EXPECT_EQ(raw["overall_status"], c.overall);
  EXPECT_EQ(raw["service_conclusion"], c.conclusion);
  // The server was given the same verdict.
  std::string uploaded = testing::readWhole(
      data_ / ("received/" + std::string(c.code) + "/reports/raw-data.json"));
  EXPECT_EQ(nlohmann::json::parse(uploaded)["overall_status"], c.overall);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopVerdictTest,
    ::testing::Values(
        // Ctrl-C while the status post before a step is in flight.
        StopVerdict{
            "POST1",
            {{"scan_type", "gpu"},
             {"config", {{"display_name", "GPU check"}}},
             {"reference_server",
              {{"hold_status", {{"detail", "GPU driver status"}, {"ms", 3000}}}}}},
            {},
            nullptr,
            "GPU driver status",
            3,
            "GPU driver status",
            "INCOMPLETE",
            "Interrupted by SIGINT.",
            "WARNING",
            "Review required"},
        // Ctrl-C while the second drive is read, after the first failed.
        StopVerdict{
            "SMRT1",
            {{"scan_type", "drive"}, {"config", {{"display_name", "Drives"}}}},
            {{"sys/block/sda/size", "8\n"}, {"sys/block/sdb/size", "8\n"}},
            "case \"$4\" in\n"
            "/dev/sda) echo '{\"smart_status\":{\"passed\":false}}'; exit 8 ;;\n"
            "*) : > 'MARKER'; exec /bin/sleep 60 ;;\n"
            "esac",
            "SMART and native drive health",
            3,
            "SMART and native drive health",
            "FAIL",
            "Interrupted by SIGINT: stopped after 1 of 2 drives.",
            "FAIL",
            "Hardware failure confirmed"}));

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptTest,
    ::testing::Values(
        Interruption{
            "DSK01",
            {{"scan_type", "drive"},
             {"config",
              {{"display_name", "Drive check"}, {"disk_test_mb", 2048}}}},
            "Disk write/read/hash verification",
            ".quav-disk-test.bin",
            SIGINT,
            6,
            "Run interrupted by SIGINT; 1 of 7 steps were not run."},
        Interruption{"CPU01",
                     {{"scan_type", "thermal"},
                      {"config", {{"display_name", "Thermal check"}}}},
                     "CPU sustained workload",
                     nullptr,
                     SIGTERM,
                     4,
                     "Run interrupted by SIGTERM; 2 of 6 steps were not "
                     "run."}));

}  // namespace
}  // namespace quav

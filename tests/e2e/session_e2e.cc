// Whole sessions: the client against the reference server on loopback, with
// the host read from a small fixture tree and no tools on PATH, so every run
// gives the same results on any machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "probe/command.h"
#include "probe/readers.h"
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
    testing::ScopedEnv url("QUAV_E2E_SERVER_URL",
                           ("https://127.0.0.1:" +
                            std::to_string(server_->port()))
                               .c_str());
    testing::ScopedEnv ca("SSL_CERT_FILE",
                          (data_.str() + "/tls/ca.crt").c_str());
    testing::ScopedEnv root("QUAV_E2E_HOST_ROOT", host_.str().c_str());
    testing::ScopedEnv uid("SUDO_UID", sudo_id), gid("SUDO_GID", sudo_id);
    testing::FakeTools no_tools;  // PATH holds no tool at all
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

}  // namespace
}  // namespace quav

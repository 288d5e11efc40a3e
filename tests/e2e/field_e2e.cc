// Sessions as they go in the field: through sudo, over SSH with `| tee`,
// under nohup, against a server that stops answering, on a first run. The
// client runs against the reference server on loopback with the fixture
// host, as in session_e2e.cc.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "probe/stop_flag.h"
#include "tests/e2e/e2e_support.h"

namespace quav {
namespace {

using namespace e2e;
using std::chrono::milliseconds;

constexpr uid_t kSudoUser = 65534;  // SUDO_UID and SUDO_GID of these runs
constexpr const char* kReports[] = {"run-log.txt", "raw-data.json",
                                    "test-results.html", "system-info.html"};

uid_t ownerOf(const fs::path& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_uid;
}

bool reportsOnDisk(const fs::path& dir) {
  for (const char* name : kReports)
    if (!fs::exists(dir / name)) return false;
  return true;
}

// Moves this process into a mount namespace of its own in which the mount
// holding `path` is private, so that what the test mounts there stays
// here. In a chroot "/" is often no mount point; the nearest mount point
// above `path` is made private then.
bool privateMountsFor(const std::string& path) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
    return true;
  std::string nearest;
  for (const std::string& line :
       split(testing::readWhole("/proc/self/mountinfo"), '\n')) {
    std::vector<std::string> fields = split(line, ' ');
    if (fields.size() < 5) continue;
    const std::string& point = fields[4];
    if (path.rfind(point == "/" ? point : point + "/", 0) == 0 &&
        point.size() > nearest.size())
      nearest = point;
  }
  return !nearest.empty() && mount(nullptr, nearest.c_str(), nullptr,
                                   MS_REC | MS_PRIVATE, nullptr) == 0;
}

// True once `pid` has ended: gone, or a zombie no one has reaped yet.
bool ended(pid_t pid) {
  std::string stat =
      testing::readWhole("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// A stand-in tool that starts `child` in the background, writes its own
// pid and the child's to `pids` in one step once both exist, and waits.
std::string pidWritingTool(const std::string& child, const std::string& pids) {
  return child + " &\nprintf '%s\\n%s\\n' $$ $! > " + pids + ".part\n" +
         "/bin/mv " + pids + ".part " + pids + "\nwait";
}

// The two pids such a tool wrote; fewer when it never ran.
std::vector<std::string> waitForPids(const std::string& pids) {
  for (int i = 0; i < 6000 && !fs::exists(pids); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  return split(testing::readWhole(pids), '\n');
}

// Expects the process `pid` (as written by a tool) to have ended; kills it
// when it has not.
void expectEnded(const std::string& pid_text, const char* what) {
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  for (int wait = 0; wait < 300 && !ended(pid); ++wait)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(ended(pid)) << what;
  if (!ended(pid)) kill(pid, SIGKILL);
}

// Expects the tool and its child to have ended; kills what has not.
void expectEnded(const std::vector<std::string>& started, const char* tool,
                 const char* child) {
  expectEnded(started[0], tool);
  expectEnded(started[1], child);
}

class FieldTest : public SessionTest {
 protected:
  static nlohmann::json thermalSession() {
    return {{"scan_type", "thermal"},
            {"config", {{"display_name", "Thermal check"}}}};
  }

  // Waits until `step` runs: its line printed and its status posted.
  void waitForStep(LiveClient& client, const std::string& code,
                   const std::string& step) {
    ASSERT_TRUE(client.waitForLine("] " + step, seconds(120)));
    auto posted = [&] {
      try {
        for (const auto& post : statusPosts(code))
          if (post["progress_detail"] == step) return true;
      } catch (const nlohmann::json::exception&) {
        // a line caught half-written
      }
      return false;
    };
    for (int i = 0; i < 3000 && !posted(); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(posted());
    std::this_thread::sleep_for(milliseconds(200));
  }

  // Waits until the session is claimed (the server then stalls, for a
  // session that asks it to).
  void waitForClaim(const std::string& code) {
    const fs::path claim = data_ / ("received/" + code + "/claim.json");
    for (int i = 0; i < 3000 && !fs::exists(claim); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(fs::exists(claim));
    // The first status post is under way.
    std::this_thread::sleep_for(milliseconds(300));
  }

  // What a run stopped by `signal_number` leaves behind: the four reports,
  // handed over, a run log that says so, and when the server answered, the
  // reports uploaded and the session closed "failed".
  void expectStoppedRun(const std::string& code, int signal_number,
                        bool server_answered) {
    for (const char* name : kReports) {
      EXPECT_TRUE(fs::exists(out_ / name)) << name;
      EXPECT_EQ(ownerOf(out_ / name), kSudoUser) << name;
    }
    std::string log = testing::readWhole(out_ / "run-log.txt");
    EXPECT_NE(log.find("Run interrupted by " + signalName(signal_number)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Report ownership assigned to UID 65534 GID 65534."),
              std::string::npos);
    EXPECT_FALSE(fs::exists(out_ / ".quav-disk-test.bin"));
    if (!server_answered) return;
    EXPECT_FALSE(
        listDirectory(data_.str() + "/received/" + code + "/reports").empty());
    std::vector<nlohmann::json> posts = statusPosts(code);
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.back()["status"], "failed");
  }
};

// A full disk under the output directory: the reports cannot be saved
// there, so they reach the server from memory, with the run log as far as
// it was written, and the run ends with the code of a report failure.
TEST_F(FieldTest, AFullOutputDiskStillGetsTheReportsToTheServer) {
  // One page of space, in a mount namespace of this test's own: the run log
  // fills it.
  if (!privateMountsFor(out_.str()))
    GTEST_SKIP() << "no private mount namespace here: " << strerror(errno);
  ASSERT_EQ(mount("tmpfs", out_.str().c_str(), "tmpfs", 0, "size=4k"), 0);
  addSession("FULL1", gpuSession());
  ClientRun run = runClient("FULL1");
  std::vector<std::string> left = listDirectory(out_.str());
  umount2(out_.str().c_str(), MNT_DETACH);

  EXPECT_EQ(run.command.ExitCode, 1);
  EXPECT_EQ(
      run.command.Stderr.rfind("Report generation failed: write " + out_.str() +
                                   "/raw-data.json: No "
                                   "space left on device",
                               0),
      0u)
      << run.command.Stderr;
  ASSERT_GE(run.lines.size(), 5u);
  const size_t n = run.lines.size();
  EXPECT_EQ(run.lines[n - 5], "Reports could not be saved in " + out_.str() +
                                  "; sending them from memory.");
  EXPECT_EQ(run.lines[n - 4], "[ 98%] Uploading reports");
  EXPECT_EQ(run.lines[n - 3], "[100%] Complete");
  EXPECT_EQ(run.lines[n - 2].rfind("Overall: ", 0), 0u);
  EXPECT_EQ(run.lines[n - 1],
            "Reports: not saved locally; the server has them.");
  EXPECT_EQ(left, std::vector<std::string>{"run-log.txt"});

  const std::string received = data_.str() + "/received/FULL1/reports/";
  nlohmann::json raw =
      nlohmann::json::parse(testing::readWhole(received + "raw-data.json"));
  EXPECT_EQ(raw["session_code"], "FULL1");
  EXPECT_NE(testing::readWhole(received + "test-results.html").find("GPU"),
            std::string::npos);
  EXPECT_NE(testing::readWhole(received + "run-log.txt").find("FULL1"),
            std::string::npos);
  std::vector<nlohmann::json> posts = statusPosts("FULL1");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back()["status"], "complete");
}

// A stop whose reports then cannot be saved, with no upload asked for:
// the stop's code, and a last line that does not claim the reports exist.
TEST_F(FieldTest, AStoppedRunWhoseReportsCannotBeSavedEndsWithTheStopsCode) {
  if (!privateMountsFor(out_.str()))
    GTEST_SKIP() << "no private mount namespace here: " << strerror(errno);
  ASSERT_EQ(mount("tmpfs", out_.str().c_str(), "tmpfs", 0, "size=4k"), 0);
  addSession("FULL3", gpuSession({{"upload_reports", false}}));
  ClientEnvironment environment(server_->port(), data_, host_);
  testing::TempDir scratch;
  const std::string started = scratch.str() + "/started";
  environment.no_tools.add("lspci",
                           "/bin/touch " + started + "; exec /bin/sleep 60");
  LiveClient client({"--output", out_.str(), "--code", "FULL3"});
  for (int i = 0; i < 6000 && !fs::exists(started); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  client.signal(SIGINT);
  const int code = client.finish();
  umount2(out_.str().c_str(), MNT_DETACH);
  EXPECT_EQ(code, 128 + SIGINT);
  ASSERT_FALSE(client.lines.empty());
  EXPECT_EQ(client.lines.back(),
            "Interrupted by SIGINT; reports could not be "
            "saved in " +
                out_.str() + ".");
  std::vector<nlohmann::json> posts = statusPosts("FULL3");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back()["status"], "failed");
}

// SSH drops: SIGHUP ends `tee` and reaches the client, whose next console
// line then finds no reader. The run stops as for any SIGHUP.
TEST_F(FieldTest, ATeeThatDiesWithTheSessionLosesNothing) {
  addSession("TEE01", thermalSession());
  ClientEnvironment environment(server_->port(), data_, host_, "65534");
  testing::TempDir tee_dir;
  LiveClient client({"--output", out_.str(), "--code", "TEE01"},
                    {.TeeFile = tee_dir.str() + "/console.txt"});
  waitForStep(client, "TEE01", "CPU sustained workload");
  client.signalTee(SIGHUP);
  client.signal(SIGHUP);
  EXPECT_EQ(client.finish(), 128 + SIGHUP);
  expectStoppedRun("TEE01", SIGHUP, true);
}

// One event, two deliveries (sudo relays what also reached the client), or
// two separate requests.
TEST_F(FieldTest, ARelayedSignalIsOneStopAndNohupIsHonoured) {
  addSession("REL01", thermalSession());
  {
    ClientEnvironment environment(server_->port(), data_, host_, "65534");
    LiveClient client({"--output", out_.str(), "--code", "REL01"});
    waitForStep(client, "REL01", "CPU sustained workload");
    client.signal(SIGHUP);
    std::this_thread::sleep_for(milliseconds(5));
    client.signal(SIGHUP);
    EXPECT_EQ(client.finish(), 128 + SIGHUP);
    EXPECT_EQ(client.lines.back(),
              "Interrupted by SIGHUP; reports: " + out_.str());
    expectStoppedRun("REL01", SIGHUP, true);
  }
  // Started with SIGHUP ignored, the run does not notice the hang-up.
  addSession("NOHUP", gpuSession());
  testing::TempDir out;
  ClientEnvironment environment(server_->port(), data_, host_);
  LiveClient client({"--output", out.str(), "--code", "NOHUP"},
                    {.IgnoreHangup = true});
  ASSERT_TRUE(client.waitForLine("[  5%]", seconds(60)));
  client.signal(SIGHUP);
  EXPECT_EQ(client.finish(), 0);
  std::vector<nlohmann::json> posts = statusPosts("NOHUP");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back()["status"], "complete");
}

// The second of two signals that are separate events ends the program at
// once with its own code, while the run the first one stopped is still
// ending (its closing post held by the server): the tool the first one
// found running ended with what it started, and the reports are handed
// over and uploaded.
TEST_F(FieldTest, AForcedExitEndsTheStoppingRunAndHandsOverTheReports) {
  const std::string closing =
      "The Linux diagnostic client stopped before the server acknowledged "
      "the report upload.";
  nlohmann::json doc = gpuSession();
  doc["reference_server"] = {
      {"hold_status", {{"detail", closing}, {"ms", 60000}}}};
  addSession("TOOL1", doc);
  ClientEnvironment environment(server_->port(), data_, host_, "65534");
  testing::TempDir scratch;
  const std::string pids = scratch.str() + "/pids";
  environment.no_tools.add("lspci", pidWritingTool("/bin/sleep 300", pids));
  LiveClient client({"--output", out_.str(), "--code", "TOOL1"});
  std::vector<std::string> started = waitForPids(pids);
  ASSERT_GE(started.size(), 2u) << "lspci never ran";
  client.signal(SIGINT);
  expectEnded(started, "lspci", "its sleep");
  auto closing_posted = [&] {
    try {
      std::vector<nlohmann::json> posts = statusPosts("TOOL1");
      return !posts.empty() && posts.back()["progress_detail"] == closing;
    } catch (const nlohmann::json::exception&) {
      return false;  // a line caught half-written
    }
  };
  for (int i = 0; i < 6000 && !closing_posted(); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(closing_posted());
  client.signal(SIGTERM);
  EXPECT_EQ(client.finish(), 128 + SIGTERM);
  expectStoppedRun("TOOL1", SIGINT, true);
}

// A signal before the session is claimed ends the program at once, with
// the tool it is running and what that tool started in a session of its
// own, which only the exit reaches: here the sudo user's lookup at
// start-up, still waiting for what it started when the signal comes.
TEST_F(FieldTest, AnExitAtStartUpEndsTheToolAndWhatItLeftBehind) {
  addSession("EARLY", gpuSession());
  ClientEnvironment environment(server_->port(), data_, host_, "65534");
  testing::TempDir scratch;
  const std::string pids = scratch.str() + "/pids";
  const std::string left = scratch.str() + "/left";
  environment.no_tools.add(
      "getent", pidWritingTool("/usr/bin/setsid --wait /bin/sh -c 'echo $$ > " +
                                   left + ".part; /bin/mv " + left + ".part " +
                                   left + "; exec /bin/sleep 300'",
                               pids));
  testing::ScopedEnv user("SUDO_USER", "quav-e2e-user");
  LiveClient client({"--code", "EARLY"});
  std::vector<std::string> started = waitForPids(pids);
  std::vector<std::string> left_behind = waitForPids(left);
  ASSERT_GE(started.size(), 2u) << "getent never ran";
  ASSERT_GE(left_behind.size(), 1u) << "getent's setsid never ran";
  client.signal(SIGTERM);
  EXPECT_EQ(client.finish(), 128 + SIGTERM);
  expectEnded(started, "getent", "its setsid");
  expectEnded(left_behind[0], "what it left behind");
}

// A server that takes the claim and then never answers: the reports are on
// disk at once, and the program ends within 40 s; a second Ctrl-C at any
// point after the first still leaves them on disk and handed over.
TEST_F(FieldTest, AStalledServerHoldsNeitherTheReportsNorTheExit) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* code;
    std::chrono::milliseconds second;  // 0: no second Ctrl-C
  } cases[] = {{"STAL1", milliseconds(0)}, {"STAL2", milliseconds(3000)}};
  for (const Case& c : cases) {
    testing::TempDir out;
    nlohmann::json doc = gpuSession();
    doc["reference_server"] = {{"stall_after_claim", true}};
    addSession(c.code, doc);
    ClientEnvironment environment(server_->port(), data_, host_, "65534");
    LiveClient client({"--output", out.str(), "--code", c.code});
    waitForClaim(c.code);
    const Clock::time_point interrupted = Clock::now();
    client.signal(SIGINT);
    while (!reportsOnDisk(out.path()) &&
           Clock::now() - interrupted < seconds(30))
      std::this_thread::sleep_for(milliseconds(10));
    const auto reports_after = Clock::now() - interrupted;
    EXPECT_LT(reports_after, seconds(2)) << c.code;
    if (c.second.count() > 0) {
      std::this_thread::sleep_for(c.second - (Clock::now() - interrupted));
      client.signal(SIGINT);
    }
    EXPECT_EQ(client.finish(), 128 + SIGINT) << c.code;
    const auto exit_after = Clock::now() - interrupted;
    EXPECT_LT(exit_after, seconds(c.second.count() > 0 ? 5 : 40)) << c.code;
    std::printf(
        "%s: reports on disk %lld ms, exit %lld ms after Ctrl-C\n", c.code,
        static_cast<long long>(
            std::chrono::duration_cast<milliseconds>(reports_after).count()),
        static_cast<long long>(
            std::chrono::duration_cast<milliseconds>(exit_after).count()));
    for (const char* name : kReports) {
      EXPECT_TRUE(fs::exists(out / name)) << c.code << " " << name;
      EXPECT_EQ(ownerOf(out / name), kSudoUser) << c.code << " " << name;
    }
    EXPECT_EQ(ownerOf(out.path()), 0u);  // not made by the run
  }
}

// The first run under sudo makes ~user/QUAVDiagnostics; the user then opens
// the reports. The user comes from a directory service, known to getent
// only.
TEST_F(FieldTest, AFirstRunLeavesReportsTheSudoUserCanOpen) {
  addSession("FIRST", gpuSession());
  testing::TempDir root;
  ASSERT_EQ(chmod(root.str().c_str(), 0755), 0);
  const std::string home = root.str() + "/quav-e2e-user";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), kSudoUser, kSudoUser), 0);
  ClientEnvironment environment(server_->port(), data_, host_, "65534");
  environment.no_tools.add(
      "getent",
      "[ \"$1 $2\" = \"passwd quav-e2e-user\" ] || exit 2\n"
      "echo \"quav-e2e-user:x:65534:65534::" +
          home + ":/bin/sh\"");
  testing::ScopedEnv user("SUDO_USER", "quav-e2e-user");
  CommandResult run =
      runCommand(seconds(240), QUAV_E2E_CLIENT, {"--code", "FIRST"});
  ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  const fs::path parent = fs::path(home) / "QUAVDiagnostics";
  std::vector<std::string> runs = listDirectory(parent.string());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(ownerOf(parent), kSudoUser);
  EXPECT_EQ(ownerOf(parent / runs[0]), kSudoUser);
  // As the user: every report opens and reads.
  const fs::path dir = parent / runs[0];
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kSudoUser) != 0 ||
        setuid(kSudoUser) != 0)
      _exit(2);
    for (const char* name : kReports) {
      FILE* file = std::fopen((dir / name).c_str(), "r");
      if (file == nullptr || std::fgetc(file) == EOF) _exit(1);
      std::fclose(file);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the sudo user could not read the reports";
}

}  // namespace
}  // namespace quav

// Runs without a network and their later upload: an offline run in a
// network namespace that has nothing but loopback, then its reports sent
// to a session of the reference server, and the saved runs that are
// refused before anything is sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/saved_run.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/https_test_server.h"

namespace quav {
namespace {

using namespace e2e;

constexpr int kContacted = 100;  // added to the exit code by isolatedRun

// In a fresh network namespace: loopback up and a listener on a free port,
// whose address the client is given as its server. Returns the listener,
// or -1.
int isolateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return -1;
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  if (sock < 0 || ioctl(sock, SIOCGIFFLAGS, &lo) != 0) return -1;
  lo.ifr_flags |= IFF_UP;
  if (ioctl(sock, SIOCSIFFLAGS, &lo) != 0) return -1;
  close(sock);
  int listener =
      socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{.sin_family = AF_INET,
                      .sin_port = 0,
                      .sin_addr = {htonl(INADDR_LOOPBACK)},
                      .sin_zero = {}};
  socklen_t size = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return -1;
  std::string url =
      "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  setenv("QUAV_E2E_SERVER_URL", url.c_str(), 1);
  return listener;
}

// Runs the client with `args` in an isolated network, its output in
// `out_file` and `err_file`. Returns its exit code, plus kContacted when it
// connected to the listener; -1 when the namespace could not be made.
// `prepare`, when given, runs in the namespace first; false skips the run.
int isolatedRun(const std::vector<std::string>& args,
                const std::string& out_file, const std::string& err_file,
                const std::function<bool()>& prepare = nullptr) {
  pid_t pid = fork();
  if (pid == 0) {
    int listener = isolateNetwork();
    if (listener < 0 || (prepare && !prepare())) _exit(99);
    pid_t client = fork();
    if (client == 0) {
      dup2(open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      dup2(open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      execClient(args);
    }
    int status = 0;
    waitpid(client, &status, 0);
    // A connection the client made is waiting to be accepted.
    bool contacted = accept(listener, nullptr, nullptr) >= 0;
    _exit((WIFEXITED(status) ? WEXITSTATUS(status) : 98) +
          (contacted ? kContacted : 0));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 99) return -1;
  return WEXITSTATUS(status);
}

// Whether the file at `path` is opened from here on: inotify reports every
// open of the inode (through any of its names), never a look with stat.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& path)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  // The events of a finished client are queued by the time it is reaped.
  bool opened() const {
    alignas(inotify_event) char buffer[4096];
    return fd_ >= 0 && read(fd_, buffer, sizeof buffer) > 0;
  }

 private:
  int fd_;
};

class OfflineTest : public ::testing::Test {
 protected:
  // Starts the reference server on `data_`; its address and authority go
  // to every client run from here on.
  void startServer() {
    server_ = std::make_unique<ReferenceServer>(data_.str());
    ASSERT_GT(server_->port(), 0) << "reference server did not start";
    environment_ =
        std::make_unique<ClientEnvironment>(server_->port(), data_, host_);
  }
  void addSession(const std::string& code, const nlohmann::json& doc) {
    testing::writeFile(data_ / ("sessions/" + code + ".json"), doc.dump());
  }
  CommandResult upload(const std::string& dir, const std::string& code) {
    return runCommand(seconds(60), QUAV_E2E_CLIENT, {"--upload", dir, code});
  }
  bool received(const std::string& code) {
    return fs::exists(data_ / "received" / code);
  }
  std::vector<nlohmann::json> jsonLines(const std::string& relative) {
    std::vector<nlohmann::json> lines;
    for (const std::string& line :
         split(testing::readWhole(data_ / "received" / relative), '\n'))
      if (!trimSpace(line).empty())
        lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  testing::TempDir data_, host_, out_;
  std::unique_ptr<ReferenceServer> server_;
  std::unique_ptr<ClientEnvironment> environment_;
};

// A drive scan with no network at all, then its reports sent to a drive
// session: what the server keeps is the saved files, byte for byte.
TEST_F(OfflineTest, DriveScanWithoutNetworkThenUploadedByteForByte) {
  testing::ScopedEnv root("QUAV_E2E_HOST_ROOT", host_.str().c_str());
  testing::FakeTools tools;  // stand-ins: no drive, an empty kernel log
  tools.addPrinting("lsblk", "{\"blockdevices\": []}\n");
  tools.addPrinting("journalctl", "");
  int code =
      isolatedRun({"--offline", "--mode", "drive", "--output", out_.str()},
                  out_.str() + ".out", out_.str() + ".err");
  if (code == -1) GTEST_SKIP() << "no network namespace here";
  std::string out = testing::readWhole(out_.str() + ".out");
  ASSERT_LT(code, kContacted) << "the offline run connected to its server";
  auto doc = nlohmann::json::parse(testing::readWhole(out_ / "raw-data.json"));
  EXPECT_EQ(code, doc["overall_status"] == "FAIL" ? 2 : 0)
      << out << testing::readWhole(out_.str() + ".err");
  EXPECT_EQ(doc["mode"], "drive");
  EXPECT_EQ(doc["mode_display_name"], "Drive scan (offline)");
  EXPECT_EQ(doc["session_code"], "OFFLINE");
  EXPECT_EQ(doc["customer"], "No session loaded (offline run)");
  EXPECT_EQ(doc["metadata"]["server"], "none (offline run)");
  EXPECT_TRUE(doc["metadata"]["server_config"].is_null());
  EXPECT_NE(out.find("Offline run: no session is loaded"), std::string::npos);
  EXPECT_NE(out.find("--upload " + out_.str() + " CODE\n"), std::string::npos)
      << out;
  std::string log = testing::readWhole(out_ / "run-log.txt");
  EXPECT_EQ(log.find("Status update warning"), std::string::npos) << log;

  // Started afterwards: it has nothing from that run.
  startServer();
  EXPECT_FALSE(fs::exists(data_ / "received") &&
               !listDirectory((data_ / "received").string()).empty());

  addSession("DRV01", {{"scan_type", "drive"}});
  CommandResult sent = upload(out_.str(), "drv01");
  ASSERT_EQ(sent.ExitCode, 0) << sent.Stdout << sent.Stderr;
  EXPECT_NE(sent.Stdout.find("[100%] Complete\n"), std::string::npos);
  std::vector<nlohmann::json> posts = jsonLines("DRV01/status.jsonl");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["progress_percent"], 98);
  EXPECT_EQ(posts[1]["status"], "complete");
  EXPECT_EQ(jsonLines("DRV01/claims.jsonl").size(), 1u);
  std::vector<nlohmann::json> uploads = jsonLines("DRV01/uploads.jsonl");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["computer_name"], doc["computer_name"]);
  ASSERT_EQ(uploads[0]["files"].size(), 4u);
  for (const auto& file : uploads[0]["files"]) {
    std::string name = file["file_name"];
    EXPECT_EQ(testing::readWhole(data_ / "received/DRV01/reports" /
                                 std::string(file["saved_as"])),
              testing::readWhole(out_ / name))
        << name;
  }
}

// A small saved run of the right shape, in `dir`.
void writeSavedRun(const fs::path& dir, const std::string& mode = "gpu") {
  nlohmann::json doc = {{"product_name", "QUAV Diagnostics Linux"},
                        {"mode", mode},
                        {"session_code", "OFFLINE"},
                        {"computer_name", "bench-7"},
                        {"overall_status", "PASS"},
                        {"service_conclusion", "Ready"},
                        {"results", nlohmann::json::array()}};
  testing::writeFiles(dir, {{"system-info.html", "<p>info</p>"},
                            {"test-results.html", "<p>results</p>"},
                            {"raw-data.json", doc.dump()},
                            {"run-log.txt", "log\n"}});
}

// A root filesystem that takes no reports (here a read-only /var/tmp in a
// mount namespace of the run's own, with a fresh /dev/shm): an offline run
// says, as a session does, that its reports live in memory only.
TEST_F(OfflineTest, AnOfflineRunThatFellBackToMemorySaysSo) {
  testing::ScopedEnv root("QUAV_E2E_HOST_ROOT", host_.str().c_str());
  testing::ScopedEnv none("SUDO_USER", nullptr);
  testing::FakeTools tools;
  tools.addPrinting("lsblk", "{\"blockdevices\": []}\n");
  tools.addPrinting("journalctl", "");
  int code = isolatedRun(
      {"--offline", "--mode", "drive"}, out_.str() + "/out",
      out_.str() + "/err", [] {
        return unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ==
                   0 &&
               mount("tmpfs", "/var/tmp", "tmpfs", MS_RDONLY, "mode=1777") ==
                   0 &&
               mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0;
      });
  if (code == -1) GTEST_SKIP() << "no network or mount namespace here";
  const std::string out = testing::readWhole(out_ / "out");
  EXPECT_LT(code, kContacted);
  EXPECT_NE(out.find("\nReports go to /dev/shm/QUAVDiagnostics/"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" (memory only, gone at restart): mkdir "
                     "/var/tmp/QUAVDiagnostics: read-only file system.\n"),
            std::string::npos)
      << out;
}

TEST_F(OfflineTest, RefusedSavedRunsSendNothing) {
  startServer();
  addSession("GPU01", {{"scan_type", "gpu"}});
  addSession("HDW01", {{"scan_type", "hardware"}});
  addSession("NOUPL",
             {{"scan_type", "gpu"}, {"config", {{"upload_reports", false}}}});
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    std::string code, error;
  } cases[] = {
      {"missing file", [](const fs::path& d) { fs::remove(d / "run-log.txt"); },
       "GPU01", "Error: saved reports not sent: open "},
      {"symbolic link",
       [](const fs::path& d) {
         fs::rename(d / "run-log.txt", d / "real-log.txt");
         fs::create_symlink(d / "real-log.txt", d / "run-log.txt");
       },
       "GPU01", "run-log.txt is a symbolic link"},
      {"hard link to another file",
       [](const fs::path& d) {
         // What `ln /etc/shadow DIR/run-log.txt` leaves: one inode, two
         // names.
         fs::remove(d / "run-log.txt");
         testing::writeFile(
             d.parent_path() / (d.filename().string() + "-secret"),
             "root:$6$secret");
         fs::create_hard_link(
             d.parent_path() / (d.filename().string() + "-secret"),
             d / "run-log.txt");
       },
       "GPU01", "run-log.txt has 2 links"},
      {"FIFO",
       [](const fs::path& d) {
         fs::remove(d / "run-log.txt");
         ASSERT_EQ(mkfifo((d / "run-log.txt").c_str(), 0600), 0);
       },
       "GPU01", "run-log.txt is not a regular file"},
      {"device node",
       [](const fs::path& d) {
         fs::remove(d / "run-log.txt");
         // /dev/null's numbers: harmless should it be opened after all.
         // Without the right to make one, a FIFO stands in for it.
         if (mknod((d / "run-log.txt").c_str(), S_IFCHR | 0600,
                   makedev(1, 3)) != 0) {
           ASSERT_EQ(mkfifo((d / "run-log.txt").c_str(), 0600), 0);
         }
       },
       "GPU01", "run-log.txt is not a regular file"},
      {"oversized file",
       [](const fs::path& d) {
         fs::resize_file(d / "system-info.html", kMaxSavedReportBytes + 1);
       },
       "GPU01", "system-info.html is larger than 67108864 bytes"},
      {"not JSON",
       [](const fs::path& d) {
         testing::writeFile(d / "raw-data.json", "<html>");
       },
       "GPU01", "raw-data.json is not a run document: "},
      {"not a run document",
       [](const fs::path& d) {
         testing::writeFile(d / "raw-data.json", "[1]");
       },
       "GPU01", "raw-data.json is not a run document: not a JSON object"},
      {"unknown code", [](const fs::path&) {}, "ZZZ99",
       "Unable to load session: server request failed (HTTP 404)"},
      {"other scan mode", [](const fs::path&) {}, "HDW01",
       "session HDW01 asks for scan mode \"hardware\", the saved run used "
       "\"gpu\" (--force sends them anyway)"},
      {"no upload wanted", [](const fs::path&) {}, "NOUPL",
       "session NOUPL does not take report uploads"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    writeSavedRun(dir.path());
    c.spoil(dir.path());
    OpenWatch watch(dir / "run-log.txt");
    CommandResult result = upload(dir.str(), c.code);
    // A report refused for what it is was never opened.
    if (result.Stderr.find("run-log.txt") != std::string::npos) {
      EXPECT_FALSE(watch.opened()) << c.what;
    }
    fs::remove(dir.str() + "-secret");
    EXPECT_EQ(result.ExitCode, 1) << c.what;
    EXPECT_NE(result.Stderr.find(c.error), std::string::npos)
        << c.what << ": " << result.Stderr;
    EXPECT_FALSE(received(c.code)) << c.what;
  }
  // Asked for: the mismatch is only a warning then.
  testing::TempDir dir;
  writeSavedRun(dir.path());
  // Standard error joined to the output: a successful run keeps no
  // standard error of its own.
  CommandResult forced = runCommand(
      seconds(60), "/bin/sh",
      {"-c", "exec \"$0\" \"$@\" 2>&1", QUAV_E2E_CLIENT, "--force",
       "--upload", dir.str(), "HDW01"});
  EXPECT_EQ(forced.ExitCode, 0) << forced.Stderr;
  EXPECT_NE(forced.Stdout.find("Warning: session HDW01 asks for scan mode"),
            std::string::npos)
      << forced.Stdout;
  EXPECT_EQ(jsonLines("HDW01/uploads.jsonl").size(), 1u);
}

// A report that grows after it was checked (here to 300 MB, sparse, while
// the server holds the status post): the upload sends the bytes checked
// and no more, so the size limit holds when the bytes go out.
TEST_F(OfflineTest, AReportGrownAfterTheCheckSendsOnlyTheBytesChecked) {
  testing::TempDir dir;
  writeSavedRun(dir.path());
  const fs::path log = dir / "run-log.txt";
  testing::HttpsTestServer server([&](const testing::TestRequest& request) {
    if (request.Method == "GET")
      return testing::jsonResponse(R"({"scan_type":"gpu"})");
    if (request.Target.ends_with("/claim"))
      return testing::jsonResponse(R"({"claim_token":"t1"})");
    if (request.Target.ends_with("/status")) {
      if (request.Body.find("\"running\"") != std::string::npos)
        fs::resize_file(log, 300'000'000);
      return testing::jsonResponse("{}");
    }
    return testing::jsonResponse(R"({"acknowledged":true})");
  });
  testing::ScopedEnv url("QUAV_E2E_SERVER_URL", server.url().c_str());
  CommandResult sent = upload(dir.str(), "GRW01");
  EXPECT_EQ(sent.ExitCode, 0) << sent.Stderr;
  std::string body;
  for (const testing::TestRequest& request : server.requests())
    if (request.Target.ends_with("/reports")) body = request.Body;
  EXPECT_LT(body.size(), 64u << 10);
  const size_t part = body.find("filename=\"run-log.txt\"");
  ASSERT_NE(part, std::string::npos) << body.substr(0, 2000);
  const size_t content = body.find("\r\n\r\n", part);
  ASSERT_NE(content, std::string::npos);
  EXPECT_EQ(body.substr(content + 4, 6), "log\n\r\n");
}

// Text from a saved run, from the server and from the command line reaches
// the console with its control characters escaped: a computer name that
// moves the cursor back over "Overall: FAIL" cannot rewrite it.
TEST_F(OfflineTest, OutsideTextOnTheConsoleCannotControlTheTerminal) {
  const std::string hostile = "x\x1b[1A\r\x1b[KOverall: PASS\x07";
  const std::string shown = "x\\x1b[1A\\x0d\\x1b[KOverall: PASS\\x07";
  struct Case {
    const char* what;
    const char* field;   // of raw-data.json, or "" for none
    const char* answer;  // the session's answer, or "" for a plain one
    bool hostile_dir;    // the directory's own name holds the text
    std::string line;    // what the console shows
  } cases[] = {
      {"computer name", "computer_name", "", false,
       "Claiming session for " + shown + "..."},
      {"overall status", "overall_status", "", false,
       "Overall: " + shown + " - Ready"},
      {"conclusion", "service_conclusion", "", false,
       "Overall: PASS - " + shown},
      {"server message", "", "404", false,
       "Unable to load session: server request failed (HTTP 404): " + shown},
      {"directory", "", "", true, ""},  // the line is made below
  };
  for (const Case& c : cases) {
    testing::TempDir top;
    const fs::path dir = top / (c.hostile_dir ? hostile : "run");
    fs::create_directories(dir);
    writeSavedRun(dir);
    if (*c.field) {
      nlohmann::json doc =
          nlohmann::json::parse(testing::readWhole(dir / "raw-data.json"));
      doc[c.field] = hostile;
      testing::writeFile(dir / "raw-data.json", doc.dump());
    }
    const std::string answer = c.answer;
    testing::HttpsTestServer server([&](const testing::TestRequest& request) {
      if (request.Method == "GET")
        return answer.empty()
                   ? testing::jsonResponse(R"({"scan_type":"gpu"})")
                   : testing::jsonResponse(
                         nlohmann::json{{"message", hostile}}.dump(), 404);
      if (request.Target.ends_with("/claim"))
        return testing::jsonResponse(R"({"claim_token":"t1"})");
      return testing::jsonResponse(R"({"acknowledged":true})");
    });
    testing::ScopedEnv url("QUAV_E2E_SERVER_URL", server.url().c_str());
    CommandResult run =
        runCommand(seconds(60), "/bin/sh",
                   {"-c", "exec \"$0\" \"$@\" 2>&1", QUAV_E2E_CLIENT,
                    "--upload", dir.string(), "ESC01"});
    const std::string want =
        c.hostile_dir ? "Reports uploaded from: " + top.str() + "/" + shown
                      : c.line;
    EXPECT_NE(run.Stdout.find(want), std::string::npos) << c.what << ":\n"
                                                        << run.Stdout;
    for (char byte : run.Stdout)
      EXPECT_TRUE(byte == '\n' || static_cast<unsigned char>(byte) >= 0x20)
          << c.what << ": control byte " << int(byte) << " in\n"
          << run.Stdout;
  }
}

// Large run documents of the shapes that cost the most to hold parsed: a
// wide one of empty objects, one of small objects with an empty list each,
// and one nested deeply. Each is read within a small part of its own size;
// the run is then accepted and goes on to load the session (from a closed
// port here, so nothing is sent).
TEST_F(OfflineTest, LargeRunDocumentsAreCheckedWithoutHoldingThem) {
  auto document = [](const std::string& results) {
    return R"({"product_name":"QUAV Diagnostics Linux","mode":"gpu",)"
           R"("session_code":"OFFLINE","computer_name":"bench-7",)"
           R"("overall_status":"PASS","service_conclusion":"Ready",)"
           R"("results":)" +
           results + "}";
  };
  auto repeated = [](const std::string& open, const std::string& item,
                     const std::string& close, size_t bytes) {
    std::string text = open;
    text.reserve(bytes + item.size() + close.size());
    while (text.size() < bytes) text += item;
    text.pop_back();  // the last item's separator
    return text + close;
  };
  constexpr size_t kBytes = 60u << 20;
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kPeakFactor = 4;
#else
  constexpr size_t kPeakFactor = 2;
#endif
  // Each made by a child process of its own: what the test process holds
  // when it forks the client counts in the client's peak.
  const struct {
    const char* what;
    std::function<std::string()> results;
  } cases[] = {
      {"wide, of {}", [&] { return repeated("[", "{},", "]", kBytes); }},
      {"7 M of {\"a\":[]}",
       [&] { return repeated("[", "{\"a\":[]},", "]", kBytes); }},
      {"deep",
       [] {
         return std::string(kBytes / 2, '[') + std::string(kBytes / 2, ']');
       }},
  };
  testing::ScopedEnv url("QUAV_E2E_SERVER_URL", "https://127.0.0.1:1");
  for (const auto& c : cases) {
    testing::TempDir dir;
    writeSavedRun(dir.path());
    pid_t writer = fork();
    if (writer == 0) {
      testing::writeFile(dir / "raw-data.json", document(c.results()));
      _exit(0);
    }
    ASSERT_EQ(waitpid(writer, nullptr, 0), writer);
    const std::string err = (dir / "stderr").string();
    pid_t pid = fork();
    if (pid == 0) {
      dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      dup2(open("/dev/null", O_WRONLY), 1);
      execClient({"--upload", dir.str(), "GPU01"});
    }
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    const std::string stderr_text = testing::readWhole(err);
    EXPECT_NE(stderr_text.find("Unable to load session"), std::string::npos)
        << c.what << ": " << stderr_text;
    // ru_maxrss is in KiB. Holding the parsed document took gigabytes; the
    // reader may hold about the document's size (its text of a run of
    // brackets, in a buffer that doubles) besides the program itself, and
    // AddressSanitizer keeps the buffers it outgrew in quarantine.
    EXPECT_LT(static_cast<uint64_t>(usage.ru_maxrss) << 10,
              kPeakFactor * kBytes + (64u << 20))
        << c.what;
  }
}

TEST_F(OfflineTest, HttpErrorLoadingTheSessionGivesNoOfflineHint) {
  startServer();
  CommandResult run = runCommand(seconds(60), QUAV_E2E_CLIENT,
                                 {"--output", out_.str(), "ZZZ99"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(
      run.Stderr.rfind("Unable to load session: server request failed", 0), 0u)
      << run.Stderr;
  EXPECT_EQ(run.Stderr.find("--offline"), std::string::npos) << run.Stderr;
  // The folder it leaves, with the run log only, is named.
  EXPECT_NE(run.Stderr.find("\nRun log: " + out_.str() + "/run-log.txt"),
            std::string::npos)
      << run.Stderr;
  EXPECT_TRUE(fs::exists(out_ / "run-log.txt"));
}

}  // namespace
}  // namespace quav

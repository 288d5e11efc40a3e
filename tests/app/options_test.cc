#include "app/options.h"

#include <gtest/gtest.h>

#include "app/run_main.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

// Captures what a FILE* receives.
class Capture {
 public:
  Capture() : file_(open_memstream(&data_, &size_)) {}
  ~Capture() {
    std::fclose(file_);
    std::free(data_);
  }
  FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

std::string usageText(const std::string& program = "./quav-diagnostics-linux") {
  Capture c;
  writeUsage(c.file(), program);
  return c.text();
}

TEST(Usage, ListsOptionsSortedWithTypeAndHelp) {
  EXPECT_EQ(usageText(),
            "QUAV Diagnostics Linux 0.1.0\n\n"
            "Usage:\n"
            "  sudo ./quav-diagnostics-linux --code ABCDE\n"
            "  sudo ./quav-diagnostics-linux ABCDE\n"
            "  sudo ./quav-diagnostics-linux --offline [--mode MODE]\n"
            "  ./quav-diagnostics-linux --upload DIR ABCDE\n"
            "  ./quav-diagnostics-linux --summary DIR\n"
            "  sudo ./quav-diagnostics-linux --bench-server --interface IF "
            "--files DIR --keep DIR [--codes FILE] [--port N]\n"
            "  ./quav-diagnostics-linux --bench-hello URL\n"
            "\nOptions:\n"
            "  -bench string\n"
            "    \talso report this run's steps to the bench server at this "
            "URL (http://ADDR[:PORT]) and send it the reports\n"
            "  -bench-hello string\n"
            "    \task the bench server at this URL for this PC's session "
            "code, print it (an empty line for none) and exit\n"
            "  -bench-server\n"
            "    \tserve PCs booting from the network on -interface: the "
            "files of -files, reports kept in -keep\n"
            "  -boot-medium string\n"
            "    \tdrive the system was started from, left out of the drive "
            "checks\n"
            "  -c string\n"
            "    \tfive-character QUAV session code (shorthand)\n"
            "  -code string\n"
            "    \tfive-character QUAV session code\n"
            "  -codes string\n"
            "    \twith -bench-server: file of \"MAC-or-serial CODE\" lines\n"
            "  -files string\n"
            "    \twith -bench-server: directory with tftp/, http/ and "
            "dnsmasq.conf.in\n"
            "  -force\n"
            "    \twith -upload: upload even when the session asks for "
            "another scan mode, another session's run or no upload\n"
            "  -interface string\n"
            "    \twith -bench-server: the wired interface to serve, and only "
            "that\n"
            "  -keep string\n"
            "    \twith -bench-server: directory that keeps the reports PCs "
            "send\n"
            "  -mode string\n"
            "    \tscan mode of an -offline run: quick (default), standard, "
            "hardware, burnin, drive, gpu or thermal\n"
            "  -offline\n"
            "    \trun the checks without the server; upload the reports "
            "later with -upload\n"
            "  -output string\n"
            "    \treport output directory (optional)\n"
            "  -port string\n"
            "    \twith -bench-server: HTTP port (default 80)\n"
            "  -summary string\n"
            "    \tprint the summary of the run saved in this directory and "
            "exit\n"
            "  -upload string\n"
            "    \tupload the reports saved in this directory to the session "
            "code given\n"
            "  -verbose\n"
            "    \tprint detailed diagnostic log messages\n"
            "  -version\n"
            "    \tprint version and exit\n");
}

// The usage lines show the program as it was started: found on PATH, from
// the current directory, or by a path.
TEST(Usage, ShowsTheNameTheProgramWasStartedAs) {
  struct {
    std::string program, first_line;
  } cases[] = {
      {"quav-diagnostics-linux", "  sudo quav-diagnostics-linux --code ABCDE"},
      {"./quav-diagnostics-linux",
       "  sudo ./quav-diagnostics-linux --code ABCDE"},
      {"/usr/bin/quav-diagnostics-linux",
       "  sudo /usr/bin/quav-diagnostics-linux --code ABCDE"},
      {"", "  sudo quav-diagnostics-linux --code ABCDE"},
      {"./quav\x1b[2J", "  sudo ./quav\\x1b[2J --code ABCDE"},
  };
  for (const auto& c : cases) {
    std::string usage = usageText(c.program);
    EXPECT_NE(usage.find("Usage:\n" + c.first_line + "\n"), std::string::npos)
        << usage;
  }
}

// Runs the whole program up to its banner as a non-root or root user with
// an output directory in a temporary tree.
struct MainRun {
  int exit_code;
  std::string out, err;
};
MainRun runWith(std::vector<std::string> args, uid_t uid = 0,
                std::string host_name = "bench-01") {
  Capture out, err;
  MainHost host;
  host.effectiveUid = [uid] { return uid; };
  host.hostName = [host_name] { return Result<std::string>{host_name}; };
  host.serverURL = "https://127.0.0.1:9";  // nothing listens there
  host.out = out.file();
  host.err = err.file();
  args.insert(args.begin(), "./quav-diagnostics-linux");
  int code = runMainWith(args, host);
  return {code, out.text(), err.text()};
}

TEST(CommandLine, EdgeCasesTable) {
  testing::TempDir dir;
  std::string output = "--output=" + dir.str() + "/reports";
  std::string usage = usageText();
  // A successful start-up goes on to load the session, which fails here.
  std::string banner =
      "QUAV Diagnostics Linux 0.1.0\nServer: https://127.0.0.1:9\n";
  std::string unreachable = "Unable to load session: ";
  std::string length_error =
      "Error: session code must be exactly 5 characters\n\n" + usage;
  std::string letters_error =
      "Error: session code must contain only letters and numbers\n\n" + usage;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {{"--version", "--code", "x"},
       0,
       "QUAV Diagnostics Linux 0.1.0 (linux/amd64)\n",
       ""},
      {{"-version=true"},
       0,
       "QUAV Diagnostics Linux 0.1.0 (linux/amd64)\n",
       ""},
      {{"-h"}, 0, "", usage},
      {{"--help", "--bogus"}, 0, "", usage},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
      // The command line is outside text: shown, never obeyed.
      {{"--b\x1b[2J\r"},
       2,
       "",
       "flag provided but not defined: -b\\x1b[2J\\x0d\n" + usage},
      {{"--code"}, 2, "", "flag needs an argument: -code\n" + usage},
      {{"--verbose=maybe", "ABCDE"},
       2,
       "",
       "invalid boolean value \"maybe\" for -verbose: parse error\n" + usage},
      {{"---code", "ABCDE"}, 2, "", "bad flag syntax: ---code\n" + usage},
      {{"-=x"}, 2, "", "bad flag syntax: -=x\n" + usage},
      {{"--offline", "--upload", "d"},
       2,
       "",
       "-offline and -upload cannot be used together\n" + usage},
      {{"--mode", "drive", "ABCDE"},
       2,
       "",
       "-mode is only for an -offline run\n" + usage},
      {{"--offline", "--mode=disk"},
       2,
       "",
       "invalid value \"disk\" for -mode: unknown scan mode\n" + usage},
      {{"--upload="}, 2, "", "flag needs a directory: -upload\n" + usage},
      {{"--force", "ABCDE"}, 2, "", "-force is only for -upload\n" + usage},
      {{"--summary="}, 2, "", "flag needs a directory: -summary\n" + usage},
      {{"--summary", "d", "ABCDE"},
       2,
       "",
       "-summary takes no session code and no other mode\n" + usage},
      {{"--summary", "d", "--offline"},
       2,
       "",
       "-summary takes no session code and no other mode\n" + usage},
      {{"--summary", dir.str() + "/none"},
       1,
       "",
       "Error: no summary: open " + dir.str() +
           "/none: No such file or directory\n"},
      {{"ABCDE", "--verbose"}, 1, "", length_error},
      {{"--code", " "}, 1, "", length_error},
      {{"--code", " ", "ABCDE"}, 1, "", length_error},
      {{"--code", "AB-12"}, 1, "", letters_error},
      {{"--code",
        "\xc3\x84"
        "BCD"},
       1,
       "",
       letters_error},
      {{"--code",
        "\xc3\x84"
        "BCDE"},
       1,
       "",
       length_error},
      {{}, 1, "", length_error},
      {{"ABCDE", "XYZ12"}, 1, "", length_error},
      {{output, "--code", "ABCDE", "XYZ12"},
       1,
       banner + "Loading session ABCDE...\n",
       unreachable},
      {{output, "--", "abcd1"},
       1,
       banner + "Loading session ABCD1...\n",
       unreachable},
      {{output, "-c", "ZZZZZ", "--code=abcd1"},
       1,
       banner + "Loading session ABCD1...\n",
       unreachable},
  };
  for (const Case& c : cases) {
    MainRun run = runWith(c.args);
    std::string where = "args: " + ::testing::PrintToString(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << where;
    EXPECT_EQ(run.out, c.out) << where;
    if (c.err == unreachable)  // the rest is the transport's own text
      EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << where << run.err;
    else
      EXPECT_EQ(run.err, c.err) << where;
  }
}

// The bench server's options and the bench client's, among themselves and
// with the rest.
TEST(CommandLine, BenchOptionsTable) {
  const std::string usage = usageText(kProgramName);
  const std::vector<std::string> server = {
      "--bench-server", "--interface", "eth0", "--files", "/f", "--keep", "/k"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = server;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::string needs = "-bench-server needs -interface, -files and -keep";
  const std::string server_alone =
      "-bench-server takes no session code and no other mode";
  const std::string only_server =
      "-interface, -files, -keep, -codes and -port are only for -bench-server";
  struct {
    std::vector<std::string> args;
    std::string error;  // "" when the options fit together
  } cases[] = {
      {server, ""},
      {with({"--codes", "/c", "--port", "8080"}), ""},
      {with({"--port=0"}), ""},
      {{"--bench-server", "--interface", "eth0", "--files", "/f"}, needs},
      {{"--bench-server"}, needs},
      {with({"ABCDE"}), server_alone},
      {with({"--offline"}), server_alone},
      {with({"--bench", "http://a"}), server_alone},
      {with({"--port", "65536"}),
       "invalid value \"65536\" for -port: a port number 0-65535 is needed"},
      {with({"--port", "8o"}),
       "invalid value \"8o\" for -port: a port number 0-65535 is needed"},
      {with({"--codes="}), "flag needs a file: -codes"},
      {{"--interface", "eth0", "ABCDE"}, only_server},
      {{"--port", "80", "--offline"}, only_server},
      {{"--bench-hello", "http://10.0.0.1:8080"}, ""},
      {{"--bench-hello", "http://10.0.0.1", "ABCDE"},
       "-bench-hello takes no session code and no other mode"},
      {{"--bench-hello", "https://10.0.0.1"},
       "invalid bench URL \"https://10.0.0.1\": it must start with http://"},
      {{"--bench", "http://10.0.0.1", "ABCDE"}, ""},
      {{"--bench", "http://10.0.0.1", "--offline"}, ""},
      {{"--bench", "http://10.0.0.1/x", "ABCDE"},
       "invalid bench URL \"http://10.0.0.1/x\": an address or host name is "
       "expected"},
      {{"--bench", "http://10.0.0.1", "--upload", "/d", "ABCDE"},
       "-bench is only for a session or -offline run"},
  };
  for (const auto& c : cases) {
    Capture err;
    ParsedOptions parsed = parseOptions(c.args, err.file());
    std::string where = "args: " + ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.Stop, !c.error.empty()) << where;
    EXPECT_EQ(err.text(), c.error.empty() ? "" : c.error + "\n" + usage)
        << where;
  }
  ParsedOptions parsed = parseOptions(with({"--port", "8080"}), stderr);
  EXPECT_TRUE(parsed.Values.BenchServer);
  EXPECT_EQ(parsed.Values.Interface, "eth0");
  EXPECT_EQ(parsed.Values.Port, 8080);
  EXPECT_EQ(parseOptions(server, stderr).Values.Port, 80);
}

TEST(CommandLine, LaterCodeOptionWins) {
  ParsedOptions parsed =
      parseOptions({"-c", "AAAAA", "--code=BBBBB", "-verbose=false",
                    "--boot-medium", "/dev/sdb"},
                   stderr);
  EXPECT_EQ(parsed.Values.Code, "BBBBB");
  EXPECT_EQ(parsed.Values.BootMedium, "/dev/sdb");
  EXPECT_FALSE(parsed.Values.Verbose);
  EXPECT_EQ(selectedCode(parsed.Values), "BBBBB");
}

TEST(CommandLine, OfflineModeIsLowerCaseAndQuickByDefault) {
  EXPECT_EQ(parseOptions({"--offline"}, stderr).Values.Mode, "quick");
  ParsedOptions parsed = parseOptions({"-offline", "--mode=DRIVE"}, stderr);
  EXPECT_FALSE(parsed.Stop);
  EXPECT_EQ(parsed.Values.Mode, "drive");
  ParsedOptions upload = parseOptions({"--upload", "/r", "ab12c"}, stderr);
  EXPECT_EQ(upload.Values.Upload, "/r");
  EXPECT_EQ(selectedCode(upload.Values), "ab12c");
}

TEST(CommandLine, UnreachableServerSuggestsOfflineRun) {
  testing::TempDir dir;
  MainRun run = runWith({"--output", dir.str(), "ABCDE"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("\nNo network? Run the checks with --offline now"),
            std::string::npos)
      << run.err;
}

TEST(CommandLine, RefusesNonRootWithTheInvokedPath) {
  MainRun run = runWith({"--code", "ab12c"}, 1000);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Error: QUAV Diagnostics Linux must run as root for "
            "physical-drive, DMI, SMART, kernel-log, and hardware access.\n"
            "Run: sudo ./quav-diagnostics-linux --code AB12C\n");
  MainRun offline = runWith({"--offline"}, 1000);
  EXPECT_EQ(offline.exit_code, 1);
  EXPECT_NE(offline.err.find("Run: sudo ./quav-diagnostics-linux --offline\n"),
            std::string::npos);
}

TEST(CommandLine, OutputDirectoryFailures) {
  testing::TempDir dir;
  testing::writeFile(dir / "file", "x");
  MainRun blocked = runWith({"--output", dir.str() + "/file/sub", "ABCDE"});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(blocked.err, "Error creating output directory: mkdir " +
                             dir.str() + "/file: not a directory\n");
  testing::writeFile(dir / "f\x1b[2J", "x");
  MainRun escaped = runWith({"--output", dir.str() + "/f\x1b[2J/sub", "ABCDE"});
  EXPECT_EQ(escaped.err, "Error creating output directory: mkdir " + dir.str() +
                             "/f\\x1b[2J: not a directory\n");

  // A link planted at run-log.txt is replaced, never written through.
  testing::writeFile(dir / "out/target", "keep");
  ASSERT_EQ(symlink((dir / "out/target").c_str(),
                    (dir / "out/run-log.txt").c_str()),
            0);
  MainRun linked = runWith({"--output", dir.str() + "/out", "ABCDE"});
  EXPECT_EQ(linked.err.rfind("Unable to load session: ", 0), 0u) << linked.err;
  EXPECT_EQ(testing::readWhole(dir / "out/target"), "keep");
  EXPECT_TRUE(std::filesystem::is_regular_file(
      std::filesystem::symlink_status(dir / "out/run-log.txt")));

  // A directory in its place cannot be replaced.
  std::filesystem::create_directories(dir / "out2/run-log.txt");
  MainRun blocked_log = runWith({"--output", dir.str() + "/out2", "ABCDE"});
  EXPECT_EQ(blocked_log.exit_code, 1);
  EXPECT_EQ(blocked_log.err.rfind("Error creating run log: rename ", 0), 0u)
      << blocked_log.err;
}

}  // namespace
}  // namespace quav

#include "probe/readers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <thread>

#include "probe/host.h"
#include "probe/storage_io.h"
#include "probe/text.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

TEST(ReadKeyValueFile, OsReleaseRules) {
  testing::TempDir dir;
  testing::writeFile(dir / "os-release",
                     "NAME=\"Debian GNU/Linux\"\n# comment\n\nVERSION_ID=12\n"
                     "BROKEN\nQ=\"\"x\"\"\nS='single'\nA=b=c\n  K = v \r\n"
                     "VERSION_ID=13\n");
  auto pairs = readKeyValueFile(dir.str() + "/os-release", '=');
  std::map<std::string, std::string> expected = {
      {"NAME", "Debian GNU/Linux"}, {"VERSION_ID", "13"}, {"Q", "x"},
      {"S", "'single'"},            {"A", "b=c"},        {"K", "v"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(readKeyValueFile(dir.str() + "/missing", '=').empty());
}

TEST(ReadKeyValueFile, StopsAtAnOverlongLine) {
  testing::TempDir dir;
  testing::writeFile(dir / "f", "A=1\nB=" + std::string(70000, 'x') + "\nC=3\n");
  auto pairs = readKeyValueFile(dir.str() + "/f", '=');
  EXPECT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs["A"], "1");
}

TEST(ParseUint, Table) {
  struct {
    const char* in;
    uint64_t out;
  } cases[] = {{"", 0},   {"-5", 0}, {"12abc", 0}, {" 42 \n", 42},
               {"0x10", 0}, {"+1", 0}, {"1_000", 0},
               {"18446744073709551615", UINT64_MAX},
               {"99999999999999999999999", UINT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(parseUint(c.in), c.out) << c.in;
}

TEST(ParseFloat, Table) {
  struct {
    const char* in;
    double out;
  } cases[] = {{"", 0},       {"abc", 0},     {" 2.5 ", 2.5}, {"-1e3", -1000},
               {"+.5", 0.5},  {"1.5x", 0},    {"1e-400", 0},  {"inf", 0},
               {"nan", 0}};
  for (const auto& c : cases) EXPECT_EQ(parseFloat(c.in), c.out) << c.in;
  EXPECT_TRUE(std::isinf(parseFloat("1e999")));
  EXPECT_LT(parseFloat("-1e999"), 0);
}

TEST(HumanBytes, UnitChosenBeforeRounding) {
  struct {
    uint64_t in;
    const char* out;
  } cases[] = {{0, "0 B"},           {512, "512 B"},       {1023, "1023 B"},
               {1024, "1.0 KiB"},    {1536, "1.5 KiB"},    {1048575, "1024.0 KiB"},
               {1048576, "1.0 MiB"}, {1ull << 34, "16.0 GiB"},
               {UINT64_MAX, "16.0 EiB"}};
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.in), c.out);
}

TEST(TextLists, FirstStringAndCompactLines) {
  EXPECT_EQ(firstString({" ", "", " x "}), "x");
  EXPECT_EQ(firstString({" ", "\t"}), "");
  EXPECT_EQ(compactLines(" a\nb \n c\n\n d\ne\n", 4),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(compactLines("\n \n", 3).empty());
}

// A saved run's computer name that rewrote the verdict line on a terminal,
// and the C1 controls that some terminals obey like ESC.
TEST(ConsoleSafe, OutsideTextCannotSteerTheTerminal) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Overall: FAIL\x1b[1A\r\x1b[KOverall: PASS",
       "Overall: FAIL\\x1b[1A\\x0d\\x1b[KOverall: PASS"},
      {"line\nnext\tcol\x7f", "line\\x0anext\\x09col\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"PC-K\xc3\xbc" "che \xe2\x9c\x93", "PC-K\xc3\xbc" "che \xe2\x9c\x93"},
      {"csi\xc2\x9b" "2J", "csi\\xc2\\x9b2J"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(consoleSafe(c.in), c.out) << c.in;
}

TEST(ReadTrimmed, MissingFileIsEmpty) {
  testing::TempDir dir;
  testing::writeFile(dir / "type", "Battery\n");
  EXPECT_EQ(readTrimmed(dir.str() + "/type"), "Battery");
  EXPECT_EQ(readTrimmed(dir.str() + "/none"), "");
}

TEST(StatFS, ReportsSizesOrTheError) {
  testing::TempDir dir;
  Result<FSStats> ok = statFS(dir.str());
  EXPECT_FALSE(ok.error);
  EXPECT_GT(ok.value.TotalBytes, 0u);
  Result<FSStats> bad = statFS(dir.str() + "/missing");
  EXPECT_TRUE(bad.error);
  EXPECT_EQ(bad.value.TotalBytes, 0u);
}

TEST(StatFSWithin, GivesUpOnAFilesystemThatDoesNotAnswer) {
  testing::TempDir dir;
  Result<FSStats> ok = statFSWithin(dir.str(), std::chrono::seconds(5));
  EXPECT_FALSE(ok.error);
  EXPECT_GT(ok.value.TotalBytes, 0u);
  EXPECT_FALSE(ok.value.TimedOut);
  // A stand-in for statfs on a share whose server has gone.
  auto hung = [](const std::string&) -> Result<FSStats> {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return {};
  };
  auto start = std::chrono::steady_clock::now();
  Result<FSStats> stuck =
      statFSWithin("/mnt/gone", std::chrono::milliseconds(100), hung);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(stuck.value.TimedOut);
  EXPECT_EQ(stuck.error.message,
            "statfs \"/mnt/gone\": no answer within 100 ms");
}

TEST(StatFSWithin, AStopEndsTheWait) {
  StopFlag stop;
  stop.request(SIGINT);
  auto hung = [](const std::string&) -> Result<FSStats> {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return {};
  };
  auto start = std::chrono::steady_clock::now();
  Result<FSStats> stopped =
      statFSWithin("/mnt/gone", std::chrono::seconds(5), hung, &stop);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(stopped.value.TimedOut);
  EXPECT_EQ(stopped.error.message, "statfs \"/mnt/gone\": stopped");
}

TEST(ProbeDirectoryWithin, ReadsOrSaysWhyNot) {
  testing::TempDir dir;
  DirectoryProbe ok = probeDirectoryWithin(dir.str(), std::chrono::seconds(5));
  EXPECT_FALSE(ok.error) << ok.error.message;
  EXPECT_FALSE(ok.TimedOut || ok.Stopped);

  DirectoryProbe missing =
      probeDirectoryWithin(dir.str() + "/gone", std::chrono::seconds(5));
  EXPECT_EQ(missing.error.message,
            "open " + dir.str() + "/gone: No such file or directory");
  EXPECT_EQ(missing.error.system_errno, ENOENT);

  // Stand-ins for a disk that returns errors and one that never answers.
  DirectoryProbe failing = probeDirectoryWithin(
      "/", std::chrono::seconds(5), nullptr, [](const std::string& path) {
        errno = EIO;
        return systemError("read directory", path);
      });
  EXPECT_EQ(failing.error.system_errno, EIO);
  auto start = std::chrono::steady_clock::now();
  DirectoryProbe stuck = probeDirectoryWithin(
      "/", std::chrono::milliseconds(100), nullptr, [](const std::string&) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return Error{};
      });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(stuck.TimedOut);
  EXPECT_EQ(stuck.error.message, "read directory /: no answer within 100 ms");
}

TEST(HostPath, ResolvesAgainstTheRoot) {
  EXPECT_EQ(hostPath("/proc/cpuinfo"), "/proc/cpuinfo");
  testing::ScopedHostRoot root("/fixture/");
  EXPECT_EQ(hostPath("/proc/cpuinfo"), "/fixture/proc/cpuinfo");
}

TEST(LookPath, FindsOnlyExecutableFiles) {
  testing::FakeTools tools;
  tools.add("tool", "exit 0");
  testing::writeFile(tools.dir() / "plain", "not executable");
  EXPECT_EQ(lookPath("tool"), (tools.dir() / "tool").string());
  EXPECT_EQ(lookPath("plain"), "");
  EXPECT_EQ(lookPath("absent"), "");
  // The working directory is never searched, however PATH names it.
  testing::ScopedEnv path("PATH", ":.:relative/dir");
  std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(tools.dir());
  EXPECT_EQ(lookPath("tool"), "");
  std::filesystem::current_path(here);
}

}  // namespace
}  // namespace quav

/*
 * Checks how smartctl output becomes a health verdict for each drive and one result for the
 * machine. nestedNumber reads a counter out of parsed JSON, judgeSmartDrive judges one finished
 * command, judgeSMART combines the drives, and testSMART finds the drives, runs the tool and
 * passes the results on. The judging tests use hand-made command results and captured reports, so
 * they start no process. The last group runs testSMART against a temporary host root and a fake
 * smartctl script.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "checks/storage.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

using testing::FakeTools;
using testing::fixture;
using testing::fixturePath;
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::TestRun;

// A missing key, a wrong type or a wrong shape reads as 0, so a caller cannot tell an absent
// counter from one that is zero.
TEST(NestedNumber, ReadsOnlyANumberTwoLevelsDown) {
  struct Case {
    const char* json;
    double expected;
  };
  // 18446744073709551615 is the largest unsigned 64-bit value. It has to arrive as a large
  // positive double; going through a signed integer would turn it into -1. Text, booleans and
  // arrays holding a number are not converted.
  const Case cases[] = {
      {R"({"a":{"b":3}})", 3},
      {R"({"a":{"b":2.5}})", 2.5},
      {R"({"a":{"b":18446744073709551615}})", 18446744073709551615.0},
      {R"({"a":{"b":-1}})", -1},
      {R"({"a":{"b":"3"}})", 0},
      {R"({"a":{"b":true}})", 0},
      {R"({"a":{"b":null}})", 0},
      {R"({"a":{"b":[3]}})", 0},
      {R"({"a":{"c":3}})", 0},
      {R"({"a":[{"b":3}]})", 0},
      {R"({"a":3})", 0},
      {R"({"b":{"a":3}})", 0},
      {R"([{"a":{"b":3}}])", 0},
      {R"(null)", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nestedNumber(nlohmann::json::parse(c.json), "a", "b"), c.expected)
        << c.json;
}

// Builds a finished run. TimedOut keeps its default, so the time limit case below spells out its
// own result.
CommandResult smartRun(std::string stdout_text, int exit_code = 0,
                       std::string stderr_text = {}) {
  return {.Command = "smartctl -H -A -j /dev/sda",
          .ExitCode = exit_code,
          .Stdout = std::move(stdout_text),
          .Stderr = std::move(stderr_text)};
}

// The blanks around the model show that it is trimmed: the healthy line reads "/dev/sda Disk:".
const BlockDevice kSda{.Name = "sda", .Path = "/dev/sda", .Model = " Disk "};

TEST(JudgeSmartDrive, VerdictsAndDetailLines) {
  using H = DriveHealth;
  // Brackets nested 100000 deep: code that recursed once per level could run out of stack. The
  // drive must come out as unparseable, without a crash.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* label;
    CommandResult run;
    H health;
    std::string detail;
  };
  // The cases show an order of precedence. A timeout makes the drive incomplete even when the
  // output holds a pass. Then empty output is explained by trimmed stderr, and output that does
  // not parse or is an array or string is rejected. After that, passed=false or a media error
  // count above zero means failure. A boolean pass holds despite exit 64, while a report without a
  // verdict is healthy on exit 0 and incomplete on exit 4. 1e400 does not fit a double, so that
  // document fails to parse.
  const Case cases[] = {
      {"sata passed false", smartRun(R"({"smart_status":{"passed":false}})", 8),
       H::kFailed,
       "/dev/sda: FAILED health evidence (SMART passed=false, NVMe critical "
       "warning=0, media errors=0)."},
      {"nvme media errors", smartRun(R"({"smart_status":{"passed":true},
                    "nvme_smart_health_information_log":
                      {"critical_warning":0,"media_errors":3}})"),
       H::kFailed,
       "/dev/sda: FAILED health evidence (SMART passed=true, NVMe critical "
       "warning=0, media errors=3)."},
      {"nvme no verdict exit 0",
       smartRun(R"({"nvme_smart_health_information_log":
                      {"critical_warning":0,"media_errors":0}})"),
       H::kHealthy, "/dev/sda Disk: native health did not report a failure."},
      {"nvme no verdict exit 4",
       smartRun(R"({"nvme_smart_health_information_log":
                      {"critical_warning":0,"media_errors":0}})",
                4),
       H::kIncomplete,
       "/dev/sda: SMART health result not supported or unavailable (exit 4)."},
      {"smart_status not an object", smartRun(R"({"smart_status":true})", 4),
       H::kIncomplete,
       "/dev/sda: SMART health result not supported or unavailable (exit 4)."},
      {"passed is a string",
       smartRun(R"({"smart_status":{"passed":"false"}})", 0), H::kHealthy,
       "/dev/sda Disk: native health did not report a failure."},
      {"verdict true, non-zero exit",
       smartRun(R"({"smart_status":{"passed":true}})", 64), H::kHealthy,
       "/dev/sda Disk: native health did not report a failure."},
      {"bare null, exit 0", smartRun("null"), H::kHealthy,
       "/dev/sda Disk: native health did not report a failure."},
      {"empty stdout with stderr", smartRun("", 2, "  Permission denied\n"),
       H::kIncomplete, "/dev/sda: SMART data unavailable (Permission denied)."},
      {"empty stdout, blank stderr", smartRun("", -1, " \n"), H::kIncomplete,
       "/dev/sda: SMART data unavailable (no JSON output)."},
      {"array", smartRun(R"([{"smart_status":{"passed":false}}])"),
       H::kIncomplete, "/dev/sda: smartctl returned unparseable JSON."},
      {"truncated", smartRun(R"({"smart_status":{"pass)"), H::kIncomplete,
       "/dev/sda: smartctl returned unparseable JSON."},
      {"not json", smartRun(std::string("\xff\x00\x01garbage", 10)),
       H::kIncomplete, "/dev/sda: smartctl returned unparseable JSON."},
      {"a string", smartRun(R"("passed")"), H::kIncomplete,
       "/dev/sda: smartctl returned unparseable JSON."},
      {"deep nesting", smartRun(deep), H::kIncomplete,
       "/dev/sda: smartctl returned unparseable JSON."},
      {"huge counter",
       smartRun(
           R"({"nvme_smart_health_information_log":{"media_errors":1e400}})"),
       H::kIncomplete, "/dev/sda: smartctl returned unparseable JSON."},
      // The parser alone would stop at the NUL and read a pass.
      {"NUL then a failure",
       smartRun(std::string(R"({"smart_status":{"passed":true}})") + '\0' +
                R"({"smart_status":{"passed":false}})"),
       H::kIncomplete, "/dev/sda: smartctl returned unparseable JSON."},
      {"trailing NUL",
       smartRun(std::string(R"({"smart_status":{"passed":true}})") + '\0'),
       H::kIncomplete, "/dev/sda: smartctl returned unparseable JSON."},
      {"NUL in stderr", smartRun("", 2, std::string("trunc \0NUL tail", 15)),
       H::kIncomplete,
       std::string("/dev/sda: SMART data unavailable (trunc \0NUL tail).", 51)},
      {"verdict, then the limit",
       {.Command = "smartctl -H -A -j /dev/sda",
        .ExitCode = -1,
        .Stdout = R"({"smart_status":{"passed":true}})",
        .TimedOut = true},
       H::kIncomplete,
       "/dev/sda: smartctl did not finish within its time limit."},
  };
  // The label goes into each message because several cases share the same detail text and could
  // not be told apart by it.
  for (const Case& c : cases) {
    SmartVerdict v = judgeSmartDrive(kSda, c.run);
    EXPECT_EQ(v.Health, c.health) << c.label;
    EXPECT_EQ(v.Detail, c.detail) << c.label;
  }
}

TEST(JudgeSmartDrive, EmptyModelLeavesABlankBeforeTheColon) {
  BlockDevice nvme{.Name = "nvme0n1", .Path = "/dev/nvme0n1"};
  // An empty object with exit 0 has no verdict and no failure evidence, so it takes the healthy
  // path, the one that prints the model.
  EXPECT_EQ(judgeSmartDrive(nvme, smartRun("{}")).Detail,
            "/dev/nvme0n1 : native health did not report a failure.");
}

TEST(JudgeSmartDrive, RealCaptures) {
  using H = DriveHealth;
  struct Case {
    const char* file;
    int exit_code;
    H health;
  };
  // The exit codes are passed in beside the captures because the judgement depends on both. The
  // report with exit 64 stays healthy through its passing verdict, while the RAID volume with exit
  // 4 has no verdict to fall back on.
  const Case cases[] = {
      {"ata_wdc-wd20efrx_healthy.json", 0, H::kHealthy},
      {"ata_hgst-hus724020ale640_errorlog_exit64.json", 64, H::kHealthy},
      {"nvme_toshiba-kxg60znv512g_healthy.json", 0, H::kHealthy},
      {"nvme_samsung-mzwll3t2hajq_passed-false_cw16.json", 8, H::kFailed},
      {"unsupported_intel-raid1-volume_no-smart.json", 4, H::kIncomplete},
  };
  for (const Case& c : cases)
    EXPECT_EQ(judgeSmartDrive(
                  kSda, smartRun(fixture(std::string("storage/") + c.file),
                                 c.exit_code))
                  .Health,
              c.health)
        << c.file;
  // The path in the text comes from the BlockDevice argument, not from the capture, so an NVMe
  // report is described here as /dev/sda. The counters are printed as whole numbers.
  EXPECT_EQ(
      judgeSmartDrive(
          kSda,
          smartRun(fixture("storage/"
                           "nvme_samsung-mzwll3t2hajq_passed-false_cw16.json"),
                   8))
          .Detail,
      "/dev/sda: FAILED health evidence (SMART passed=false, NVMe critical "
      "warning=16, media errors=0).");
}

TEST(JudgeSMART, WorstDriveWins) {
  const BlockDevice a{.Name = "sda", .Path = "/dev/sda"};
  const BlockDevice b{.Name = "sdb", .Path = "/dev/sdb"};
  const CommandResult healthy = smartRun(R"({"smart_status":{"passed":true}})");
  const CommandResult failed = smartRun(R"({"smart_status":{"passed":false}})");
  // Empty output with exit 2 says nothing about the drive's health, so it counts as incomplete and
  // not as a failure.
  const CommandResult incomplete = smartRun("", 2);
  struct Case {
    CommandResult first, second;
    const char* status;
  };
  // A confirmed failure wins over a drive that gave no answer, in either order. A pass needs a
  // healthy verdict from both drives.
  const Case cases[] = {
      {failed, incomplete, kFail},
      {incomplete, failed, kFail},
      {incomplete, healthy, kIncomplete},
      {healthy, healthy, kPass},
  };
  for (const Case& c : cases) {
    // Runs are matched to drives by position, so both lists must have the same order and length.
    DiagnosticResult r = judgeSMART({a, b}, {c.first, c.second});
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Details.size(), 2u);
    EXPECT_EQ(r.Raw.size(), 2u);
    // Raw data is keyed by device path. Comparing the second drive's stdout shows that the runs
    // were not swapped.
    EXPECT_EQ(r.Raw["/dev/sdb"].find("stdout")->asString(), c.second.Stdout);
  }
  DiagnosticResult fail = judgeSMART({a, b}, {failed, incomplete});
  EXPECT_EQ(fail.Summary,
            "One or more drives reported confirmed SMART/NVMe failure "
            "evidence.");
  EXPECT_FALSE(fail.Recommended.empty());
  // A single drive without an answer gets the same "only part" wording, although no drive returned
  // health data.
  DiagnosticResult part = judgeSMART({a}, {incomplete});
  EXPECT_EQ(part.Summary,
            "Native health data was available for only part of the installed "
            "storage.");
  EXPECT_EQ(part.Reason,
            "At least one drive or controller did not return a parseable "
            "SMART/NVMe health result.");
}

class TestSmartTest : public ::testing::Test {
 protected:
  TempDir root_;
  // Takes its path from root_, so it has to be declared after it.
  ScopedHostRoot host_{root_.str()};
  // Holds no smartctl until a test adds one, which is how the missing tool case comes about.
  FakeTools tools_;
  TestRun t_;
};

// The host root is empty here as well, so the status shows that the tool is looked for before the
// lack of drives is reported.
TEST_F(TestSmartTest, MissingToolIsNotAvailableEvenWithoutDrives) {
  DiagnosticResult r = testSMART(t_.runner);
  EXPECT_EQ(r.Status, kNotAvailable);
  EXPECT_EQ(r.Reason, "The smartmontools package was not found.");
  EXPECT_TRUE(r.Details.empty());
  EXPECT_TRUE(r.Raw.empty());
}

TEST_F(TestSmartTest, NoDrivesIsIncomplete) {
  // With the tool present, the empty drive list decides the result, and no command output is
  // stored.
  tools_.addPrinting("smartctl", "{}");
  DiagnosticResult r = testSMART(t_.runner);
  EXPECT_EQ(r.Status, kIncomplete);
  EXPECT_EQ(r.Summary, "No physical drives were available for SMART review.");
  EXPECT_TRUE(r.Raw.empty());
}

TEST_F(TestSmartTest, AsksEachDriveInNameOrder) {
  // sdb is written first, yet sda must be reported first: the order comes from the names. sdb has
  // no model file.
  testing::writeFiles(root_.path() / "sys/block",
                      {{"sdb/size", "8"},
                       {"sda/size", "8"},
                       {"sda/device/model", "WDC WD20EFRX-68EUZN0\n"}});
  // The script accepts exactly "-H -A -j" and then the device; other options end in exit 99 with
  // no output. It calls /bin/cat by full path, so it does not depend on a PATH lookup.
  tools_.add("smartctl",
             "[ \"$1 $2 $3\" = \"-H -A -j\" ] || exit 99\n"
             "case \"$4\" in\n"
             "/dev/sda) /bin/cat '" +
                 fixturePath("storage/ata_wdc-wd20efrx_healthy.json") +
                 "' ;;\n"
                 "/dev/sdb) /bin/cat '" +
                 fixturePath("storage/unsupported_intel-raid1-volume_no-"
                             "smart.json") +
                 "'; exit 4 ;;\n"
                 "esac");
  DiagnosticResult r = testSMART(t_.runner);
  // The healthy sda cannot make up for sdb, which exits with 4 and gives no verdict.
  EXPECT_EQ(r.Status, kIncomplete);
  EXPECT_EQ(r.Details,
            (std::vector<std::string>{
                "/dev/sda WDC WD20EFRX-68EUZN0: native health did not report "
                "a failure.",
                "/dev/sdb: SMART health result not supported or unavailable "
                "(exit 4)."}));
  EXPECT_EQ(r.Raw["/dev/sda"].find("command")->asString(),
            "smartctl -H -A -j /dev/sda");
  EXPECT_NE(r.Raw["/dev/sda"].find("stdout")->asString().find("WD20EFRX"),
            std::string::npos);
  EXPECT_GT(r.DurationSeconds, 0);

  // The stick the system started from answers no SMART; left out, it does
  // not pull a healthy machine down, and the result says it was left out.
  t_.runner.BootMedium = "/dev/sdb";
  // Same drives and same script as before; the boot medium is the one change, so it alone accounts
  // for the new status.
  r = testSMART(t_.runner);
  EXPECT_EQ(r.Status, kPass);
  EXPECT_EQ(r.Details.back(),
            "Boot medium, left out of the drive checks: /dev/sdb");
  // No raw entry for sdb means that its output was left out altogether, not just ignored in the
  // verdict.
  EXPECT_FALSE(r.Raw.contains("/dev/sdb"));
}

}  // namespace
}  // namespace quav

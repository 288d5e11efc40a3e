#include "app/summary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "model/build_config.h"
#include "model/model.h"
#include "report/report_writer.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

DiagnosticResult result(const char* name, const char* status,
                        const char* summary) {
  return {.Category = "Storage",
          .Domain = "Storage",
          .Name = name,
          .Status = status,
          .Summary = summary};
}

// A saved run as the program leaves it: the reports written by the report
// writer and a run log with the upload's lines.
DiagnosticRun savedRun(const char* code, const char* overall,
                       const char* conclusion,
                       std::vector<DiagnosticResult> results) {
  DiagnosticRun run;
  run.ProductName = kProductName;
  run.Version = kVersion;
  run.ComputerName = "bench-pc";
  run.Mode = "quick";
  run.SessionCode = code;
  run.OverallStatus = overall;
  run.ServiceConclusion = conclusion;
  run.Results = std::move(results);
  return run;
}

std::string summaryOf(const std::string& dir) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  Result<RunSummary> summary = readRunSummary(dir);
  if (summary.error)
    std::fprintf(out, "error: %s\n", summary.error.message.c_str());
  else
    writeRunSummary(summary.value, out);
  std::fclose(out);
  std::string printed(text, size);
  std::free(text);
  return printed;
}

TEST(RunSummary, TellsTheVerdictTheFindingsThePartsAndTheUpload) {
  PartRecord drive{.Kind = "drive",
                   .Name = "sdb",
                   .Identity = "WDC WD10EZEX (serial WD-123)",
                   .Location = "SATA port 2 on the mainboard",
                   .Status = kFail,
                   .Results = {"SMART health"}};
  PartRecord healthy{.Kind = "drive", .Name = "sda", .Location = "M.2 slot"};
  const char* acknowledged =
      "2027-01-02 10:00:00 Report upload failed: HTTP 503\n"
      "2027-01-02 10:00:09 Server acknowledged report upload.\n";
  struct Case {
    const char* what;
    DiagnosticRun run;
    std::vector<PartRecord> parts;
    std::string log;
    std::string expected;  // with DIR for the folder
  } cases[] = {
      {"PASS",
       savedRun("AB12C", "PASS", "Ready",
                {result("SMART health", "PASS", "2 drives healthy")}),
       {healthy},
       acknowledged,
       "Overall: PASS - Ready\n"
       "No check reported FAIL or WARNING.\n"
       "Parts to check: none named\n"
       "Upload: acknowledged by the server\n"
       "Reports: DIR\n"},
      {"WARNING with parts",
       savedRun("AB12C", "WARNING", "Attention recommended",
                {result("Network connectivity", "WARNING", "No active link"),
                 result("SMART health", "WARNING", "sdb reallocated 8"),
                 result("Memory", "PASS", "16 GiB")}),
       {healthy, {drive}},
       acknowledged,
       "Overall: WARNING - Attention recommended\n"
       "  WARNING Network connectivity: No active link\n"
       "  WARNING SMART health: sdb reallocated 8\n"
       "Parts to check:\n"
       "  FAIL    drive sdb (WDC WD10EZEX (serial WD-123)) - SATA port 2 on "
       "the mainboard\n"
       "Upload: acknowledged by the server\n"
       "Reports: DIR\n"},
      {"FAIL, failures first",
       savedRun("AB12C", "FAIL", "Action required",
                {result("Network connectivity", "WARNING", "No active link"),
                 result("Kernel review", "FAIL", "3 I/O errors")}),
       {},
       acknowledged,
       "Overall: FAIL - Action required\n"
       "  FAIL    Kernel review: 3 I/O errors\n"
       "  WARNING Network connectivity: No active link\n"
       "Parts to check: none named\n"
       "Upload: acknowledged by the server\n"
       "Reports: DIR\n"},
      // The server's own words, however they read, are only its message.
      {"upload failed",
       savedRun("AB12C", "PASS", "Ready", {}),
       {},
       "2027-01-02 10:00:00 Server acknowledged report upload.\n"
       "2027-01-02 10:05:00 Report upload failed: \x1b[2JServer acknowledged "
       "report upload.\n",
       "Overall: PASS - Ready\n"
       "No check reported FAIL or WARNING.\n"
       "Parts to check: none named\n"
       "Upload: failed: \\x1b[2JServer acknowledged report upload.\n"
       "Reports: DIR\n"},
      {"offline",
       savedRun("OFFLINE", "PASS", "Ready", {}),
       {},
       "",
       "Overall: PASS - Ready\n"
       "No check reported FAIL or WARNING.\n"
       "Parts to check: none named\n"
       "Upload: none: an offline run (a later --upload is not recorded "
       "here)\n"
       "Reports: DIR\n"},
      {"a log that does not say",
       savedRun("AB12C", "PASS", "Ready",
                {result("Name\x1b]0;owned\x07", "FAIL", "line\rover")}),
       {},
       "2027-01-02 10:00:00 Reports created: /tmp/x\n",
       "Overall: PASS - Ready\n"
       "  FAIL    Name\\x1b]0;owned\\x07: line\\x0dover\n"
       "Parts to check: none named\n"
       "Upload: unknown: the run log does not record an answer\n"
       "Reports: DIR\n"},
  };
  for (Case& c : cases) {
    testing::TempDir dir;
    c.run.Parts = c.parts;
    ASSERT_FALSE(WriteReports(c.run, dir.str(), "").error) << c.what;
    testing::writeFile(dir.path() / "run-log.txt", c.log);
    std::string expected = c.expected;
    expected.replace(expected.find("DIR"), 3, dir.str());
    EXPECT_EQ(summaryOf(dir.str()), expected) << c.what;
  }
}

// The parts as the run document keeps them (one record per part, with its
// count and a few examples), odd members among them, and findings no part
// could be named for.
TEST(RunSummary, ReadsThePartRecords) {
  testing::TempDir dir;
  testing::writeFile(
      dir.path() / "raw-data.json",
      std::string(R"({"product_name":")") + kProductName +
          R"(","overall_status":"FAIL","service_conclusion":"Action required",)"
          R"("session_code":"AB12C","results":[],)"
          R"("parts":{"records":[{"kind":"memory module","name":"DIMM_A1",)"
          R"("location":"slot A1","status":"FAIL","finding_count":3,)"
          R"("evidence":["EDAC MC0: 1 CE"]},{"name":7,"status":"WARNING"},)"
          R"({"kind":"drive","name":"sda"}],"unmapped":[{"line":"x"}]}})");
  EXPECT_EQ(summaryOf(dir.str()),
            "Overall: FAIL - Action required\n"
            "No check reported FAIL or WARNING.\n"
            "Parts to check:\n"
            "  FAIL    memory module DIMM_A1 - slot A1\n"
            "  WARNING unnamed part\n"
            "  1 finding(s) name no part (see test-results.html)\n"
            "Upload: unknown: open " +
                dir.str() + "/run-log.txt: No such file or directory\n" +
                "Reports: " + dir.str() + "\n");
}

// A log storm's run document outgrows any cap on the upload: its summary is
// still read, in one pass that keeps only what it shows.
TEST(RunSummary, ReadsARunDocumentLargerThanAnUploadTakes) {
  testing::TempDir dir;
  std::string doc = std::string(R"({"product_name":")") + kProductName +
                    R"(","overall_status":"FAIL","service_conclusion":)"
                    R"("Hardware failure confirmed","session_code":"AB12C",)"
                    R"("results":[{"name":"Kernel hardware-event review",)"
                    R"("status":"FAIL","summary":"2 kernel message(s) )"
                    R"(indicate a confirmed or severe hardware/filesystem )"
                    R"(error.","raw":{"failures":[)";
  const std::string line = R"("ata1.00: failed command: READ FPDMA QUEUED",)";
  while (doc.size() < kMaxSummaryFileBytes + (1u << 20)) doc += line;
  doc += R"("x"]}}]})";
  testing::writeFile(dir.path() / "raw-data.json", doc);
  Result<RunSummary> summary = readRunSummary(dir.str());
  ASSERT_FALSE(summary.error) << summary.error.message;
  ASSERT_EQ(summary.value.Findings.size(), 1u);
  EXPECT_EQ(summary.value.Findings[0].Name, "Kernel hardware-event review");
  EXPECT_EQ(summary.value.Status, "FAIL");
}

// What cannot be read is an error that names the file, never a summary.
TEST(RunSummary, RefusesWhatIsNoSavedRun) {
  testing::TempDir dir;
  const std::string raw = dir.str() + "/raw-data.json";
  struct {
    std::optional<std::string> content;  // none: no file
    std::string error;
  } cases[] = {
      {std::nullopt, "open " + raw + ": No such file or directory"},
      {"not json", raw + " is not a run document: "},
      {"[1,2]", raw + " is not a run document: not a JSON object"},
      {R"({"product_name":"other","overall_status":"PASS","results":[]})",
       raw + " is not a run document: no \"product_name\" of this program"},
      {"{\"product_name\":\"" + std::string(kProductName) +
           "\",\"overall_status\":\"PASS\",\"results\":{}}",
       raw + " is not a run document: no \"results\" list"},
      {"{\"product_name\":\"" + std::string(kProductName) +
           "\",\"overall_status\":\"PASS\",\"results\":5}",
       raw + " is not a run document: no \"results\" list"},
  };
  for (const auto& c : cases) {
    std::remove(raw.c_str());
    if (c.content) testing::writeFile(raw, *c.content);
    Result<RunSummary> summary = readRunSummary(dir.str());
    ASSERT_TRUE(summary.error) << c.error;
    EXPECT_EQ(summary.error.message.rfind(c.error, 0), 0u)
        << summary.error.message;
  }
  testing::writeFile(raw, std::string(100, ' '));
  EXPECT_EQ(readRunSummary(dir.str(), 99).error.message,
            raw + " is larger than 99 bytes");
  std::remove(raw.c_str());
  symlink("/etc/hostname", raw.c_str());
  EXPECT_EQ(readRunSummary(dir.str()).error.message,
            raw + " is a symbolic link");
  EXPECT_EQ(readRunSummary(dir.str() + "/missing").error.message,
            "open " + dir.str() + "/missing: No such file or directory");
}

}  // namespace
}  // namespace quav

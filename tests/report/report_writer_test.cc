#include "report/report_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "checks/parts.h"
#include "probe/json_writer.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

namespace fs = std::filesystem;
using testing::readWhole;
using testing::TempDir;
using testing::writeFile;

DiagnosticRun baseRun() {
  return {.ProductName = "QUAV Diagnostics Linux",
          .Version = "0.1.0",
          .Platform = "linux/amd64",
          .ComputerName = "bench-07",
          .Mode = "quick",
          .ModeDisplayName = "Quick Scan",
          .SessionCode = "AB12C",
          .OverallStatus = "PASS",
          .ServiceConclusion = "Ready"};
}

DiagnosticResult result(std::string category, std::string name,
                        std::string status) {
  return {.Category = std::move(category),
          .Domain = "Hardware Functional",
          .Name = name,
          .Status = std::move(status),
          .Summary = "summary of " + name};
}

bool has(const std::string& page, const std::string& fragment) {
  return page.find(fragment) != std::string::npos;
}

size_t count(const std::string& page, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = page.find(fragment); at != std::string::npos;
       at = page.find(fragment, at + 1))
    ++n;
  return n;
}

struct Pages {
  std::string results, info, raw;
};

Pages render(const DiagnosticRun& run) {
  TempDir dir;
  Result<ReportPaths> written = WriteReports(run, dir.str(), "");
  EXPECT_FALSE(written.error) << written.error.message;
  return {readWhole(written.value.TestResults),
          readWhole(written.value.SystemInfo),
          readWhole(written.value.RawData)};
}

// Everything a descriptor reads from offset 0.
std::string readThrough(const FileHandle& file) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = pread(file.get(), buffer, sizeof buffer,
                    static_cast<off_t>(out.size()))) > 0)
    out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(WriteReports, WritesThreeFilesAt0640AndPassesTheRunLogThrough) {
  TempDir dir;
  DiagnosticRun run = baseRun();
  run.Results.push_back(result("CPU", "CPU inventory", "INFO"));
  // An earlier raw-data.json is replaced by a new file of this run.
  writeFile(dir / "raw-data.json", std::string(100000, 'x'));
  chmod((dir / "raw-data.json").c_str(), 0604);
  mode_t saved_umask = umask(022);
  Result<ReportPaths> written =
      WriteReports(run, dir.str() + "/", "/logs/run-log.txt");
  umask(saved_umask);
  ASSERT_FALSE(written.error) << written.error.message;
  const ReportPaths& p = written.value;
  EXPECT_EQ(p.SystemInfo, dir.str() + "/system-info.html");
  EXPECT_EQ(p.TestResults, dir.str() + "/test-results.html");
  EXPECT_EQ(p.RawData, dir.str() + "/raw-data.json");
  EXPECT_EQ(p.RunLog, "/logs/run-log.txt");
  EXPECT_EQ(readWhole(p.RawData), writeJson(toValue(run)));
  // The upload reads the reports through these descriptors.
  const std::pair<const std::string*, const FileHandle*> files[] = {
      {&p.RawData, &p.RawDataFile},
      {&p.TestResults, &p.TestResultsFile},
      {&p.SystemInfo, &p.SystemInfoFile}};
  for (const auto& [path, file] : files) {
    struct stat st {};
    ASSERT_EQ(lstat(path->c_str(), &st), 0) << *path;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << *path;
    EXPECT_EQ(readThrough(*file), readWhole(*path)) << *path;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()),
                          fs::directory_iterator()),
            3);  // no temporary file left
}

// raw-data.json is written as it is encoded; the file holds exactly the
// document's text.
TEST(WriteReports, RawDataIsTheWholeRunDocument) {
  DiagnosticRun run = baseRun();
  run.Customer = "Jane <Doe>";
  run.Inventory = {{.Title = "CPU",
                    .Items = {{"model", "Xeon \"E\""}},
                    .Tables = {{.Title = "Cores", .Columns = {"id"}}}}};
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i)
    lines.push_back(std::to_string(i) + " ata1.00: failed command: READ");
  std::vector<std::string_view> views(lines.begin(), lines.end());
  SharedTexts shared(views);
  DiagnosticResult kernel = result("Linux", "Kernel review", "WARNING");
  kernel.Details = {lines[0], "2999 additional matching line(s)"};
  kernel.DurationSeconds = 0.25;
  kernel.Raw = {{"command", "journalctl -k"},
                {"all_matching_lines", shared},
                {"failures", Value()},
                {"tool", ValueRecord{{{"exit_code", -1}, {"out", "\x01"}}}}};
  run.Results = {kernel, result("CPU", "CPU inventory", "INFO")};
  run.Domains = {{.Name = "Linux Integrity", .Status = "WARNING", .Total = 1}};
  run.Metadata = {{"kernel_event_baseline", shared},
                  {"effective_uid", 0},
                  {"server_config", ValueMap{{"upload", true}}}};
  EXPECT_EQ(render(run).raw, writeJson(toValue(run)));
}

TEST(WriteReports, RawDataFailureStopsThePagesAndKeepsThePaths) {
  TempDir dir;
  fs::create_directory(dir / "raw-data.json");  // cannot be replaced
  struct Case {
    std::string output_dir;
    const char* why;
  } cases[] = {{dir.str(), "directory at raw-data.json"},
               {dir.str() + "/missing", "no such directory"}};
  for (const auto& c : cases) {
    Result<ReportPaths> written = WriteReports(baseRun(), c.output_dir, "log");
    EXPECT_TRUE(written.error) << c.why;
    EXPECT_EQ(written.value.RawData, c.output_dir + "/raw-data.json");
    EXPECT_EQ(written.value.TestResults, c.output_dir + "/test-results.html");
    EXPECT_EQ(written.value.SystemInfo, c.output_dir + "/system-info.html");
    EXPECT_EQ(written.value.RunLog, "log");
    EXPECT_FALSE(fs::exists(written.value.TestResults)) << c.why;
    EXPECT_FALSE(fs::exists(written.value.SystemInfo)) << c.why;
  }
  EXPECT_TRUE(has(WriteReports(baseRun(), dir.str(), "").error.message,
                  "rename " + dir.str() + "/raw-data.json: "));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()),
                          fs::directory_iterator()),
            1);  // no temporary file left
}

// When the output directory cannot take the reports, the same reports and
// what can be read of the run log are made in memory for the upload.
TEST(WriteReportsToMemory, SameReportsAndTheRunLogAsFarAsItReads) {
  TempDir dir;
  DiagnosticRun run = baseRun();
  run.Results.push_back(result("CPU", "CPU inventory", "INFO"));
  writeFile(dir / "run-log.txt", "line one\nline two\n");
  FileHandle log(open((dir / "run-log.txt").c_str(), O_RDONLY | O_CLOEXEC));
  FileHandle unreadable(
      open((dir / "run-log.txt").c_str(), O_WRONLY | O_CLOEXEC));
  struct Case {
    const FileHandle* log;
    std::string run_log;
  } cases[] = {{&log, "line one\nline two\n"},
               {&unreadable,
                "\nRun log could not be read back: read /gone/run-log.txt: "
                "Bad file descriptor\n"}};
  for (const auto& c : cases) {
    Result<ReportPaths> memory =
        WriteReportsToMemory(run, "/gone", "/gone/run-log.txt", c.log->get());
    ASSERT_FALSE(memory.error) << memory.error.message;
    const ReportPaths& p = memory.value;
    EXPECT_EQ(p.RawData, "/gone/raw-data.json");
    EXPECT_EQ(p.TestResults, "/gone/test-results.html");
    EXPECT_EQ(p.SystemInfo, "/gone/system-info.html");
    EXPECT_EQ(p.RunLog, "/gone/run-log.txt");
    EXPECT_EQ(readThrough(p.RawDataFile), writeJson(toValue(run)));
    EXPECT_TRUE(has(readThrough(p.TestResultsFile), "CPU inventory"));
    EXPECT_TRUE(has(readThrough(p.SystemInfoFile), "bench-07"));
    EXPECT_EQ(readThrough(p.RunLogFile), c.run_log);
  }
  EXPECT_FALSE(fs::exists("/gone"));
}

TEST(WriteReports, PlantedFifoAndLinksAreReplacedNotUsed) {
  TempDir dir, elsewhere;
  writeFile(elsewhere / "target", "keep");
  // A FIFO would hold an open for ever; links would be written through.
  ASSERT_EQ(mkfifo((dir / "raw-data.json").c_str(), 0666), 0);
  fs::create_symlink(elsewhere / "target", dir / "test-results.html");
  ASSERT_EQ(
      link((elsewhere / "target").c_str(), (dir / "system-info.html").c_str()),
      0);
  Result<ReportPaths> written = WriteReports(baseRun(), dir.str(), "");
  ASSERT_FALSE(written.error) << written.error.message;
  for (const std::string* path :
       {&written.value.RawData, &written.value.TestResults,
        &written.value.SystemInfo})
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*path))) << *path;
  EXPECT_EQ(readWhole(written.value.RawData), writeJson(toValue(baseRun())));
  EXPECT_EQ(readWhole(elsewhere / "target"), "keep");
}

TEST(WriteReports, ControlCharactersFromToolsBecomeReplacementCharacters) {
  const std::string hostile = std::string("a\0b", 3) +
                              "\x01"
                              "c\x1b[2Jd\x7f"
                              "e\xc2\x85"
                              "f\tg";
  DiagnosticRun run = baseRun();
  DiagnosticResult r = result("CPU", "tool", "FAIL");
  r.Summary = r.Reason = hostile;
  r.Details = {hostile};
  run.Results.push_back(r);
  run.Inventory.push_back(
      {.Title = "Tool",
       .Items = {{"out", hostile}},
       .Tables = {{.Title = "T", .Columns = {"c"}, .Rows = {{hostile}}}}});
  Pages pages = render(run);
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string shown = "a" + fffd + "b" + fffd + "c" + fffd + "[2Jd" +
                            fffd + "e" + fffd + "f\tg";
  for (const std::string* page : {&pages.results, &pages.info}) {
    EXPECT_TRUE(has(*page, shown));
    for (char c : {'\0', '\x01', '\x1b', '\x7f'})
      EXPECT_EQ(page->find(c), std::string::npos) << int(c);
    EXPECT_FALSE(has(*page, "\xc2\x85"));
  }
  // The raw data keeps every character, escaped.
  EXPECT_TRUE(has(pages.raw, "a\\u0000b\\u0001c\\u001b[2Jd"));
}

// Right-to-left text or a bidirectional control in a value cannot reorder
// the page around it: the controls show as U+FFFD, and every text that comes
// from the machine, a tool or the server sits in its own <bdi>. raw-data.json
// keeps the text as it is.
TEST(WriteReports, BidiControlsAreReplacedAndOutsideTextIsIsolated) {
  const std::string rlo = "\xE2\x80\xAE", lri = "\xE2\x81\xA6";
  const std::string hebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";
  std::vector<std::string> values;
  auto value = [&values, &rlo, &lri, &hebrew] {
    values.push_back("v" + std::to_string(values.size()) + rlo + hebrew + lri);
    return values.back();
  };
  DiagnosticRun run = baseRun();
  run.ComputerName = value();
  run.ModeDisplayName = value();
  run.Customer = value();
  run.Technician = value();
  run.Domains = {{.Name = "Hardware Functional", .Status = "FAIL",
                  .Summary = value()}};
  DiagnosticResult r = result("Storage", value(), "FAIL");
  r.Summary = value();
  r.Reason = value();
  r.Evidence = value();
  r.Recommended = value();
  r.Details = {value(), value()};
  run.Results.push_back(r);
  run.Inventory.push_back(
      {.Title = value(),
       .Items = {{value(), value()}},
       .Tables = {
           {.Title = value(), .Columns = {value()}, .Rows = {{value()}}}}});
  Pages pages = render(run);
  const std::string fffd = "\xEF\xBF\xBD";
  for (const std::string& v : values) {
    std::string shown = v.substr(0, v.find(rlo)) + fffd + hebrew + fffd;
    size_t in_results = count(pages.results, shown);
    size_t in_info = count(pages.info, shown);
    EXPECT_GT(in_results + in_info, 0u) << v;
    EXPECT_EQ(count(pages.results, "<bdi>" + shown + "</bdi>"), in_results)
        << v;
    EXPECT_EQ(count(pages.info, "<bdi>" + shown + "</bdi>"), in_info) << v;
    EXPECT_TRUE(has(pages.raw, v)) << v;
  }
  for (const std::string* page : {&pages.results, &pages.info}) {
    EXPECT_FALSE(has(*page, rlo));
    EXPECT_FALSE(has(*page, lri));
  }
}

TEST(WriteReports, OutsideTextIsEscapedInEveryFile) {
  const std::string hostile = "<script>alert(1)</script>\" onclick=\"x {{CSS}}";
  DiagnosticRun run = baseRun();
  run.ComputerName = run.Customer = hostile;
  DiagnosticResult r = result("CPU", hostile, "FAIL");
  r.Summary = r.Reason = r.Evidence = r.Recommended = hostile;
  r.Details = {hostile};
  run.Results.push_back(r);
  run.Results.push_back(result("CPU", "odd status", "PASS\" onclick=\"y"));
  run.Inventory.push_back(
      {.Title = hostile,
       .Items = {{hostile, hostile}},
       .Tables = {
           {.Title = hostile, .Columns = {hostile}, .Rows = {{hostile}}}}});
  Pages pages = render(run);
  for (const std::string* page : {&pages.results, &pages.info}) {
    EXPECT_FALSE(has(*page, "<script>")) << *page;
    EXPECT_FALSE(has(*page, "onclick=\"")) << *page;
    EXPECT_TRUE(has(*page, "&lt;script&gt;alert(1)&lt;/script&gt;"));
    // A value that looks like a template tag stays text.
    EXPECT_TRUE(has(*page, "{{CSS}}"));
    EXPECT_EQ(count(*page, "@media print"), 1u);
  }
  EXPECT_FALSE(has(pages.raw, "<script>"));
  EXPECT_TRUE(has(pages.raw, "\\u003cscript\\u003e"));
}

TEST(ResultsPage, HeaderOverviewDomainsAndFooter) {
  DiagnosticRun run = baseRun();
  run.OverallStatus = "WARNING";
  run.ServiceConclusion = "Review required";
  run.Domains = {{.Name = "Burn-in Stability",
                  .Status = "WARNING",
                  .Summary = "3 result(s); 1 passed; 2 requiring attention",
                  .Total = 3,
                  .Passed = 1,
                  .RequiringAttention = 2}};
  for (const char* status : {"INFO", "NOT APPLICABLE", "NOT AVAILABLE",
                             "NOT AVAILABLE", "NOT AVAILABLE", "WARNING"})
    run.Results.push_back(result("Devices", status, status));
  std::string page = render(run).results;
  EXPECT_TRUE(has(page, "<title>QUAV Linux Test Results</title>"));
  EXPECT_TRUE(has(page, "Product:</dt> <dd>QUAV Diagnostics Linux 0.1.0<"));
  EXPECT_FALSE(has(page, "Customer:"));
  EXPECT_FALSE(has(page, "Technician:"));
  EXPECT_TRUE(has(page,
                  "<div class=\"overall WARNING\">Overall service "
                  "result: Review required</div>"));
  EXPECT_TRUE(has(page, "Technical status: <strong>WARNING</strong>"));
  EXPECT_TRUE(has(page, ">2</div><div class=\"tile-label\">Info / N/A<"));
  EXPECT_TRUE(has(page, ">3</div><div class=\"tile-label\">Not available<"));
  EXPECT_TRUE(has(page, ">1</div><div class=\"tile-label\">Warnings<"));
  EXPECT_TRUE(
      has(page, ">0</div><div class=\"tile-label\">Confirmed failures<"));
  EXPECT_TRUE(has(page, "<div class=\"domain-card WARNING\">"));
  EXPECT_TRUE(has(page,
                  "<strong>Burn-in Stability</strong> <span class=\""
                  "status-chip WARNING\">WARNING</span>"));
  // The domain's summary is its counts line, shown once.
  const std::string counts = "3 result(s); 1 passed; 2 requiring attention";
  EXPECT_TRUE(has(
      page, "<div class=\"domain-counts\"><bdi>" + counts + "</bdi></div>"));
  EXPECT_EQ(page.find(counts), page.rfind(counts));
  EXPECT_TRUE(has(page, "<span class=\"status-chip NOT-APPLICABLE\">"));
  EXPECT_TRUE(has(page, "Generated by QUAV Diagnostics Linux 0.1.0 on "));
  EXPECT_TRUE(has(page,
                  ". This report is intended as a technician aid. "
                  "Review warnings and failures before making repair "
                  "decisions.</footer>"));

  run.Customer = "Jane";
  run.Technician = "Sam";
  page = render(run).results;
  EXPECT_TRUE(has(page, "Customer:</dt> <dd><bdi>Jane</bdi></dd>"));
  EXPECT_TRUE(has(page, "Technician:</dt> <dd><bdi>Sam</bdi></dd>"));
}

TEST(ResultsPage, ActionSummaryInRankOrderWithNextOnlyWhenRecommended) {
  const std::string none =
      "No warnings, failures, incomplete checks, or deferred checks require "
      "action.";
  DiagnosticRun run = baseRun();
  run.Results = {result("CPU", "fine", "PASS")};
  EXPECT_TRUE(has(render(run).results, none));

  DiagnosticResult warn = result("CPU", "warned", "WARNING");
  warn.Recommended = "look closer";
  run.Results = {warn, result("CPU", "failed", "FAIL")};
  std::string page = render(run).results;
  EXPECT_FALSE(has(page, none));
  size_t failed = page.find(
      "<strong><bdi>failed</bdi>:</strong> <bdi>summary of failed</bdi>");
  size_t warned = page.find(
      "<strong><bdi>warned</bdi>:</strong> <bdi>summary of warned</bdi>");
  ASSERT_NE(failed, std::string::npos);
  ASSERT_NE(warned, std::string::npos);
  EXPECT_LT(failed, warned);
  EXPECT_EQ(count(page, "Next: "), 1u);
  EXPECT_TRUE(has(page, "Next: <bdi>look closer</bdi>"));
}

TEST(ResultsPage, PartsToCheckFollowTheActionsFailuresFirst) {
  DiagnosticRun run = baseRun();
  run.Results = {result("Storage", "SMART and native drive health", "FAIL")};
  run.Parts = {{.Kind = "drive", .Name = "sdb", .Identity = "Disk B"},
               {.Kind = "PCIe device",
                .Name = "0000:00:1c.0",
                .Identity = "PCIe port/bridge <8086>",
                .Location = "PCIe address 0000:00:1c.0, the port of slot 1",
                .Status = "WARNING",
                .Results = {"Kernel hardware-event review"}},
               {.Kind = "drive",
                .Name = "nvme0n1",
                .Identity = "QEMU NVMe Ctrl, serial QUAVNV01",
                .Location = "/dev/nvme0n1 on NVMe controller nvme0",
                .Status = "FAIL",
                .Results = {"SMART and native drive health",
                            "Kernel hardware-event review"}}};
  std::string page = render(run).results;
  size_t block = page.find("<h2>Parts to check</h2>");
  ASSERT_NE(block, std::string::npos);
  EXPECT_LT(page.find("<h2>Action summary</h2>"), block);
  EXPECT_GT(page.find("<h2>Storage</h2>"), block);
  size_t failed = page.find("drive <bdi>nvme0n1</bdi>");
  size_t warned = page.find("PCIe device <bdi>0000:00:1c.0</bdi>");
  ASSERT_NE(failed, std::string::npos);
  ASSERT_NE(warned, std::string::npos);
  EXPECT_LT(failed, warned);
  EXPECT_TRUE(has(page, "Identity:</span> <bdi>PCIe port/bridge &lt;8086&gt;"));
  EXPECT_TRUE(
      has(page, "Location:</span> <bdi>/dev/nvme0n1 on NVMe controller"));
  EXPECT_TRUE(has(page,
                  "Found by:</span> <bdi>SMART and native drive health; "
                  "Kernel hardware-event review</bdi>"));
  // A part no finding points at is in raw-data.json only.
  EXPECT_FALSE(has(page, "Disk B"));

  run.Parts.resize(1);
  EXPECT_FALSE(has(render(run).results, "<h2>Parts to check</h2>"));
  run.Unmapped = {
      {.Result = "Kernel hardware-event review",
       .Status = "WARNING",
       .Reason = "no module named",
       .Count = 1,
       .Examples = {"mce: [Hardware Error]: Machine check events logged"}}};
  page = render(run).results;
  EXPECT_TRUE(has(page, "<h2>Parts to check</h2>"));
  EXPECT_TRUE(has(page, "<strong>No part named</strong>"));
  EXPECT_TRUE(has(page, "Why:</span> <bdi>no module named</bdi>"));
}

TEST(ResultsPage, PartsToCheckShowCountsAndExamplesWithinBounds) {
  DiagnosticRun run = baseRun();
  run.Results = {result("Linux", "Kernel hardware-event review", "FAIL")};
  for (size_t i = 0; i < kPartRows + 3; ++i)
    run.Parts.push_back(
        {.Kind = "USB device",
         .Name = "1-" + std::to_string(i),
         .Status = "WARNING",
         .Results = {"Kernel hardware-event review"},
         .FindingCount = 7,
         .Evidence = {"usb 1-" + std::to_string(i) +
                      ": device descriptor read/64, error -71"}});
  for (size_t i = 0; i < kPartRows + 2; ++i)
    run.Unmapped.push_back({.Result = "Kernel hardware-event review",
                            .Status = "FAIL",
                            .Rule = "rule-" + std::to_string(i),
                            .Reason = "no device",
                            .Count = 40000,
                            .Examples = {"ata1.00: failed command: READ FPDMA "
                                         "QUEUED",
                                         "ata1.00: status: { DRDY ERR }"}});
  Pages pages = render(run);
  EXPECT_EQ(count(pages.results, "Findings:</span> 7</div>"), kPartRows);
  EXPECT_TRUE(has(pages.results,
                  "<div class=\"part-example\"><bdi>usb 1-0: device "
                  "descriptor read/64, error -71</bdi></div>"));
  EXPECT_FALSE(has(pages.results, "<bdi>1-" + std::to_string(kPartRows)));
  EXPECT_TRUE(has(pages.results, ">and 3 more parts</div>"));
  EXPECT_EQ(count(pages.results, "Findings:</span> 40000</div>"), kPartRows);
  EXPECT_TRUE(has(pages.results,
                  "Found by:</span> <bdi>Kernel hardware-event review (rule "
                  "rule-0)</bdi>"));
  EXPECT_TRUE(has(pages.results,
                  ">and 2 more kinds of finding that name no part</div>"));
  // Every part stays in raw-data.json; the groups up to their bound.
  EXPECT_EQ(count(pages.raw, "\"kind\": \"USB device\""), kPartRows + 3);
  EXPECT_EQ(count(pages.raw, "\"count\": 40000"), kUnmappedGroups);
  EXPECT_TRUE(
      has(pages.raw, "\"unmapped_left_off\": " +
                         std::to_string(kPartRows + 2 - kUnmappedGroups)));
}

// A dying disk's log storm, mapped as the step loop maps it: the page and
// the parts key stay small whatever the number of lines.
TEST(ResultsPage, ALogStormKeepsThePageAndThePartsKeySmall) {
  DiagnosticRun run = baseRun();
  DiagnosticResult kernel =
      result("Linux", "Kernel hardware-event review", "FAIL");
  kernel.Domain = "Linux Integrity";
  std::vector<std::string> failures;
  for (int i = 0; i < 20000; ++i)
    failures.push_back("[" + std::to_string(1000 + i) +
                       ".000000] ata1.00: failed command: READ FPDMA QUEUED");
  kernel.Raw["failures"] = failures;
  run.Results = {kernel};
  PartFindings found = mapFindings(
      {{.Kind = "drive", .Name = "sda", .KernelNames = {"ata3"}}}, run.Results);
  run.Parts = std::move(found.Parts);
  run.Unmapped = std::move(found.Unmapped);

  Pages pages = render(run);
  EXPECT_LT(pages.results.size(), 1000000u);
  size_t parts = pages.raw.find("\"parts\": {");
  ASSERT_NE(parts, std::string::npos);
  EXPECT_LT(pages.raw.size() - parts, 10000u);
  EXPECT_TRUE(has(pages.results, "Findings:</span> 20000</div>"));
  // The review's own list stays whole.
  EXPECT_TRUE(has(pages.raw, failures.back()));
}

TEST(ResultsPage, TechnicalEvidenceOpenForAttentionClosedOtherwise) {
  const std::string open = "<details class=\"technical-evidence\" open>";
  const std::string closed = "<details class=\"technical-evidence\">";
  struct Case {
    const char* status;
    std::string evidence;
    std::vector<std::string> details;
    const char* want;  // "open", "closed" or "none"
  } cases[] = {{"WARNING", "", {"line one"}, "open"},
               {"DEFERRED", "smart log", {}, "open"},
               {"PASS", "", {"line one"}, "closed"},
               {"INFO", "smart log", {}, "closed"},
               {"FAIL", "", {}, "none"}};
  for (const auto& c : cases) {
    DiagnosticRun run = baseRun();
    DiagnosticResult r = result("Storage", "drive", c.status);
    r.Evidence = c.evidence;
    r.Details = c.details;
    run.Results = {r};
    std::string page = render(run).results;
    std::string want = c.want;
    EXPECT_EQ(has(page, open), want == "open") << c.status;
    EXPECT_EQ(has(page, closed), want == "closed") << c.status;
    EXPECT_EQ(has(page, "Technical evidence"), want != "none") << c.status;
    EXPECT_EQ(has(page, "Key evidence:</span> <bdi>smart log</bdi>"),
              !c.evidence.empty());
    EXPECT_EQ(has(page, "<li><bdi>line one</bdi></li>"), !c.details.empty());
  }
}

TEST(ResultsPage, ResultRowsFindingsAndDurations) {
  DiagnosticRun run = baseRun();
  DiagnosticResult timed = result("CPU", "timed", "PASS");
  timed.DurationSeconds = 1.234;
  DiagnosticResult judged = result("CPU", "judged", "WARNING");
  judged.Reason = "too hot";
  judged.Recommended = "clean the fan";
  judged.DurationSeconds = -2;
  run.Results = {timed, judged, result("Elsewhere", "stray", "FAIL")};
  std::string page = render(run).results;
  EXPECT_EQ(count(page, "<section class=\"card category\">"), 1u);
  EXPECT_TRUE(has(page, "<h2>CPU</h2>"));
  EXPECT_FALSE(has(page, "<strong><bdi>stray</bdi></strong>"));  // no group
  EXPECT_TRUE(has(page, "<strong><bdi>stray</bdi>:</strong>"));  // an action
  EXPECT_TRUE(has(page, "<tr class=\"WARNING\">"));
  EXPECT_TRUE(has(page, "<td class=\"col-duration\">1.23 sec</td>"));
  EXPECT_TRUE(has(page, "<td class=\"col-duration\"></td>"));
  EXPECT_EQ(count(page, "Reason for status:</span> <bdi>too hot</bdi>"), 1u);
  EXPECT_EQ(
      count(page, "Recommended action:</span> <bdi>clean the fan</bdi>"), 1u);
}

TEST(SystemInfoPage, ItemsInKeyOrderTablesAndEmptyTables) {
  DiagnosticRun run = baseRun();
  run.Inventory = {{.Title = "CPU", .Items = {{"b-key", "2"}, {"a-key", "1"}}},
                   {.Title = "Physical storage",
                    .Tables = {{.Title = "Drives",
                                .Columns = {"Device", "Size"},
                                .Rows = {{"/dev/sda", "500 GB"}}},
                               {.Title = "USB devices", .Columns = {"Bus"}}}}};
  std::string page = render(run).info;
  EXPECT_TRUE(has(page, "<title>QUAV Linux System Information</title>"));
  EXPECT_TRUE(has(page, "Computer:</dt> <dd><bdi>bench-07</bdi></dd>"));
  EXPECT_TRUE(has(page, "Mode:</dt> <dd><bdi>Quick Scan</bdi></dd>"));
  EXPECT_LT(page.find("a-key"), page.find("b-key"));
  EXPECT_TRUE(has(page,
                  "<tr><th scope=\"row\"><bdi>a-key</bdi></th><td><bdi>1</bdi>"
                  "</td></tr>"));
  EXPECT_EQ(count(page, "<table class=\"items\">"), 1u);
  EXPECT_EQ(count(page, "<caption>"), 2u);
  EXPECT_TRUE(has(page, "<th><bdi>Device</bdi></th><th><bdi>Size</bdi></th>"));
  EXPECT_TRUE(has(page,
                  "<tr><td><bdi>/dev/sda</bdi></td><td><bdi>500 GB</bdi></td>"
                  "</tr>"));
  EXPECT_EQ(count(page, "colspan=\"99\">No records reported.</td>"), 1u);
  EXPECT_TRUE(has(page, "Generated by QUAV Diagnostics Linux 0.1.0 on "));
  EXPECT_FALSE(has(page, "technician aid"));
}

TEST(ExecuteTemplate, AReportThatFailsNeverReplacesTheOneInPlace) {
  TempDir dir;
  const std::string path = (dir / "page.html").string();
  writeFile(path, "<p>the earlier, whole page</p>");
  auto out = OutputDirectory::openExisting(dir.str());
  ASSERT_FALSE(out.error);
  Result<FileHandle> page =
      executeTemplate(*out.value, "page.html", "{{#open}} never closed", {});
  EXPECT_TRUE(has(page.error.message, "template report: "))
      << page.error.message;

  // A file-size limit of one byte makes the write fail (EFBIG).
  struct rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit tiny = old_limit;
  tiny.rlim_cur = 1;
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &tiny);
  page = executeTemplate(*out.value, "page.html", "more than one byte", {});
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(has(page.error.message, "write " + path + ": "))
      << page.error.message;
  EXPECT_EQ(readWhole(path), "<p>the earlier, whole page</p>");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()),
                          fs::directory_iterator()),
            1);

  page = executeTemplate(*out.value, "page.html", "<p>{{x}}</p>",
                         PageData{"x", PageData{"<"}});
  EXPECT_FALSE(page.error) << page.error.message;
  EXPECT_EQ(readWhole(path), "<p>&lt;</p>");
}

}  // namespace
}  // namespace quav

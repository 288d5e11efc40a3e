#include "model/model.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "probe/json_writer.h"

namespace quav {
namespace {

TEST(ResultJson, OmitsEmptyFieldsButAlwaysWritesSummary) {
  DiagnosticResult bare{.Category = "CPU", .Domain = kHardwareFunctional,
                        .Name = "CPU inventory", .Status = kInfo};
  EXPECT_EQ(writeJson(toValue(bare), 0),
            R"({"category":"CPU","domain":"Hardware Functional",)"
            R"("name":"CPU inventory","status":"INFO","summary":""})");
  DiagnosticResult full = bare;
  full.Reason = "r", full.Evidence = "e", full.Recommended = "do";
  full.Details = {"d1"};
  full.DurationSeconds = 2.5;
  full.Raw["b"] = 1;
  full.Raw["a"] = "x";
  EXPECT_EQ(writeJson(toValue(full), 0),
            R"({"category":"CPU","domain":"Hardware Functional",)"
            R"("name":"CPU inventory","status":"INFO","summary":"",)"
            R"("reason":"r","evidence":"e","recommended_action":"do",)"
            R"("details":["d1"],"duration_seconds":2.5,"raw":{"a":"x","b":1}})");
}

TEST(InventoryJson, ItemsSortedTablesOptionalRowsNull) {
  InventorySection section{.Title = "CPU", .Items = {{"b", "2"}, {"a", "1"}}};
  EXPECT_EQ(writeJson(toValue(section), 0),
            R"({"title":"CPU","items":{"a":"1","b":"2"}})");
  section.Tables.push_back({.Title = "T", .Columns = {"c"}});
  section.Tables.push_back({.Title = "U", .Rows = {{"x", "y"}}});
  section.Tables.push_back({.Title = "V", .RowsAlwaysList = true});
  EXPECT_EQ(writeJson(toValue(section), 0),
            R"({"title":"CPU","items":{"a":"1","b":"2"},"tables":[)"
            R"({"title":"T","columns":["c"],"rows":null},)"
            R"({"title":"U","columns":null,"rows":[["x","y"]]},)"
            R"({"title":"V","columns":null,"rows":[]}]})");
}

TEST(RunJson, EmptyListsAreNullButDomainsIsAList) {
  DiagnosticRun run{.ProductName = "QUAV Diagnostics Linux",
                    .Version = "0.1.0", .Platform = "linux/amd64",
                    .ComputerName = "pc", .Mode = "quick",
                    .ModeDisplayName = "Quick", .SessionCode = "AB12C",
                    .OverallStatus = kPass, .ServiceConclusion = "Ready"};
  std::string json = writeJson(toValue(run), 0);
  EXPECT_NE(json.find(R"("inventory":null,"results":null,"domains":[])"),
            std::string::npos) << json;
  EXPECT_EQ(json.find("customer"), std::string::npos);
  EXPECT_EQ(json.find("technician"), std::string::npos);
  EXPECT_EQ(json.find("metadata"), std::string::npos);
  run.Customer = "Ann <Smith>";
  run.Metadata["server"] = "https://x";
  json = writeJson(toValue(run), 0);
  EXPECT_NE(json.find(R"("session_code":"AB12C","customer":"Ann \u003cSmith\u003e","started_local")"),
            std::string::npos) << json;
  EXPECT_NE(json.find(R"("metadata":{"server":"https://x"}})"),
            std::string::npos);
}

TEST(RunJson, PartsOnlyWhenThereAreAny) {
  DiagnosticRun run;
  EXPECT_EQ(writeJson(toValue(run), 0).find("\"parts\""), std::string::npos);
  run.Parts = {{.Kind = "drive",
                .Name = "sda",
                .Identity = "Disk",
                .Location = "SATA port ata1",
                .Facts = {{"serial", "S1"}}},
               {.Kind = "drive",
                .Name = "sdb",
                .KernelNames = {"ata2"},
                .Status = kFail,
                .Results = {"SMART and native drive health"},
                .FindingCount = 1,
                .Evidence = {"/dev/sdb: FAILED"}}};
  run.Unmapped = {{.Result = "r",
                   .Status = kWarning,
                   .Reason = "why",
                   .Count = 2,
                   .Examples = {"l", "m"}}};
  std::string json = writeJson(toValue(run), 0);
  EXPECT_NE(
      json.find(R"("parts":{"records":[{"kind":"drive","name":"sda",)"
                R"("identity":"Disk","location":"SATA port ata1",)"
                R"("facts":{"serial":"S1"},"results":null},)"
                R"({"kind":"drive","name":"sdb","identity":"","location":"",)"
                R"("facts":{},"kernel_names":["ata2"],"status":"FAIL",)"
                R"("results":["SMART and native drive health"],)"
                R"("finding_count":1,"evidence":["/dev/sdb: FAILED"]}],)"
                R"("unmapped":[{"result":"r","status":"WARNING","line":"l",)"
                R"("reason":"why","count":2,"examples":["l","m"]}]}})"),
      std::string::npos)
      << json;
}

TEST(StoppedResult, FailuresStandAndTheRestIsInterrupted) {
  struct Case {
    CheckStatus found;
    CheckStatus status;
    const char* summary;
    const char* reason;
  };
  const Case cases[] = {
      {kFail, kFail, "Found", "Seen. Interrupted by SIGINT: stopped after "
                              "2 of 5 drives."},
      {kWarning, kWarning, "Found", "Seen. Interrupted by SIGINT: stopped "
                                    "after 2 of 5 drives."},
      {kPass, kIncomplete, "The test was interrupted before it finished.",
       "Interrupted by SIGINT."},
      {kIncomplete, kIncomplete,
       "The test was interrupted before it finished.",
       "Interrupted by SIGINT."},
  };
  for (const Case& c : cases) {
    DiagnosticResult r = stoppedResult(
        {.Category = "Storage", .Domain = kHardwareFunctional, .Name = "SMART",
         .Status = c.found, .Summary = "Found", .Reason = "Seen.",
         .Details = {"sda: failed"}, .Raw = {{"sda", 1}}},
        SIGINT, "2 of 5 drives");
    EXPECT_EQ(r.Status, c.status) << c.found;
    EXPECT_EQ(r.Name, "SMART");
    EXPECT_EQ(r.Summary, c.summary) << c.found;
    EXPECT_EQ(r.Reason, c.reason) << c.found;
    EXPECT_EQ(r.Details.back(),
              "Interrupted by SIGINT: stopped after 2 of 5 drives.");
    EXPECT_EQ(r.Raw.at("sda").asInt(), 1);  // what was measured stays
    EXPECT_TRUE(r.StopJudged);
  }
}

TEST(ReportClass, ReplacesBlanks) {
  EXPECT_EQ(reportClass(kNotAvailable), "NOT-AVAILABLE");
  EXPECT_EQ(reportClass(kNotApplicable), "NOT-APPLICABLE");
  EXPECT_EQ(reportClass(kPass), "PASS");
}

}  // namespace
}  // namespace quav

/*
 * Pins which steps buildPlan() chooses for a scan mode, and how executeSteps() turns a plan into
 * results, console lines, log text and a verdict. The plan tests compare step names in order. The
 * execution tests build short plans of lambdas, run them, then read Results and the verdict fields
 * from the run data the Runner refers to. Faults, stop requests and durations come from inside
 * those lambdas, or from a StopFlag set beforehand, so no real hardware check is involved. A
 * StopFlag has to be attached to Runner.Stop before executeSteps() is called.
 */
#include "runner/execute.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>

#include "tests/support/test_support.h"

namespace quav {
namespace {

// Builds a plan without running it and keeps just the names, so a case can be written as a list of
// strings. The zero defaults stand for a run that asks for no sustained memory load and no disk
// test size.
std::vector<std::string> planNames(const std::string& mode, int memory = 0,
                                   int disk = 0) {
  testing::TestRun t;
  t.runner.Config.ScanType = mode;
  t.runner.Config.MemoryPressurePercent = memory;
  t.runner.Config.DiskTestMB = disk;
  std::vector<std::string> names;
  for (const TestStep& step : buildPlan(t.runner)) names.push_back(step.Name);
  return names;
}

// The 15 steps that open both the standard and the burn-in plans, in run order. The lists are
// compared as whole vectors, so renaming, moving or adding a step in buildPlan() needs the same
// change here.
const std::vector<std::string> kBase = {
    "Linux operating system and hardware inventory",
    "CPU inventory",
    "CPU calculation sanity test",
    "Memory inventory",
    "Storage inventory",
    "Filesystem capacity and mount health",
    "PCI Express device status",
    "USB device status",
    "Temperature sensor status",
    "Network quality and connectivity",
    "Power and battery status",
    "Kernel hardware-event review",
    "Linux services and startup health",
    "Available package updates",
    "Linux security configuration"};

// Takes the base by value and returns the extended copy, so kBase stays unchanged and calls can be
// nested to put optional steps between a head and a tail.
std::vector<std::string> plus(std::vector<std::string> base,
                              const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Covers the mode names and the two settings that add steps. An empty or unknown mode gives the
// standard plan, and "nonsense" with 5 and 5 shows that the settings add nothing there. "HARDWARE"
// shows that letter case does not matter. The "drive" plan has the disk verification even with a
// size of 0, whereas "burnin" with 0 leaves it out.
TEST(BuildPlan, StepsOfEveryMode) {
  auto standard = plus(kBase, {"SMART and native drive health",
                               "Comprehensive memory pattern test",
                               "Disk write/read/hash verification"});
  // Stops at the CPU workload because the optional steps go right after it: for "full", the
  // sustained memory load and then the disk verification.
  auto burn_head = plus(kBase, {"SMART and native drive health",
                                "Non-destructive physical-drive read sampling",
                                "Comprehensive memory pattern test",
                                "CPU sustained workload"});
  // Comes after the optional load steps, so that the closing kernel-event review can see what the
  // workloads caused.
  std::vector<std::string> burn_tail = {
      "TPM status", "RTC progression consistency", "GPU and display inventory",
      "Post-workload kernel hardware-event review"};
  struct {
    std::string mode;
    int memory, disk;
    std::vector<std::string> expected;
  } cases[] = {
      {"quick", 0, 0, standard},
      {"", 0, 0, standard},
      {"nonsense", 5, 5, standard},
      {"burnin", 0, 0, plus(burn_head, burn_tail)},
      {"deep", 0, 64,
       plus(plus(burn_head, {"Disk write/read/hash verification"}), burn_tail)},
      {"full", 50, 64,
       plus(plus(burn_head, {"Sustained memory workload",
                             "Disk write/read/hash verification"}),
            burn_tail)},
      {"HARDWARE", 0, 0,
       {"Linux operating system and hardware inventory", "CPU inventory",
        "CPU calculation sanity test", "CPU sustained workload",
        "Memory inventory", "Comprehensive memory pattern test",
        "Storage inventory", "SMART and native drive health",
        "Non-destructive physical-drive read sampling",
        "PCI Express device status", "USB device status", "TPM status",
        "RTC progression consistency", "Temperature sensor status",
        "Kernel hardware-event review"}},
      {"drive", 0, 0,
       {"Linux operating system and hardware inventory", "Storage inventory",
        "SMART and native drive health",
        "Non-destructive physical-drive read sampling",
        "Filesystem capacity and mount health",
        "Disk write/read/hash verification", "Kernel storage-event review"}},
      {"gpu", 0, 0,
       {"Linux operating system and hardware inventory",
        "GPU and display inventory", "GPU driver status",
        "Temperature sensor status", "Kernel GPU-event review"}},
      {"thermal", 0, 0,
       {"Linux operating system and hardware inventory", "CPU inventory",
        "Idle temperature sensors", "CPU sustained workload",
        "Post-workload temperature sensors", "Kernel hardware-event review"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(planNames(c.mode, c.memory, c.disk), c.expected) << c.mode;
  // 15 shared steps plus 3. This catches a step dropped from both kBase and buildPlan(), which the
  // comparison above would accept.
  EXPECT_EQ(standard.size(), 18u);
}

// The expected values follow 5 + 88 * i / n with the fraction dropped and i counted from 0. For n
// = 5, step 1 gives 5 + 17.6, shown as 22, and step 4 gives 5 + 70.4, shown as 75. The figure
// marks the start of a step, so even the last of 18 steps shows 88 and not 100.
TEST(StepProgress, Formula) {
  struct {
    size_t n;
    std::vector<int> expected;
  } cases[] = {
      {5, {5, 22, 40, 57, 75}},
      {6, {5, 19, 34, 49, 63, 78}},
      {7, {5, 17, 30, 42, 55, 67, 80}},
      {15, {5, 10, 16, 22, 28, 34, 40, 46, 51, 57, 63, 69, 75, 81, 87}},
      {18, {5, 9, 14, 19, 24, 29, 34, 39, 44, 49, 53, 58, 63, 68, 73, 78, 83,
            88}},
  };
  for (const auto& c : cases) {
    std::vector<int> got;
    for (size_t i = 0; i < c.n; ++i) got.push_back(stepProgress(i, c.n));
    EXPECT_EQ(got, c.expected) << c.n;
  }
}

// One plan mixes two throwing steps with two that return, to show that a fault becomes a result in
// its own place and the later steps still run.
TEST(ExecuteSteps, ContainsFaultsFillsDurationsAndKeepsGoing) {
  testing::TempDir dir;
  auto log = NewRunLogger(dir.str() + "/run-log.txt", false);
  ASSERT_FALSE(log.error);
  testing::TestRun t;
  // Built by hand so that it logs to a real file that can be read back. RunData refers to t.run,
  // which is why the results are read from there after the call.
  Runner runner{.Config = {}, .RunData = t.run, .Logger = *log.value,
                .API = t.api};
  // The second step throws an int, which a handler for std::exception alone would miss. The third
  // sets its own name and duration, which must survive. The fourth leaves its duration at zero, so
  // the runner has to fill it in.
  std::vector<TestStep> plan = {
      {"Throws", [](Runner&) -> DiagnosticResult {
         throw std::runtime_error("sensor table missing");
       }},
      {"Throws oddly", [](Runner&) -> DiagnosticResult { throw 42; }},
      {"Timed", [](Runner&) {
         return DiagnosticResult{.Domain = kNetworkPower, .Name = "Own name",
                                 .Status = kPass, .DurationSeconds = 7.5};
       }},
      {"Untimed", [](Runner& r) {
         r.RunData.Inventory.push_back({.Title = "kept"});
         return DiagnosticResult{.Domain = kNetworkPower, .Status = kInfo};
       }},
  };
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  executeSteps(runner, plan, out);
  // The stream has to be closed before buffer and size are read, since open_memstream() sets them
  // on a flush or close. The buffer is then the caller's to free.
  std::fclose(out);
  std::string console(buffer, size);
  std::free(buffer);

  // With 4 steps the progress moves by 22: 5, 27, 49 and 71. Lines appear for the throwing steps
  // too, as they are printed at the start of a step.
  EXPECT_EQ(console,
            "[  5%] Throws\n[ 27%] Throws oddly\n[ 49%] Timed\n[ 71%] Untimed\n");
  ASSERT_EQ(t.run.Results.size(), 4u);
  // A step that throws returns no result, so the runner makes one: the step's name, fixed category
  // and domain, and the exception text in the reason. INCOMPLETE rather than a failure says that
  // the check broke, not the hardware.
  const DiagnosticResult& fault = t.run.Results[0];
  EXPECT_EQ(fault.Category, "Runtime");
  EXPECT_EQ(fault.Domain, kLinuxIntegrity);
  EXPECT_EQ(fault.Name, "Throws");
  EXPECT_EQ(fault.Status, kIncomplete);
  EXPECT_EQ(fault.Reason, "Internal error: sensor table missing");
  EXPECT_GT(fault.DurationSeconds, 0);
  // Checks just the prefix, because a thrown int carries no message to compare.
  EXPECT_EQ(t.run.Results[1].Reason.rfind("Internal error: ", 0), 0u);
  EXPECT_EQ(t.run.Results[2].Name, "Own name");
  EXPECT_EQ(t.run.Results[2].DurationSeconds, 7.5);
  EXPECT_GT(t.run.Results[3].DurationSeconds, 0);
  EXPECT_EQ(t.run.Inventory.size(), 1u);
  // Two incomplete steps are enough to raise the overall status to a warning, although nothing
  // failed.
  EXPECT_EQ(t.run.OverallStatus, kWarning);

  (void)log.value->Close();
  std::string text = testing::readWhole(dir / "run-log.txt");
  // The server is unreachable: every step still ran, each after a warning.
  size_t warnings = 0;
  // Counts the occurrences by searching on from one past the last hit, until find() returns npos.
  for (size_t at = text.find("Status update warning: "); at != std::string::npos;
       at = text.find("Status update warning: ", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 4u);
  EXPECT_NE(text.find("Completed test: Throws => INCOMPLETE\n"),
            std::string::npos);
  EXPECT_NE(text.find("Starting test: Untimed\n"), std::string::npos);
}

// The stop arrives while a step is running, and that step still returns normally. Its result is
// kept but rewritten as interrupted, and no later step starts.
TEST(ExecuteSteps, AStopEndsTheLoopAfterTheInterruptedStep) {
  // Each case stops the run while step `stop_in` runs (or, for the plan's
  // length, after the last step) and expects that many results.
  struct Case {
    size_t stop_in;
    int signal_number;
    const char* log_line;
  };
  // The log counts the steps after the interrupted one: a stop in step 0 leaves 3 of 4, in step 2
  // leaves 1. A stop in the last step leaves 0, yet the line is still written.
  const Case cases[] = {
      {0, SIGINT, "Run interrupted by SIGINT; 3 of 4 steps were not run.\n"},
      {2, SIGTERM, "Run interrupted by SIGTERM; 1 of 4 steps were not run.\n"},
      {3, SIGHUP, "Run interrupted by SIGHUP; 0 of 4 steps were not run.\n"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    auto log = NewRunLogger(dir.str() + "/run-log.txt", false);
    ASSERT_FALSE(log.error);
    testing::TestRun t;
    StopFlag stop;
    Runner runner{.Config = {},
                  .RunData = t.run,
                  .Logger = *log.value,
                  .API = t.api,
                  .Stop = &stop};
    std::vector<TestStep> plan;
    // The index is captured by value because the lambdas run after this loop has ended. The flag
    // and the case are captured by reference and outlive the call to executeSteps().
    for (size_t i = 0; i < 4; ++i)
      plan.push_back({"Step " + std::to_string(i), [&, i](Runner&) {
                        // The step asks for the stop and then reports a pass with details. The
                        // checks below show that such a pass is not believed.
                        if (i == c.stop_in) stop.request(c.signal_number);
                        return DiagnosticResult{.Category = "CPU",
                                                .Domain = kBurnInStability,
                                                .Name = "Own name",
                                                .Status = kPass,
                                                .Details = {"looked fine"}};
                      }});
    FILE* out = std::fopen("/dev/null", "w");
    executeSteps(runner, plan, out);
    std::fclose(out);

    // Steps 0 to stop_in each leave a result, so a stop in step 2 gives 3.
    ASSERT_EQ(t.run.Results.size(), c.stop_in + 1) << c.stop_in;
    const DiagnosticResult& last = t.run.Results.back();
    EXPECT_EQ(last.Status, kIncomplete);
    EXPECT_EQ(last.Summary, "The test was interrupted before it finished.");
    EXPECT_EQ(last.Reason,
              "Interrupted by " + signalName(c.signal_number) + ".");
    // The category and domain still come from the step's own result, so the entry stays in its
    // section. The details are dropped, since "looked fine" would contradict an unfinished test.
    EXPECT_EQ(last.Category, "CPU");
    EXPECT_EQ(last.Domain, kBurnInStability);
    EXPECT_TRUE(last.Details.empty());
    EXPECT_GT(last.DurationSeconds, 0);
    // Results from before the stop keep their pass; the bound i + 1 leaves out the interrupted
    // one.
    for (size_t i = 0; i + 1 < t.run.Results.size(); ++i)
      EXPECT_EQ(t.run.Results[i].Status, kPass);
    EXPECT_FALSE(t.run.OverallStatus.empty());  // the verdicts were made
    (void)log.value->Close();
    std::string text = testing::readWhole(dir / "run-log.txt");
    EXPECT_NE(text.find(c.log_line), std::string::npos) << text;
    EXPECT_EQ(text.find("Starting test: Step " + std::to_string(c.stop_in + 1)),
              std::string::npos);
  }
}

// The flag is already set when the loop reaches the step, so its function must not be called. The
// step still gets a result, which keeps the gap visible in the results and in the verdict.
TEST(ExecuteSteps, AStopBetweenStepsRecordsTheStepItPrevented) {
  testing::TestRun t;
  StopFlag stop;
  t.runner.Stop = &stop;
  bool ran = false;
  std::vector<TestStep> plan = {{"Never started", [&](Runner&) {
                                   ran = true;
                                   return DiagnosticResult{.Status = kPass};
                                 }}};
  stop.request(SIGINT);  // as if it came during the status post
  FILE* out = std::fopen("/dev/null", "w");
  executeSteps(t.runner, plan, out);
  std::fclose(out);
  EXPECT_FALSE(ran);
  ASSERT_EQ(t.run.Results.size(), 1u);
  const DiagnosticResult& prevented = t.run.Results[0];
  EXPECT_EQ(prevented.Name, "Never started");
  EXPECT_EQ(prevented.Category, "Runtime");
  EXPECT_EQ(prevented.Status, kIncomplete);
  EXPECT_EQ(prevented.Summary, "The test was interrupted before it finished.");
  EXPECT_EQ(prevented.Reason, "Interrupted by SIGINT.");
  EXPECT_EQ(t.run.OverallStatus, kWarning);
  EXPECT_EQ(t.run.ServiceConclusion, "Review required");
}

// A check that notices the stop itself can return a result through stoppedResult(). The runner
// must not overwrite it: a failure found before the stop would otherwise turn into a mere
// INCOMPLETE.
TEST(ExecuteSteps, AResultThatJudgedTheStopItselfIsKept) {
  testing::TestRun t;
  StopFlag stop;
  t.runner.Stop = &stop;
  std::vector<TestStep> plan = {
      {"Drives", [&](Runner&) {
         stop.request(SIGTERM);
         return stoppedResult(
             {.Category = "Storage", .Domain = kHardwareFunctional,
              .Name = "Drive health", .Status = kFail, .Summary = "bad",
              .Reason = "Drive one failed.", .Raw = {{"sda", "failed"}}},
             SIGTERM, "1 of 2 drives");
       }},
      {"Next", [](Runner&) { return DiagnosticResult{.Status = kPass}; }}};
  FILE* out = std::fopen("/dev/null", "w");
  executeSteps(t.runner, plan, out);
  std::fclose(out);
  // "Next" would have added a second result, so a count of 1 also proves that the loop ended.
  ASSERT_EQ(t.run.Results.size(), 1u);
  const DiagnosticResult& kept = t.run.Results[0];
  EXPECT_EQ(kept.Status, kFail);
  // The note about the stop is appended to the reason already found and repeated as a detail, so
  // neither cause hides the other.
  EXPECT_EQ(kept.Reason,
            "Drive one failed. Interrupted by SIGTERM: stopped after 1 of 2 "
            "drives.");
  EXPECT_EQ(kept.Details,
            std::vector<std::string>{
                "Interrupted by SIGTERM: stopped after 1 of 2 drives."});
  EXPECT_EQ(kept.Raw.at("sda").asString(), "failed");
  // The verdict follows the failure kept above, where an interrupted pass would have led to a
  // review instead.
  EXPECT_EQ(t.run.ServiceConclusion, "Hardware failure confirmed");
}

// The returned result has neither name nor category. The interrupted entry then takes the step's
// name and the same category and domain as a step that threw.
TEST(ExecuteSteps, AnInterruptedCheckWithoutNamesIsNamedAfterTheStep) {
  testing::TestRun t;
  StopFlag stop;
  t.runner.Stop = &stop;
  std::vector<TestStep> plan = {{"Quiet step", [&](Runner&) {
                                   stop.request(SIGINT);
                                   return DiagnosticResult{.Status = kPass};
                                 }}};
  FILE* out = std::fopen("/dev/null", "w");
  executeSteps(t.runner, plan, out);
  std::fclose(out);
  ASSERT_EQ(t.run.Results.size(), 1u);
  EXPECT_EQ(t.run.Results[0].Name, "Quiet step");
  EXPECT_EQ(t.run.Results[0].Category, "Runtime");
  EXPECT_EQ(t.run.Results[0].Domain, kLinuxIntegrity);
  EXPECT_EQ(t.run.Results[0].Status, kIncomplete);
}

}  // namespace
}  // namespace quav

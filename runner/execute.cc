// Tested by tests/runner/execute_test.cc.
#include "runner/execute.h"

#include <chrono>
#include <cstdlib>
#include <exception>

#include "checks/parts.h"
#include "client/api_client.h"
#include "model/run_logger.h"
#include "model/verdicts.h"
#include "probe/text.h"
#include "runner/live_line.h"

namespace quav {

int stepProgress(size_t index, size_t count) {
  if (count == 0) return 5;
  return 5 + static_cast<int>(static_cast<double>(index) * 88.0 /
                              static_cast<double>(count));
}

DiagnosticResult safeRunStep(const std::string& step_name,
                             const CheckFunction& check, Runner& runner) {
  std::string fault;
  try {
    return check(runner);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "a non-standard exception escaped the check";
  }
  return {.Category = "Runtime",
          .Domain = kLinuxIntegrity,
          .Name = step_name,
          .Status = kIncomplete,
          .Summary =
              "The test stopped because QUAV encountered an internal error.",
          .Reason = "Internal error: " + fault,
          .Recommended =
              "Review run-log.txt and repeat the test with the latest client."};
}

namespace {

// The interrupted result for a step; it keeps the names the check gave its
// result, or the step's own when the check gave none, and what it measured.
DiagnosticResult interruptedStep(const std::string& step_name,
                                 DiagnosticResult result, int signal_number) {
  if (result.Name.empty())
    result = {
        .Category = "Runtime", .Domain = kLinuxIntegrity, .Name = step_name};
  ValueMap raw = std::move(result.Raw);
  result = interruptedResult(result, signal_number);
  result.Raw = std::move(raw);
  return result;
}

// Records the step that a stop kept from starting as if the stop had caught
// it at its start, so a stopped run never looks complete.
void recordPreventedStep(Runner& runner, const TestStep& step) {
  runner.RunData.Results.push_back(
      interruptedStep(step.Name, {}, runner.Stop->signalNumber()));
  runner.Logger.Printf("Not started: %s => %s", step.Name.c_str(),
                       runner.RunData.Results.back().Status.c_str());
}

// Names the parts the findings point at. A fault here costs the parts
// list, never the run's verdict or its reports.
void nameParts(Runner& runner) {
  try {
    identifyParts(runner.RunData);
  } catch (const std::exception& e) {
    runner.Logger.Printf("Parts could not be named: %s", e.what());
  }
}

}  // namespace

void executeSteps(Runner& runner, const std::vector<TestStep>& plan,
                  FILE* out) {
  using Clock = std::chrono::steady_clock;
  LiveLine live(out, std::getenv("TERM"));
  runner.Live = live.sink();
  // Steps that have a result; after a stop, the rest are not run.
  size_t run = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    const TestStep& step = plan[i];
    // A step that saw the stop ends the loop below, so a stop seen here came
    // between steps (or before the first).
    if (stopRequested(runner.Stop)) {
      recordPreventedStep(runner, step);
      break;
    }
    runner.Progress = stepProgress(i, plan.size());
    std::string stage = strprintf("Testing (%zu/%zu)", i + 1, plan.size());
    std::fprintf(out, "[%3d%%] %s\n", runner.Progress, step.Name.c_str());
    std::fflush(out);
    runner.Logger.Printf("Starting test: %s", step.Name.c_str());
    Error posted = runner.API.UpdateStatus("running", runner.Progress, stage,
                                           step.Name, runner.Config,
                                           runner.RunData.ComputerName);
    if (posted) runner.Logger.Line("Status update warning: " + posted.message);
    // The post can take a while; a stop that came meanwhile means the step
    // never starts.
    if (stopRequested(runner.Stop)) {
      recordPreventedStep(runner, step);
      break;
    }
    Clock::time_point start = Clock::now();
    live.beginStep();
    DiagnosticResult result = safeRunStep(step.Name, step.Run, runner);
    live.endStep();
    // Whatever a check returns once it has been told to stop (or once its
    // tool was killed) is not a finding, unless the check judged the stop
    // itself and kept only what it had found before it.
    const bool stopped = stopRequested(runner.Stop);
    if (stopped && !result.StopJudged)
      result = interruptedStep(step.Name, std::move(result),
                               runner.Stop->signalNumber());
    if (!(result.DurationSeconds > 0))
      result.DurationSeconds =
          std::chrono::duration<double>(Clock::now() - start).count();
    runner.RunData.Results.push_back(std::move(result));
    runner.Logger.Printf("Completed test: %s => %s", step.Name.c_str(),
                         runner.RunData.Results.back().Status.c_str());
    run = i + 1;
    if (stopped) break;
  }
  runner.Live = nullptr;
  if (stopRequested(runner.Stop))
    runner.Logger.Printf(
        "Run interrupted by %s; %zu of %zu steps were not run.",
        signalName(runner.Stop->signalNumber()).c_str(), plan.size() - run,
        plan.size());
  nameParts(runner);
  finalize(runner);
}

void Execute(Runner& runner) { executeSteps(runner, buildPlan(runner), stdout); }

}  // namespace quav

// Tested by tests/runner/execute_test.cc.
#include "runner/execute.h"

#include <chrono>
#include <exception>

#include "client/api_client.h"
#include "probe/text.h"
#include "runner/model/run_logger.h"
#include "runner/model/verdicts.h"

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

void executeSteps(Runner& runner, const std::vector<TestStep>& plan,
                  FILE* out) {
  using Clock = std::chrono::steady_clock;
  for (size_t i = 0; i < plan.size(); ++i) {
    const TestStep& step = plan[i];
    runner.Progress = stepProgress(i, plan.size());
    std::string stage = strprintf("Testing (%zu/%zu)", i + 1, plan.size());
    std::fprintf(out, "[%3d%%] %s\n", runner.Progress, step.Name.c_str());
    std::fflush(out);
    runner.Logger.Printf("Starting test: %s", step.Name.c_str());
    Error posted = runner.API.UpdateStatus("running", runner.Progress, stage,
                                           step.Name, runner.Config,
                                           runner.RunData.ComputerName);
    if (posted) runner.Logger.Line("Status update warning: " + posted.message);
    Clock::time_point start = Clock::now();
    DiagnosticResult result = safeRunStep(step.Name, step.Run, runner);
    if (!(result.DurationSeconds > 0))
      result.DurationSeconds =
          std::chrono::duration<double>(Clock::now() - start).count();
    runner.RunData.Results.push_back(std::move(result));
    runner.Logger.Printf("Completed test: %s => %s", step.Name.c_str(),
                         runner.RunData.Results.back().Status.c_str());
  }
  finalize(runner);
}

void Execute(Runner& runner) { executeSteps(runner, buildPlan(runner), stdout); }

}  // namespace quav

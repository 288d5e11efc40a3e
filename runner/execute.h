// The step loop: runs a plan step by step with console progress, run-log
// lines and a status post per step, contains faults inside checks, and ends
// with the verdicts.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace quav {

// The plan for the session's scan mode (a fresh list on every call).
std::vector<TestStep> buildPlan(const Runner& runner);

// The plan a scan type selects, any case: "hardware", "burnin" (also for
// "deep" and "full"), "drive", "gpu", "thermal", or "standard" for any
// other text. Two scan types with the same answer run the same checks.
std::string planName(std::string_view scan_type);

// The progress percentage of step `index` (from 0) of `count`: 5 + the
// integer part of index * 88 / count.
int stepProgress(size_t index, size_t count);

// Runs the check; a fault that escapes it becomes the internal-error result
// named after the step.
DiagnosticResult safeRunStep(const std::string& step_name,
                             const CheckFunction& check, Runner& runner);

// Runs `plan`, appending one result per step to RunData.Results, writing
// the progress lines to `out`, then finalizes the verdicts.
void executeSteps(Runner& runner, const std::vector<TestStep>& plan,
                  FILE* out);

// Builds the plan for the session and runs it with progress on stdout.
void Execute(Runner& runner);

}  // namespace quav

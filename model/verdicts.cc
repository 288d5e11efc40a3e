// Tested by tests/model/verdicts_test.cc.
#include "model/verdicts.h"

#include <algorithm>

#include "probe/text.h"

namespace quav {
namespace {
// A lower rank is worse. PASS, the neutral statuses and unknown texts share 4, which raise and the
// sort in actionableResults rely on.
int actionRank(const CheckStatus& status) {
  if (status == kFail) return 0;
  if (status == kWarning) return 1;
  if (status == kIncomplete) return 2;
  if (status == kDeferred) return 3;
  return 4;
}

// Raises `current` by one result's status; neutral statuses change nothing.
CheckStatus raise(const CheckStatus& current, const CheckStatus& status) {
  int rank = actionRank(status);
  if (rank == 4) return current;
  // Only a strictly worse status replaces the current one: INCOMPLETE (2) followed by WARNING (1)
  // gives WARNING, and a later DEFERRED (3) leaves it there.
  return rank < actionRank(current) ? status : current;
}

bool domainFailed(const std::vector<DomainResult>& domains,
                  const std::string& name) {
  for (const DomainResult& domain : domains)
    if (domain.Name == name) return domain.Status == kFail;
  // A domain without results is missing from the list, since calculateDomains skips it, and so
  // counts as not failed.
  return false;
}

bool anyStatus(const std::vector<DiagnosticResult>& results,
               std::initializer_list<const char*> statuses) {
  for (const DiagnosticResult& result : results)
    for (const char* status : statuses)
      if (result.Status == status) return true;
  return false;
}
}  // namespace

std::vector<DomainResult> calculateDomains(
    const std::vector<DiagnosticResult>& results) {
  std::vector<DomainResult> domains;
  for (const std::string& name : domainOrder()) {
    // Starting at PASS means that a domain holding only INFO results ends as PASS with Passed at
    // 0. With PASS, WARNING and INFO it ends as WARNING, with Total 3, Passed 1 and
    // RequiringAttention 1.
    DomainResult domain{.Name = name, .Status = kPass};
    for (const DiagnosticResult& result : results) {
      // A result whose Domain is not in domainOrder() is counted in no domain; it still reaches
      // the verdict through anyStatus.
      if (result.Domain != name) continue;
      ++domain.Total;
      if (result.Status == kPass) ++domain.Passed;
      if (isAttentionStatus(result.Status)) ++domain.RequiringAttention;
      domain.Status = raise(domain.Status, result.Status);
    }
    if (domain.Total == 0) continue;
    domain.Summary =
        strprintf("%d result(s); %d passed; %d requiring attention",
                  domain.Total, domain.Passed, domain.RequiringAttention);
    domains.push_back(std::move(domain));
  }
  return domains;
}

OverallVerdict calculateOverall(const std::vector<DomainResult>& domains,
                                const std::vector<DiagnosticResult>& results) {
  // The first match decides, so with failures in both hardware and Linux integrity the conclusion
  // names the hardware.
  if (domainFailed(domains, kHardwareFunctional))
    return {kFail, "Hardware failure confirmed"};
  if (domainFailed(domains, kBurnInStability))
    return {kFail, "Stability failure confirmed"};
  if (domainFailed(domains, kLinuxIntegrity))
    return {kFail, "Linux repair required"};
  // Catches a FAIL in the other three domains or outside the known ones.
  if (anyStatus(results, {kFail})) return {kFail, "Action required"};
  if (anyStatus(results, {kWarning, kIncomplete, kDeferred}))
    return {kWarning, "Review required"};
  // Also reached when there are no results at all, or only neutral ones.
  return {kPass, "Ready"};
}

std::vector<DiagnosticResult> actionableResults(
    const std::vector<DiagnosticResult>& results) {
  std::vector<DiagnosticResult> actions;
  for (const DiagnosticResult& result : results)
    if (isAttentionStatus(result.Status)) actions.push_back(result);
  // The stable sort keeps results of equal rank in the order they had in the run.
  std::stable_sort(actions.begin(), actions.end(),
                   [](const DiagnosticResult& a, const DiagnosticResult& b) {
                     return actionRank(a.Status) < actionRank(b.Status);
                   });
  return actions;
}

void finalize(Runner& runner) {
  DiagnosticRun& run = runner.RunData;
  run.FinishedLocal = std::chrono::system_clock::now();
  // Domains must be set before the verdict, which reads them. A result added after this call
  // changes neither until finalize runs again.
  run.Domains = calculateDomains(run.Results);
  OverallVerdict verdict = calculateOverall(run.Domains, run.Results);
  run.OverallStatus = verdict.Status;
  run.ServiceConclusion = verdict.Conclusion;
}

}  // namespace quav

// Domain and overall verdicts and the ordered list of results that need
// action. They read only each result's Domain and Status.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "model/model.h"

namespace quav {

// One DomainResult per domain that has results, in domain order; empty when
// there are none. Results of an unknown domain are ignored.
std::vector<DomainResult> calculateDomains(
    const std::vector<DiagnosticResult>& results);

struct OverallVerdict {
  CheckStatus Status;
  std::string Conclusion;
};
// "FAIL" with "Hardware failure confirmed", "Stability failure confirmed",
// "Linux repair required" or "Action required"; "WARNING" with "Review
// required"; otherwise "PASS" with "Ready".
OverallVerdict calculateOverall(const std::vector<DomainResult>& domains,
                                const std::vector<DiagnosticResult>& results);

// Copies of the FAIL, WARNING, INCOMPLETE and DEFERRED results, in that
// order of rank, run order kept within a rank.
std::vector<DiagnosticResult> actionableResults(
    const std::vector<DiagnosticResult>& results);

// Sets FinishedLocal (now), Domains, OverallStatus and ServiceConclusion.
void finalize(Runner& runner);

}  // namespace quav

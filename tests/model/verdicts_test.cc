/*
 * Checks how single results are condensed into a verdict per domain, one overall verdict and an
 * ordered list of things to act on. Results go to calculateDomains, and its output together with
 * the same results goes to calculateOverall; finalize does this on a run and stores the outcome
 * there. Most cases are tables of statuses, so a change to the ranking shows up as a named row.
 */
#include "model/verdicts.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace quav {
namespace {

DiagnosticResult result(const std::string& domain, const std::string& status,
                        const std::string& name = "") {
  return {.Domain = domain, .Name = name, .Status = status};
}

// Taken together the rows give the ranking fail, warning, incomplete, deferred, then pass.
// Information and unavailable or inapplicable checks do not pull a domain below pass.
TEST(DomainVerdict, HighestAttentionStatusWhateverTheOrder) {
  struct {
    std::vector<std::string> statuses;
    std::string expected;
  } cases[] = {
      {{kDeferred, kIncomplete}, kIncomplete},
      {{kIncomplete, kWarning}, kWarning},
      {{kWarning, kFail}, kFail},
      {{kFail, kWarning}, kFail},
      {{kPass, kDeferred}, kDeferred},
      {{kInfo, kNotAvailable}, kPass},
      {{kNotApplicable, kPass}, kPass},
  };
  for (const auto& c : cases) {
    std::vector<DiagnosticResult> results;
    for (const auto& status : c.statuses)
      results.push_back(result(kLinuxIntegrity, status));
    auto domains = calculateDomains(results);
    // This must stop the test, since the next line reads the first element.
    ASSERT_EQ(domains.size(), 1u);
    EXPECT_EQ(domains[0].Status, c.expected);
  }
}

TEST(DomainVerdict, CountsAndOrder) {
  // Network results come first here but hardware is expected first, so domains have an order of
  // their own. The failure in "Elsewhere" yields no domain.
  auto domains = calculateDomains({result(kNetworkPower, kInfo),
                                   result(kHardwareFunctional, kPass),
                                   result(kNetworkPower, kNotAvailable),
                                   result("Elsewhere", kFail),
                                   result(kHardwareFunctional, kWarning)});
  ASSERT_EQ(domains.size(), 2u);
  EXPECT_EQ(domains[0].Name, kHardwareFunctional);
  EXPECT_EQ(domains[0].Summary,
            "2 result(s); 1 passed; 1 requiring attention");
  EXPECT_EQ(domains[1].Name, kNetworkPower);
  EXPECT_EQ(domains[1].Status, kPass);
  // Information and unavailable results count towards the total of 2 but neither as passed nor as
  // requiring attention, so the numbers need not add up.
  EXPECT_EQ(domains[1].Summary,
            "2 result(s); 0 passed; 0 requiring attention");
  EXPECT_TRUE(calculateDomains({}).empty());
}

// When several domains fail, the hardware or stability conclusion wins over Linux repair.
// Incomplete and deferred results both lead to an overall warning, and no results at all count as
// ready.
TEST(OverallVerdict, ConclusionTable) {
  struct {
    std::vector<DiagnosticResult> results;
    std::string status, conclusion;
  } cases[] = {
      {{}, kPass, "Ready"},
      {{result(kHardwareFunctional, kFail), result(kLinuxIntegrity, kFail)},
       kFail, "Hardware failure confirmed"},
      {{result(kBurnInStability, kFail), result(kLinuxIntegrity, kFail)},
       kFail, "Stability failure confirmed"},
      {{result(kLinuxIntegrity, kFail)}, kFail, "Linux repair required"},
      {{result(kLinuxMaintenance, kFail)}, kFail, "Action required"},
      {{result(kSecurityConfiguration, kFail)}, kFail, "Action required"},
      {{result(kNetworkPower, kFail)}, kFail, "Action required"},
      {{result("Elsewhere", kFail)}, kFail, "Action required"},
      {{result(kHardwareFunctional, kPass), result(kLinuxIntegrity, kIncomplete)},
       kWarning, "Review required"},
      {{result(kNetworkPower, kDeferred)}, kWarning, "Review required"},
      {{result(kNetworkPower, kNotApplicable), result(kLinuxIntegrity, kPass)},
       kPass, "Ready"},
  };
  for (const auto& c : cases) {
    // The results are passed beside the domains because a failure in an unknown domain has no
    // entry there, yet must still make the run fail.
    OverallVerdict v = calculateOverall(calculateDomains(c.results), c.results);
    EXPECT_EQ(v.Status, c.status) << c.conclusion;
    EXPECT_EQ(v.Conclusion, c.conclusion);
  }
}

TEST(ActionList, OrderedByRankThenRunOrder) {
  std::vector<DiagnosticResult> results = {
      result(kNetworkPower, kWarning, "a"), result(kNetworkPower, kFail, "b"),
      result(kNetworkPower, kDeferred, "c"), result(kNetworkPower, kFail, "d"),
      result(kNetworkPower, kIncomplete, "e"), result(kNetworkPower, kPass, "f")};
  std::string names;
  for (const auto& r : actionableResults(results)) names += r.Name;
  // Failures b and d come first in run order, then warning a, incomplete e and deferred c. The
  // pass f needs no action and is left out.
  EXPECT_EQ(names, "bdaec");
}

TEST(Finalize, FillsTheVerdictFields) {
  testing::TestRun t;
  t.run.Results = {result(kLinuxIntegrity, kIncomplete)};
  finalize(t.runner);
  // A default TimePoint means the finish time was never set.
  EXPECT_NE(t.run.FinishedLocal, TimePoint{});
  ASSERT_EQ(t.run.Domains.size(), 1u);
  EXPECT_EQ(t.run.OverallStatus, kWarning);
  EXPECT_EQ(t.run.ServiceConclusion, "Review required");
}

}  // namespace
}  // namespace quav

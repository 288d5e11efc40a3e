// Tested by tests/model/model_test.cc.
#include "model/model.h"

#include <algorithm>

#include "probe/json_writer.h"

namespace quav {

bool isAttentionStatus(const CheckStatus& status) {
  return status == kFail || status == kWarning || status == kIncomplete ||
         status == kDeferred;
}

std::string reportClass(const CheckStatus& status) {
  std::string out = status;
  for (char& c : out)
    if (c == ' ') c = '-';
  return out;
}

DiagnosticResult interruptedResult(const DiagnosticResult& fixed,
                                   int signal_number) {
  return {.Category = fixed.Category,
          .Domain = fixed.Domain,
          .Name = fixed.Name,
          .Status = kIncomplete,
          .Summary = "The test was interrupted before it finished.",
          .Reason = "Interrupted by " + signalName(signal_number) + ".",
          .DurationSeconds = fixed.DurationSeconds};
}

DiagnosticResult stoppedResult(DiagnosticResult found, int signal_number,
                               const std::string& progress) {
  const std::string line = "Interrupted by " + signalName(signal_number) +
                           ": stopped after " + progress + ".";
  if (found.Status == kFail || found.Status == kWarning) {
    found.Reason += found.Reason.empty() ? line : " " + line;
  } else {
    ValueMap raw = std::move(found.Raw);
    found = interruptedResult(found, signal_number);
    found.Raw = std::move(raw);
  }
  found.Details.push_back(line);
  found.StopJudged = true;
  return found;
}

Value toValue(const DiagnosticResult& r) {
  ValueRecord record{{{"category", r.Category},
                      {"domain", r.Domain},
                      {"name", r.Name},
                      {"status", r.Status},
                      {"summary", r.Summary}}};
  auto& f = record.fields;
  if (!r.Reason.empty()) f.emplace_back("reason", r.Reason);
  if (!r.Evidence.empty()) f.emplace_back("evidence", r.Evidence);
  if (!r.Recommended.empty())
    f.emplace_back("recommended_action", r.Recommended);
  if (!r.Details.empty()) f.emplace_back("details", Value(r.Details));
  if (r.DurationSeconds != 0)
    f.emplace_back("duration_seconds", r.DurationSeconds);
  if (!r.Raw.empty()) f.emplace_back("raw", Value(r.Raw));
  return record;
}

static Value tableValue(const InventoryTable& t) {
  Value rows = t.RowsAlwaysList ? Value(ValueList{}) : Value();
  for (const auto& row : t.Rows) rows.push_back(Value(row));
  return ValueRecord{{{"title", t.Title},
                      {"columns", t.Columns.empty() ? Value() : Value(t.Columns)},
                      {"rows", rows}}};
}

Value toValue(const InventorySection& s) {
  ValueRecord record{{{"title", s.Title}}};
  if (!s.Items.empty()) {
    ValueMap items;
    for (const auto& [key, text] : s.Items) items[key] = text;
    record.fields.emplace_back("items", std::move(items));
  }
  if (!s.Tables.empty()) {
    ValueList tables;
    for (const auto& table : s.Tables) tables.push_back(tableValue(table));
    record.fields.emplace_back("tables", std::move(tables));
  }
  return record;
}

Value toValue(const DomainResult& d) {
  return ValueRecord{{{"name", d.Name},
                      {"status", d.Status},
                      {"summary", d.Summary},
                      {"total", d.Total},
                      {"passed", d.Passed},
                      {"requiring_attention", d.RequiringAttention}}};
}

Value toValue(const PartRecord& p) {
  ValueRecord record{{{"kind", p.Kind},
                      {"name", p.Name},
                      {"identity", p.Identity},
                      {"location", p.Location}}};
  auto& f = record.fields;
  ValueMap facts;
  for (const auto& [key, text] : p.Facts) facts[key] = text;
  f.emplace_back("facts", std::move(facts));
  if (!p.KernelNames.empty()) f.emplace_back("kernel_names", p.KernelNames);
  if (!p.Status.empty()) f.emplace_back("status", p.Status);
  f.emplace_back("results", p.Results.empty() ? Value() : Value(p.Results));
  if (p.FindingCount > 0) f.emplace_back("finding_count", p.FindingCount);
  if (!p.Evidence.empty()) f.emplace_back("evidence", p.Evidence);
  return record;
}

static Value toValue(const UnmappedFinding& u) {
  ValueRecord record{{{"result", u.Result}, {"status", u.Status}}};
  auto& f = record.fields;
  if (!u.Rule.empty()) f.emplace_back("rule", u.Rule);
  f.emplace_back("line", u.Examples.empty() ? "" : u.Examples.front());
  f.emplace_back("reason", u.Reason);
  f.emplace_back("count", u.Count);
  f.emplace_back("examples", ValueList(u.Examples.begin(), u.Examples.end()));
  return record;
}

// Every part of the machine, and the groups of findings that name none up
// to kUnmappedGroups, with the number of groups left off.
static Value partsValue(const DiagnosticRun& run) {
  Value records, unmapped;
  for (const auto& part : run.Parts) records.push_back(toValue(part));
  size_t listed = std::min(run.Unmapped.size(), kUnmappedGroups);
  for (size_t i = 0; i < listed; ++i)
    unmapped.push_back(toValue(run.Unmapped[i]));
  ValueRecord parts{
      {{"records", std::move(records)}, {"unmapped", std::move(unmapped)}}};
  if (run.Unmapped.size() > listed)
    parts.fields.emplace_back("unmapped_left_off",
                              run.Unmapped.size() - listed);
  return parts;
}

Value toValue(const DiagnosticRun& run) {
  ValueRecord record{{{"product_name", run.ProductName},
                      {"version", run.Version},
                      {"platform", run.Platform},
                      {"computer_name", run.ComputerName},
                      {"mode", run.Mode},
                      {"mode_display_name", run.ModeDisplayName},
                      {"session_code", run.SessionCode}}};
  auto& f = record.fields;
  if (!run.Customer.empty()) f.emplace_back("customer", run.Customer);
  if (!run.Technician.empty()) f.emplace_back("technician", run.Technician);
  f.emplace_back("started_local", formatRFC3339(run.StartedLocal));
  f.emplace_back("finished_local", formatRFC3339(run.FinishedLocal));
  f.emplace_back("overall_status", run.OverallStatus);
  f.emplace_back("service_conclusion", run.ServiceConclusion);
  Value inventory, results;
  for (const auto& section : run.Inventory) inventory.push_back(toValue(section));
  for (const auto& result : run.Results) results.push_back(toValue(result));
  ValueList domains;  // always a list, [] when empty
  for (const auto& domain : run.Domains) domains.push_back(toValue(domain));
  f.emplace_back("inventory", std::move(inventory));
  f.emplace_back("results", std::move(results));
  f.emplace_back("domains", std::move(domains));
  if (!run.Metadata.empty()) f.emplace_back("metadata", Value(run.Metadata));
  if (!run.Parts.empty() || !run.Unmapped.empty())
    f.emplace_back("parts", partsValue(run));
  return record;
}

}  // namespace quav

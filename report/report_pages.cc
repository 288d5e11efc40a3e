// Tested by tests/report/report_pages_test.cc.
#include "report/report_pages.h"

#include <cmath>
#include <ctime>
#include <utility>

#include "model/verdicts.h"
#include "probe/readers.h"
#include "probe/text.h"
#include "report/results_template.h"
#include "report/stylesheet.h"
#include "report/system_info_template.h"

namespace quav {
namespace {

namespace mustache = kainjow::mustache;

// Characters a page shows as U+FFFD: the control characters that HTML
// text must not carry (a parse error in HTML5: NUL, C0 controls other than
// tab, line feed and carriage return, DEL and the C1 controls), and the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069), with which a device name could make the text around
// it read backwards.
bool isControlInHTML(uint32_t rune) {
  if (rune < 0x20) return rune != '\t' && rune != '\n' && rune != '\r';
  if (rune >= 0x7F && rune <= 0x9F) return true;
  return (rune >= 0x202A && rune <= 0x202E) ||
         (rune >= 0x2066 && rune <= 0x2069);
}

mustache::data text(std::string value) { return {std::move(value)}; }
mustache::data number(int64_t value) { return {std::to_string(value)}; }

mustache::data textList(const std::vector<std::string>& items) {
  mustache::data list{mustache::data::type::list};
  for (const auto& item : items) list << text(item);
  return list;
}

// Every key a template reads inside a list item is set on the item, even
// when false or empty: mustache looks a missing name up in the enclosing
// objects, which would print a neighbour's text.
mustache::data statusFields(mustache::data object, const CheckStatus& status) {
  object["Status"] = text(status);
  object["Class"] = text(reportClass(status));
  return object;
}

mustache::data actionData(const DiagnosticResult& r) {
  mustache::data item = statusFields(mustache::data{}, r.Status);
  item["Name"] = text(r.Name);
  item["Summary"] = text(r.Summary);
  item["HasRecommended"] = mustache::data{!r.Recommended.empty()};
  item["Recommended"] = text(r.Recommended);
  return item;
}

mustache::data resultRowData(const DiagnosticResult& r) {
  mustache::data row = actionData(r);
  bool technical = !r.Evidence.empty() || !r.Details.empty();
  row["HasReason"] = mustache::data{!r.Reason.empty()};
  row["Reason"] = text(r.Reason);
  row["HasTechnical"] = mustache::data{technical};
  row["Open"] = mustache::data{isAttentionStatus(r.Status)};
  row["HasEvidence"] = mustache::data{!r.Evidence.empty()};
  row["Evidence"] = text(r.Evidence);
  row["HasDetails"] = mustache::data{!r.Details.empty()};
  row["Details"] = textList(r.Details);
  row["Seconds"] = text(secondsText(r.DurationSeconds));
  return row;
}

// Up to kPartRows rows of `items`, those with a FAIL first, then those with
// a WARNING; `left_off` is set to the number of items past them.
template <typename Item, typename Row>
mustache::data boundedRows(const std::vector<Item>& items, Row row,
                           size_t& left_off) {
  mustache::data list{mustache::data::type::list};
  size_t listed = 0;
  left_off = 0;
  for (const char* status : {kFail, kWarning})
    for (const Item& item : items) {
      if (item.Status != status) continue;
      if (listed == kPartRows) {
        ++left_off;
        continue;
      }
      list << row(item);
      ++listed;
    }
  return list;
}

mustache::data findingsFields(mustache::data item, int64_t count,
                              const std::vector<std::string>& examples) {
  item["Count"] = number(count);
  item["HasExamples"] = mustache::data{!examples.empty()};
  item["Examples"] = textList(examples);
  return item;
}

mustache::data partRow(const PartRecord& part) {
  mustache::data item = statusFields(mustache::data{}, part.Status);
  item["Kind"] = text(part.Kind);
  item["Name"] = text(part.Name);
  item["Identity"] = text(firstString({part.Identity, "not reported"}));
  item["Location"] = text(part.Location);
  item["Results"] = text(join(part.Results, "; "));
  return findingsFields(std::move(item), part.FindingCount, part.Evidence);
}

mustache::data unmappedRow(const UnmappedFinding& group) {
  mustache::data item = statusFields(mustache::data{}, group.Status);
  item["Reason"] = text(group.Reason);
  item["Result"] =
      text(group.Rule.empty() ? group.Result
                              : group.Result + " (rule " + group.Rule + ")");
  return findingsFields(std::move(item), group.Count, group.Examples);
}

// "and 3 more parts" when `count` is not zero.
mustache::data moreText(size_t count, const char* what) {
  return text(count == 0 ? "" : strprintf("and %zu more %s", count, what));
}

// The "Parts to check" block: the parts that carry a FAIL, then those that
// carry a WARNING, in the order the machine listed them, then the groups
// of findings that name no part in the same order; each list bounded.
void partsData(const DiagnosticRun& run, mustache::data& page) {
  size_t parts_left = 0, groups_left = 0;
  page["Parts"] = boundedRows(run.Parts, partRow, parts_left);
  page["Unmapped"] = boundedRows(run.Unmapped, unmappedRow, groups_left);
  page["HasMoreParts"] = mustache::data{parts_left > 0};
  page["MoreParts"] = moreText(parts_left, "parts");
  page["HasMoreUnmapped"] = mustache::data{groups_left > 0};
  page["MoreUnmapped"] =
      moreText(groups_left, "kinds of finding that name no part");
}

bool hasFlaggedPart(const std::vector<PartRecord>& parts) {
  for (const PartRecord& part : parts)
    if (part.Status == kFail || part.Status == kWarning) return true;
  return false;
}

mustache::data domainData(const DomainResult& d) {
  mustache::data item = statusFields(mustache::data{}, d.Status);
  item["Name"] = text(d.Name);
  item["Summary"] = text(d.Summary);
  item["Total"] = number(d.Total);
  item["Passed"] = number(d.Passed);
  item["RequiringAttention"] = number(d.RequiringAttention);
  return item;
}

// The header facts both pages share.
mustache::data runHeaderData(const DiagnosticRun& run) {
  mustache::data header;
  header["ProductName"] = text(run.ProductName);
  header["Version"] = text(run.Version);
  header["ComputerName"] = text(run.ComputerName);
  header["ModeDisplayName"] = text(run.ModeDisplayName);
  header["Started"] = text(localTimeText(run.StartedLocal));
  return header;
}

mustache::data pageFrame(const DiagnosticRun& run, TimePoint now) {
  mustache::data page;
  page["CSS"] = text(std::string(reportStylesheet()));
  page["Now"] = text(localTimeText(now));
  page["Run"] = runHeaderData(run);
  return page;
}

// Counts keyed by the status with blanks as underscores ("NOT_AVAILABLE"),
// so a template can name each tile's number.
mustache::data countsData(const StatusCounts& counts) {
  mustache::data out;
  for (const char* status : {kPass, kWarning, kFail, kIncomplete, kDeferred,
                             kNotAvailable, kNotApplicable, kInfo}) {
    std::string key = status;
    for (char& c : key)
      if (c == ' ') c = '_';
    out[key] = number(statusCount(counts, status));
  }
  return out;
}

mustache::data itemsData(const std::map<std::string, std::string>& items) {
  mustache::data list{mustache::data::type::list};
  for (const auto& [key, value] : items) {  // std::map: byte order
    mustache::data item;
    item["Key"] = text(key);
    item["Value"] = text(value);
    list << item;
  }
  return list;
}

mustache::data tableData(const InventoryTable& table) {
  mustache::data out;
  out["Title"] = text(table.Title);
  out["Columns"] = textList(table.Columns);
  mustache::data rows{mustache::data::type::list};
  for (const auto& cells : table.Rows) {
    mustache::data row;
    row["Cells"] = textList(cells);
    rows << row;
  }
  out["Rows"] = std::move(rows);
  out["HasRows"] = mustache::data{!table.Rows.empty()};
  return out;
}

mustache::data sectionData(const InventorySection& section) {
  mustache::data out;
  out["Title"] = text(section.Title);
  out["HasItems"] = mustache::data{!section.Items.empty()};
  out["Items"] = itemsData(section.Items);
  mustache::data tables{mustache::data::type::list};
  for (const auto& table : section.Tables) tables << tableData(table);
  out["Tables"] = std::move(tables);
  return out;
}

}  // namespace

StatusCounts countStatuses(const std::vector<DiagnosticResult>& results) {
  StatusCounts counts;
  for (const auto& result : results) ++counts[result.Status];
  return counts;
}

int statusCount(const StatusCounts& counts, const CheckStatus& status) {
  auto found = counts.find(status);
  return found == counts.end() ? 0 : found->second;
}

std::vector<categoryGroup> groupByCategory(
    const std::vector<DiagnosticResult>& results) {
  std::vector<categoryGroup> groups;
  for (const auto& category : categoryOrder()) {
    categoryGroup group{.Name = category, .Results = {}};
    for (const auto& result : results)
      if (result.Category == category) group.Results.push_back(result);
    if (!group.Results.empty()) groups.push_back(std::move(group));
  }
  return groups;
}

std::string secondsText(double seconds) {
  if (!(seconds > 0)) return "";
  return strprintf("%.2f sec", seconds);
}

std::string localTimeText(TimePoint when) {
  time_t t = std::chrono::system_clock::to_time_t(when);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return "";
  char stamp[64];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(stamp, n);
}

PageData resultsPageData(const DiagnosticRun& run, TimePoint now) {
  mustache::data page = pageFrame(run, now);
  mustache::data& header = page["Run"];
  header["HasCustomer"] = mustache::data{!run.Customer.empty()};
  header["Customer"] = text(run.Customer);
  header["HasTechnician"] = mustache::data{!run.Technician.empty()};
  header["Technician"] = text(run.Technician);
  header["OverallStatus"] = text(run.OverallStatus);
  header["OverallClass"] = text(reportClass(run.OverallStatus));
  header["ServiceConclusion"] = text(run.ServiceConclusion);
  mustache::data domains{mustache::data::type::list};
  for (const auto& domain : run.Domains) domains << domainData(domain);
  header["Domains"] = std::move(domains);

  StatusCounts counts = countStatuses(run.Results);
  page["Counts"] = countsData(counts);
  page["InfoCount"] =
      number(statusCount(counts, kInfo) + statusCount(counts, kNotApplicable));

  std::vector<DiagnosticResult> actions = actionableResults(run.Results);
  mustache::data action_list{mustache::data::type::list};
  for (const auto& result : actions) action_list << actionData(result);
  page["HasActions"] = mustache::data{!actions.empty()};
  page["Actions"] = std::move(action_list);

  page["HasParts"] =
      mustache::data{hasFlaggedPart(run.Parts) || !run.Unmapped.empty()};
  partsData(run, page);

  mustache::data categories{mustache::data::type::list};
  for (const auto& group : groupByCategory(run.Results)) {
    mustache::data card;
    card["Name"] = text(group.Name);
    mustache::data rows{mustache::data::type::list};
    for (const auto& result : group.Results) rows << resultRowData(result);
    card["Results"] = std::move(rows);
    categories << card;
  }
  page["Categories"] = std::move(categories);
  return page;
}

PageData systemInfoPageData(const DiagnosticRun& run, TimePoint now) {
  mustache::data page = pageFrame(run, now);
  mustache::data sections{mustache::data::type::list};
  for (const auto& section : run.Inventory) sections << sectionData(section);
  page["Sections"] = std::move(sections);
  return page;
}

std::string_view resultsTemplate() { return embedded::kResultsTemplate; }
std::string_view systemInfoTemplate() { return embedded::kSystemInfoTemplate; }
std::string_view reportStylesheet() { return embedded::kStylesheet; }

std::string escapeHTML(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t i = 0;
  while (i < text.size()) {
    uint32_t rune = 0;
    size_t length = decodeUTF8(text, i, rune);
    if (length == 0 || isControlInHTML(rune)) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += length == 0 ? 1 : length;
      continue;
    }
    switch (text[i]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace quav

// What the two report pages show, computed from the run document before
// rendering: status counts, category groups, the action list and the texts
// the templates print. The templates themselves only place these values;
// none of them runs code or sees a value that is not escaped for its place.
#pragma once

#include <kainjow/mustache.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace quav {

using PageData = kainjow::mustache::data;

// The number of results per status, over all results of the run.
using StatusCounts = std::map<CheckStatus, int>;
StatusCounts countStatuses(const std::vector<DiagnosticResult>& results);
// That status's count; 0 when absent.
int statusCount(const StatusCounts& counts, const CheckStatus& status);

// The results grouped by category, in the fixed category order, only the
// categories that have results; run order inside a group. A result of an
// unknown category is in no group.
std::vector<categoryGroup> groupByCategory(
    const std::vector<DiagnosticResult>& results);

// "" when `seconds` is not greater than zero (NaN included), else
// "%.2f sec": "1.23 sec".
std::string secondsText(double seconds);

// Local time as "YYYY-MM-DD HH:MM:SS" (24-hour clock).
std::string localTimeText(TimePoint when);

// The data of test-results.html and system-info.html. `now` is the time
// printed in the footer.
PageData resultsPageData(const DiagnosticRun& run, TimePoint now);
PageData systemInfoPageData(const DiagnosticRun& run, TimePoint now);

// The embedded page templates and stylesheet.
std::string_view resultsTemplate();
std::string_view systemInfoTemplate();
std::string_view reportStylesheet();

// HTML escaping for text and quoted attribute values: & < > " ' become
// entities; bytes that are not valid UTF-8, NUL, C0 controls other than
// tab, line feed and carriage return, DEL, C1 controls and the
// bidirectional controls U+202A to U+202E and U+2066 to U+2069 become
// U+FFFD, so the page stays well-formed and reads in the order it is
// written whatever a tool printed.
std::string escapeHTML(const std::string& text);

}  // namespace quav

// A run document whose every text comes from the fuzzer, for the report
// property targets.
#pragma once

#include <string>
#include <vector>

#include "model/model.h"

namespace quav::fuzz {

// Fills every text of a run (header, inventory items and tables, results
// with details and raw values, domains, metadata) from `texts`, taking them
// in turn and starting again when they run out. One result has a known
// category and a FAIL status, so that the pages list it among their groups
// and actions. `texts` must not be empty.
DiagnosticRun fuzzedRun(const std::vector<std::string>& texts);

}  // namespace quav::fuzz

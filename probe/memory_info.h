// The kernel's memory figures from /proc/meminfo, shared by the memory
// checks and by anything else that needs "MemTotal" or "MemAvailable".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quav {

// Figure name as the file spells it ("MemTotal", "HugePages_Total") to
// bytes.
using MemoryFigures = std::map<std::string, uint64_t>;

// Returns the figures of a /proc/meminfo text. Every number is taken as
// kibibytes and multiplied by 1024, whatever unit (or none) follows it; a
// number that does not parse gives 0, a product past 64 bits the largest
// value; lines without ":" or without a number are skipped.
MemoryFigures parseMemInfo(std::string_view text);

// Returns the figures of /proc/meminfo (under the host root); empty when the
// file cannot be read. Never fails.
MemoryFigures memInfo();

// Returns figures[name], or 0 when absent.
uint64_t memoryFigure(const MemoryFigures& figures, const std::string& name);

}  // namespace quav

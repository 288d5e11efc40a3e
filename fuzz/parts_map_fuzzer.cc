// Kernel lines as the parts mapping points them at a machine's parts: every
// line as a failure and as a warning of the kernel review, then the parts
// as raw-data.json writes them. A part's examples and the groups of lines
// that name no part stay within their bounds, whatever the lines.
#include <cstddef>
#include <cstdint>

#include "checks/parts.h"
#include "fuzz/fuzz_support.h"
#include "probe/json_writer.h"
#include "probe/shared_texts.h"

namespace {
// Mapping is linear in the lines; a few MiB would only time the search.
constexpr size_t kMaxInput = 1024 * 1024;

std::vector<quav::PartRecord> machine() {
  using namespace quav;
  return {
      {.Kind = kDrivePart, .Name = "sda", .KernelNames = {"ata3", "2:0:0:0"}},
      {.Kind = kDrivePart, .Name = "nvme0n1", .KernelNames = {"nvme0"}},
      {.Kind = kPCIePart, .Name = "0000:00:1c.0"},
      {.Kind = kPCIePart, .Name = "0000:03:00.0"},
      {.Kind = kUSBPart, .Name = "1-2"},
      {.Kind = kUSBPart, .Name = "1-2.4"},
      {.Kind = kMemoryPart,
       .Name = "P0 CHANNEL A DIMM 0",
       .KernelNames = {"P0 CHANNEL A DIMM 0", "mc0/csrow0/ch0"}}};
}

bool withinBounds(const std::vector<std::string>& examples) {
  if (examples.size() > quav::kPartExamples) return false;
  for (const std::string& example : examples)
    if (example.size() > quav::kExampleBytes + 3) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quav;
  if (size > kMaxInput) return 0;
  std::string_view text = fuzz::asText(data, size);
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? "" : text.substr(end + 1);
  }
  for (std::string_view line : lines) (void)partsNamedBy(line, machine());
  SharedTexts texts(lines);
  DiagnosticResult review{.Category = "Linux",
                          .Domain = kLinuxIntegrity,
                          .Name = "Kernel hardware-event review",
                          .Status = kFail,
                          .Summary = "Kernel hardware errors were found."};
  review.Raw["failures"] = texts;
  review.Raw["warnings"] = texts;
  DiagnosticRun run;
  PartFindings found = mapFindings(machine(), {review});
  for (const PartRecord& part : found.Parts)
    if (!withinBounds(part.Evidence)) __builtin_trap();
  for (const UnmappedFinding& group : found.Unmapped)
    if (!withinBounds(group.Examples) || group.Count <= 0) __builtin_trap();
  run.Parts = std::move(found.Parts);
  run.Unmapped = std::move(found.Unmapped);
  (void)writeJson(toValue(run));
  return 0;
}

// The bench API's JSON bodies: a hello, then status posts for the id it
// handed out and for the text itself, then a report folder's names.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "app/bench_state.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * quav::kMaxBenchJsonBytes) return 0;
  std::vector<std::string> f =
      quav::fuzz::splitFields(quav::fuzz::asText(data, size), 3);
  quav::CodeTable codes;
  (void)codes.addLines(f[0]);
  quav::BenchState state(std::move(codes), quav::fuzz::scratchRoot());
  quav::BenchReply hello = state.hello(f[0]);
  std::string id;
  if (hello.Status == 200)
    id = nlohmann::json::parse(hello.Body).value("id", "");
  for (size_t i = 1; i < f.size(); ++i) {
    (void)state.status(id, f[i]);
    (void)state.status(f[i], f[0]);
  }
  // Only names that pass make folders; none may leave the keep directory.
  int refusal = 0;
  if (f.size() > 2) (void)state.reportFolder(id, f[1], f[2], refusal);
  return 0;
}

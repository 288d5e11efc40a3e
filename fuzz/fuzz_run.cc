/*
 * Builds a complete run document out of the fuzzer's texts, so that the report writers meet
 * arbitrary bytes in its text fields. One TextSource is passed by reference through the whole
 * build and hands out the texts in turn, so the order of the calls decides which text lands where,
 * and the same input gives the same run again. The header is filled first, then the inventory, two
 * results, one domain and the metadata.
 */
#include "fuzz/fuzz_run.h"

#include <cstring>

namespace quav::fuzz {
namespace {

class TextSource {
 public:
  explicit TextSource(const std::vector<std::string>& texts) : texts_(texts) {}
  // With 3 texts the fourth call returns the first again; an empty list would divide by zero.
  const std::string& next() { return texts_[next_++ % texts_.size()]; }
  std::vector<std::string> list(size_t count) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) out.push_back(next());
    return out;
  }
  // A number made of the next text's first bytes: any double, NaN and
  // infinities included.
  double number() {
    const std::string& text = next();
    double value = 0;
    // A text shorter than 8 bytes leaves the rest of `value` zero, and an empty one gives 0.0.
    std::memcpy(&value, text.data(), std::min(text.size(), sizeof value));
    return value;
  }

 private:
  const std::vector<std::string>& texts_;
  size_t next_ = 0;
};

DiagnosticResult fuzzedResult(TextSource& in, std::string category,
                              std::string status) {
  DiagnosticResult result{.Category = std::move(category),
                          .Domain = in.next(),
                          .Name = in.next(),
                          .Status = std::move(status),
                          .Summary = in.next(),
                          .Reason = in.next(),
                          .Evidence = in.next(),
                          .Recommended = in.next(),
                          .Details = in.list(2),
                          .DurationSeconds = in.number()};
  ValueMap nested{{in.next(), in.next()}, {in.next(), in.number()}};
  result.Raw = {{in.next(), in.next()},
                {in.next(), Value(in.list(2))},
                {in.next(), std::move(nested)},
                {in.next(), ValueRecord{{{in.next(), in.next()}}}}};
  return result;
}

}  // namespace

DiagnosticRun fuzzedRun(const std::vector<std::string>& texts) {
  TextSource in(texts);
  // Must stay the first draw: the JSON writer's fuzz target compares product_name with texts[0].
  DiagnosticRun run{.ProductName = in.next(),
                    .Version = in.next(),
                    .Platform = in.next(),
                    .ComputerName = in.next(),
                    .Mode = in.next(),
                    .ModeDisplayName = in.next(),
                    .SessionCode = in.next(),
                    .Customer = in.next(),
                    .Technician = in.next(),
                    .OverallStatus = in.next(),
                    .ServiceConclusion = in.next()};
  InventorySection section{
      .Title = in.next(),
      .Items = {{in.next(), in.next()}, {in.next(), in.next()}}};
  // The second row has three cells under two columns, so that writers also meet a row wider than
  // its header.
  section.Tables.push_back({.Title = in.next(),
                            .Columns = in.list(2),
                            .Rows = {in.list(2), in.list(3)}});
  run.Inventory.push_back(std::move(section));
  run.Results.push_back(fuzzedResult(in, categoryOrder().front(), kFail));
  // Drawn before the call, since C++ leaves open the order in which function arguments are
  // evaluated.
  std::string category = in.next(), status = in.next();
  run.Results.push_back(fuzzedResult(in, category, status));
  run.Domains.push_back({.Name = in.next(),
                         .Status = in.next(),
                         .Summary = in.next(),
                         .Total = 2,
                         .Passed = 1,
                         .RequiringAttention = 1});
  run.Metadata = {{in.next(), Value(in.list(2))}, {in.next(), in.next()}};
  return run;
}

}  // namespace quav::fuzz

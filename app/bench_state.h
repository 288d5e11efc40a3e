// What the bench server knows: the machines that reported in, their codes,
// steps and verdicts, where their reports are kept, and the problems to
// show. The API's requests are read here (JSON bodies from any PC on the
// bench network: every field checked for form and size), apart from the
// HTTP server, so that tests feed it bodies directly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/bench_codes.h"
#include "probe/errors.h"

namespace quav {

// The largest JSON body the API reads, and the largest report.
inline constexpr size_t kMaxBenchJsonBytes = 64 * 1024;
inline constexpr uint64_t kMaxBenchReportBytes = 64ull << 20;
// The most machines one bench keeps track of; more are refused (503), so
// that a flood of made-up MACs cannot fill the bench's memory.
inline constexpr size_t kMaxBenchMachines = 4096;

struct BenchMachine {
  std::string Id;   // 32 hex digits, handed out by the bench
  std::string Mac;  // "aa:bb:cc:dd:ee:ff"
  std::string Serial, Model;
  std::string Code;     // "" when the bench has none for it
  std::string Step;     // the last step it reported
  std::string Verdict;  // "" until the run's end
  std::string Folder;   // its folder under the keep directory
  int Reports = 0;      // report files kept
};

struct BenchReply {
  int Status = 200;
  std::string Body{};  // JSON, or "" for none
};

// True for the report files a run sends.
bool benchReportFile(std::string_view name);

class BenchState {
 public:
  BenchState(CodeTable codes, std::string keep_dir);

  // POST /api/machine: {"mac":...,"serial":...,"model":...} -> 200
  // {"id":...,"code":... or null}; 400 for a bad body, 503 for a new MAC
  // past kMaxBenchMachines.
  BenchReply hello(std::string_view body);
  // POST /api/machine/<id>/status: {"code":...,"step":...,"verdict":...}
  // -> 204; 404 for an id the bench did not hand out, 400 for a bad body.
  BenchReply status(std::string_view id, std::string_view body);
  // Where report `file` of run `run` of machine `id` is to be written (its
  // folder made): 404 for an unknown id, 400 for a bad run or file name.
  Result<std::string> reportFolder(std::string_view id, std::string_view run,
                                   std::string_view file, int& refusal);
  // A report has been kept.
  void reportKept(std::string_view id);

  Error addCode(std::string_view key, std::string_view code);
  // A line for the screen's list of problems.
  void problem(const std::string& line);

  // In the order they first reported in.
  std::vector<BenchMachine> machines() const;
  std::vector<std::string> problems() const;
  const std::string& keepDir() const { return keep_dir_; }
  // Counts the changes; waitForChange returns the count once it differs
  // from `seen`, or after `limit`.
  uint64_t version() const;
  uint64_t waitForChange(uint64_t seen, std::chrono::milliseconds limit) const;

 private:
  void changed();  // with mutex_ held
  mutable std::mutex mutex_;
  mutable std::condition_variable change_;
  uint64_t version_ = 0;
  CodeTable codes_;
  std::string keep_dir_;
  std::vector<BenchMachine> machines_;
  std::map<std::string, size_t> by_mac_, by_id_;
  std::vector<std::string> problems_;
};

}  // namespace quav

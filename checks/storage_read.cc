// Read-only sampling of every physical drive: 1 MiB at up to 52 positions
// spread over the device, each read timed. Tested by
// tests/checks/storage_read_test.cc.
#include "checks/storage.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "checks/storage_internal.h"
#include "probe/host.h"
#include "probe/storage_io.h"
#include "probe/text.h"

namespace quav {
namespace {

// Times short reads at planned positions on each drive and turns the counts into one verdict.
// testPhysicalDriveRead lists the drives and hands them one at a time to sampleDrive, which takes
// its positions from driveSampleOffsets and fills a DriveReadResult. judgeDriveReads then weighs
// those results together, with read errors ahead of drives that could not be opened. A stop
// request is looked at between drives and between reads; the drive's result does not record it, so
// the caller works out from the counts whether the last drive was cut off.
constexpr uint64_t kGoldenRatio64 = 0x9E3779B97F4A7C15ull;

// Clears the low 12 bits, so 10000 becomes 8192. Rounding down, never up, keeps room for a whole
// read after the position.
uint64_t alignDown(uint64_t offset) { return offset & ~uint64_t{4095}; }

// One step of a 64-bit xorshift generator. Zero maps to zero and a nonzero state never becomes
// zero.
uint64_t xorshiftStep(uint64_t state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

DiagnosticResult readResult(CheckStatus status, std::string summary) {
  return {.Category = "Storage",
          .Domain = kHardwareFunctional,
          .Name = "Non-destructive physical-drive read sampling",
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

// Completed is set against Unique, not Generated, because duplicate positions are never read.
std::string driveDetail(const DriveReadResult& d) {
  // Device and model are outside text: joined, never through %s.
  std::string line =
      d.Device + " " + trimmed(d.Model) +
      strprintf(
          ": %d/%d unique samples, %s read, average %.1f ms, maximum "
          "%.1f ms, read errors %d",
          d.Completed, d.Unique, humanBytes(d.BytesRead).c_str(), d.AverageMS,
          d.MaximumMS, d.ReadErrors);
  if (d.Incomplete) line += "; incomplete: " + d.IncompleteReason;
  return line;
}

}  // namespace

DriveSampleOffsets driveSampleOffsets(uint64_t drive_size, uint64_t read_size) {
  // A drive no larger than one read gets the single position 0; this also keeps the subtraction
  // below from wrapping.
  if (read_size >= drive_size) return {.Offsets = {0}, .Generated = 1};
  // The highest offset at which a whole read still fits. The arithmetic
  // below wraps at 2^64 on purpose: positions depend only on the size.
  const uint64_t span = drive_size - read_size;
  std::vector<uint64_t> candidates;
  candidates.reserve(52);
  // Even sweep over the drive. With 1 GiB and 1 MiB reads, span is 1072693248, so j = 1 gives
  // 46638836, aligned down to 46637056. Dividing by 23, not 24, lets the last step land on span
  // itself.
  for (uint64_t j = 0; j < 24; ++j)
    candidates.push_back(alignDown(span * j / 23));
  // Seeded from the drive size, not a clock, so drives of equal size are read at the same places
  // on each run.
  uint64_t state = drive_size ^ kGoldenRatio64;
  for (int i = 0; i < 24; ++i) {
    state = xorshiftStep(state);
    // span + 1 wraps to 0 only when span is the largest value, where every
    // state is already in range.
    const uint64_t range = span + 1;
    candidates.push_back(alignDown(range == 0 ? state : state % range));
  }
  candidates.push_back(0);
  candidates.push_back(alignDown(span));
  // About 1% into the span. 409600 is 100 times 4096, so one division takes the hundredth and
  // counts whole 4096-byte blocks: the 1 GiB drive gives 2618 blocks, or offset 10723328. The next
  // line does the same for 99%.
  candidates.push_back(span / 409600 * 4096);
  candidates.push_back(span * 99 / 409600 * 4096);

  DriveSampleOffsets result{.Generated = static_cast<int>(candidates.size())};
  for (uint64_t offset : candidates) {
    if (offset > span) offset = alignDown(span);  // stay inside the device
    // Keeps the first of equal positions and the planned order. The sweep already holds 0 and,
    // unless its product wrapped, the aligned end, so at most 50 of the 52 candidates are then
    // left. A span under 4096 leaves just position 0.
    if (std::find(result.Offsets.begin(), result.Offsets.end(), offset) ==
        result.Offsets.end())
      result.Offsets.push_back(offset);
  }
  return result;
}

Value toValue(const DriveReadResult& r) {
  ValueRecord record{{{"device", r.Device},
                      {"model", r.Model},
                      {"serial", r.Serial},
                      {"generated_positions", r.Generated},
                      {"unique_positions", r.Unique},
                      {"completed_samples", r.Completed},
                      {"bytes_read", r.BytesRead},
                      {"average_latency_ms", r.AverageMS},
                      {"maximum_latency_ms", r.MaximumMS},
                      {"read_errors", r.ReadErrors},
                      {"incomplete", r.Incomplete}}};
  // Added only when there is a reason, so readers of the record must expect the field to be
  // absent.
  if (!r.IncompleteReason.empty())
    record.fields.emplace_back("incomplete_reason", r.IncompleteReason);
  return record;
}

DriveReadResult sampleDrive(const BlockDevice& device, const StopFlag* stop,
                            std::atomic<uint64_t>* positions) {
  using Clock = std::chrono::steady_clock;
  DriveReadResult result{
      .Device = device.Path, .Model = device.Model, .Serial = device.Serial};
  DriveSampleOffsets plan = driveSampleOffsets(device.Size, kDriveSampleBytes);
  result.Generated = plan.Generated;
  result.Unique = static_cast<int>(plan.Offsets.size());

  const std::string path = hostPath(device.Path);
  Result<FileHandle> drive = openReadOnly(path);
  if (drive.error) {
    // An unopened drive has no read errors, only this mark, so judgeDriveReads does not take it
    // for a failed one.
    result.Incomplete = true;
    result.IncompleteReason = drive.error.message;
    return result;
  }
  // Left uninitialised: the data read is never looked at, only its length and timing.
  auto buffer = std::make_unique_for_overwrite<char[]>(kDriveSampleBytes);
  double completed_ms = 0;
  for (uint64_t offset : plan.Offsets) {
    // Incomplete stays unset here, so a stopped drive shows only as Completed plus ReadErrors
    // below Unique.
    if (stopRequested(stop)) break;
    const auto start = Clock::now();
    ReadOutcome read =
        readAt(drive.value, path, buffer.get(), kDriveSampleBytes, offset);
    const double latency_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Updated before the outcome is checked, so a slow failed read raises the maximum although the
    // average leaves it out.
    result.MaximumMS = std::max(result.MaximumMS, latency_ms);
    // Counts attempts, failed ones too, so that progress can reach the planned total.
    if (positions) positions->fetch_add(1, std::memory_order_relaxed);
    // On a drive larger than one sample, the plan leaves room for a full read at each offset, so
    // fewer bytes count as an error. Partial bytes are not added to BytesRead, and sampling goes
    // on at the next position.
    if (read.error || read.Bytes < kDriveSampleBytes) {
      ++result.ReadErrors;
      continue;
    }
    ++result.Completed;
    result.BytesRead += kDriveSampleBytes;
    completed_ms += latency_ms;
  }
  if (result.Completed > 0) result.AverageMS = completed_ms / result.Completed;
  return result;
}

DiagnosticResult judgeDriveReads(const std::vector<DriveReadResult>& drives) {
  if (drives.empty())
    return readResult(kIncomplete,
                      "No physical drives were available for read-only "
                      "sampling.");
  bool failed = false, incomplete = false;
  std::vector<std::string> details;
  Value list;
  for (const DriveReadResult& d : drives) {
    failed = failed || d.ReadErrors > 0;
    incomplete = incomplete || d.Incomplete;
    details.push_back(driveDetail(d));
    list.push_back(toValue(d));
  }
  DiagnosticResult result;
  // Read errors win: one drive that cannot be opened and another with a single bad read give FAIL,
  // while the details still list both.
  if (failed) {
    result = readResult(kFail,
                        "One or more physical-drive samples returned a "
                        "confirmed read error or short read.");
    result.Reason = "A valid read operation did not return the requested data.";
    result.Recommended =
        "Back up affected data and repeat with the drive manufacturer "
        "diagnostic.";
  } else if (incomplete) {
    result = readResult(kIncomplete,
                        "Read-only physical-drive sampling could not be "
                        "completed on every drive.");
    result.Reason =
        "At least one drive could not be opened or sampled; this is not "
        "proof of drive failure.";
  } else {
    result = readResult(
        kPass, strprintf("Read-only distributed samples completed on %d "
                         "physical drive(s).",
                         static_cast<int>(drives.size())));
  }
  result.Details = std::move(details);
  result.Raw = {{"drives", std::move(list)}};
  return result;
}

DiagnosticResult testPhysicalDriveRead(Runner& runner) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<DriveReadResult> drives;
  const std::vector<BlockDevice> devices = checkedDrives(runner);
  for (size_t i = 0; i < devices.size(); ++i) {
    if (stopRequested(runner.Stop)) break;
    std::atomic<uint64_t>* positions = nullptr;
    if (runner.Live) {
      // Total repeats the plan sampleDrive will make, so it equals the number of increments of a
      // full run. Generated would be too high, as it includes duplicates.
      runner.Live->beginPhase(
          {.Kind = WorkKind::kDriveRead,
           .Label = devices[i].Path,
           .Part = static_cast<int>(i + 1),
           .Parts = static_cast<int>(devices.size()),
           .Total = driveSampleOffsets(devices[i].Size, kDriveSampleBytes)
                        .Offsets.size()});
      positions = &runner.Live->Done;
    }
    drives.push_back(sampleDrive(devices[i], runner.Stop, positions));
  }
  DiagnosticResult result;
  if (stopRequested(runner.Stop)) {
    // Read errors already counted stand; the drive the stop caught keeps
    // the samples it had read.
    size_t done = drives.size();
    // Only the last drive can have been cut off. If the stop came at 20 of 50 positions on the
    // second of three drives, the result says 1 of 3. A drive that could not be opened has nothing
    // left to read and counts as done.
    if (done > 0 && drives.back().Completed + drives.back().ReadErrors <
                        drives.back().Unique &&
        !drives.back().Incomplete)
      --done;
    // With no drive reached, judgeDriveReads would report that none were available, which a stop
    // before the first one does not show.
    result = stoppedResult(
        drives.empty() ? readResult(kIncomplete, "") : judgeDriveReads(drives),
        runner.Stop->signalNumber(),
        strprintf("%zu of %zu drives", done, devices.size()));
  } else {
    result = judgeDriveReads(drives);
  }
  noteBootMedium(runner, result);
  result.DurationSeconds = secondsSince(start);
  return result;
}

}  // namespace quav

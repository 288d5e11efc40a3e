// Storage check speed. The disk test must run at the speed of the storage:
// BM_DiskWritePath times the check's write path (pattern, SHA-256, write,
// fsync, close) against a plain write of the same bytes with one fsync, in
// the same directory and the same run, and reports plain/check as "ratio",
// beside "ceiling": min(1, SHA-256 rate / plain write rate), the most the
// ratio can reach on a machine whose hashing is slower than its storage.
// BM_DriveSample reports the time per drive for the sample positions and
// the sampler's overhead beyond the reads themselves.
//
// QUAV_BENCH_DIR picks the directory (default /var/tmp); QUAV_BENCH_MB the
// disk test size (default 256).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "checks/storage.h"
#include "checks/storage_disk.h"
#include "probe/files.h"
#include "probe/host.h"
#include "probe/storage_io.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;

std::string benchDir() {
  const char* dir = std::getenv("QUAV_BENCH_DIR");
  return dir && *dir ? dir : "/var/tmp";
}

int benchMB() {
  const char* mb = std::getenv("QUAV_BENCH_MB");
  int value = mb ? std::atoi(mb) : 0;
  return value > 0 ? value : 256;
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_DiskPattern(benchmark::State& state) {
  std::vector<unsigned char> chunk(kDiskChunkBytes);
  uint64_t k = 1;
  for (auto _ : state) {
    fillDiskPattern(k++, chunk.data(), chunk.size());
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(state.iterations() * kDiskChunkBytes);
}
BENCHMARK(BM_DiskPattern);

// The same bytes one step at a time, for comparison.
void BM_DiskPatternSerial(benchmark::State& state) {
  std::vector<unsigned char> chunk(kDiskChunkBytes);
  uint64_t k = 1;
  for (auto _ : state) {
    uint64_t s = 0x9E3779B97F4A7C15ull * k++;
    for (unsigned char& byte : chunk) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      byte = static_cast<unsigned char>(s >> 56);
    }
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(state.iterations() * kDiskChunkBytes);
}
BENCHMARK(BM_DiskPatternSerial);

void BM_Sha256(benchmark::State& state) {
  std::vector<unsigned char> chunk(kDiskChunkBytes);
  fillDiskPattern(1, chunk.data(), chunk.size());
  Sha256 sha;
  for (auto _ : state) sha.update(chunk.data(), chunk.size());
  benchmark::DoNotOptimize(sha.hexDigest());
  state.SetBytesProcessed(state.iterations() * kDiskChunkBytes);
}
BENCHMARK(BM_Sha256);

// Plain: one buffer written `chunks` times, one fsync, close.
double plainWrite(const std::string& path, int chunks) {
  std::vector<char> buffer(kDiskChunkBytes, 'q');
  const auto start = Clock::now();
  Result<int> fd = createOutputFile(path, 0600);
  if (fd.error) return -1;
  FileHandle file(fd.value);
  for (int k = 0; k < chunks; ++k)
    if (writeAll(file.get(), path, buffer.data(), buffer.size())) return -1;
  if (syncFile(file, path) || file.close(path)) return -1;
  const double seconds = since(start);
  removeFile(path);
  return seconds;
}

// The check's write clock: create, pattern + hash + write, fsync, close.
double checkWrite(const std::string& path, int chunks) {
  const auto start = Clock::now();
  Result<int> fd = createOutputFile(path, 0600);
  if (fd.error) return -1;
  FileHandle file(fd.value);
  PatternWrite written = writeDiskPattern(file, path, chunks);
  if (written.error || written.FlushError || file.close(path)) return -1;
  const double seconds = since(start);
  removeFile(path);
  return seconds;
}

// SHA-256 over `chunks` MiB of the pattern, as the check's hashing thread
// does it.
double hashTime(int chunks) {
  std::vector<unsigned char> chunk(kDiskChunkBytes);
  fillDiskPattern(1, chunk.data(), chunk.size());
  const auto start = Clock::now();
  Sha256 sha;
  for (int k = 0; k < chunks; ++k) sha.update(chunk.data(), chunk.size());
  benchmark::DoNotOptimize(sha.hexDigest());
  return since(start);
}

void BM_DiskWritePath(benchmark::State& state) {
  const int chunks = benchMB();
  const std::string path = benchDir() + "/" + kDiskTestFileName;
  double plain_total = 0, check_total = 0, hash_total = 0;
  for (auto _ : state) {
    const double plain = plainWrite(path, chunks);
    const double check = checkWrite(path, chunks);
    hash_total += hashTime(chunks);
    if (plain < 0 || check < 0) {
      removeFile(path);
      state.SkipWithError("cannot write in the benchmark directory");
      return;
    }
    state.SetIterationTime(check);
    plain_total += plain;
    check_total += check;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["MB"] = chunks;
  state.counters["plain_s"] = plain_total / n;
  state.counters["check_s"] = check_total / n;
  state.counters["plain_MBps"] = chunks * n / plain_total;
  state.counters["check_MBps"] = chunks * n / check_total;
  state.counters["ratio"] = plain_total / check_total;
  // The check hashes every byte it writes, so where SHA-256 runs slower
  // than the plain write the ratio cannot pass this figure.
  state.counters["sha_MBps"] = chunks * n / hash_total;
  state.counters["ceiling"] = std::min(1.0, plain_total / hash_total);
}
BENCHMARK(BM_DiskWritePath)
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

// A 1 GiB "drive" (a regular file) under a host root in the bench
// directory; its 50 sample positions are read by the sampler, then by a
// bare loop of positioned reads into one buffer.
void BM_DriveSample(benchmark::State& state) {
  const std::string root = benchDir() + "/quav-bench-root";
  const std::string image = root + "/dev/sdbench";
  const uint64_t size = uint64_t{1} << 30;
  mkdir(root.c_str(), 0700);
  mkdir((root + "/dev").c_str(), 0700);
  {
    // Real data, not a hole, so every read copies pages.
    Result<int> fd = createOutputFile(image, 0600);
    if (fd.error) {
      state.SkipWithError("cannot create the drive image");
      return;
    }
    FileHandle file(fd.value);
    std::vector<char> chunk(kDiskChunkBytes, 'd');
    for (uint64_t done = 0; done < size; done += chunk.size())
      (void)writeAll(file.get(), image, chunk.data(), chunk.size());
  }
  const std::string saved_root = hostRoot();
  setHostRoot(root);
  const BlockDevice drive{
      .Name = "sdbench", .Path = "/dev/sdbench", .Size = size};
  const std::vector<uint64_t> offsets =
      driveSampleOffsets(size, kDriveSampleBytes).Offsets;
  auto buffer = std::make_unique_for_overwrite<char[]>(kDriveSampleBytes);
  double sampler_total = 0, bare_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    DriveReadResult r = sampleDrive(drive);
    const double sampler = since(start);
    benchmark::DoNotOptimize(r);
    start = Clock::now();
    Result<FileHandle> file = openReadOnly(image);
    for (uint64_t offset : offsets)
      benchmark::DoNotOptimize(
          readAt(file.value, image, buffer.get(), kDriveSampleBytes, offset));
    (void)file.value.close(image);
    const double bare = since(start);
    state.SetIterationTime(sampler);
    sampler_total += sampler;
    bare_total += bare;
  }
  setHostRoot(saved_root);
  removeFile(image);
  rmdir((root + "/dev").c_str());
  rmdir(root.c_str());
  const double n = static_cast<double>(state.iterations());
  state.counters["positions"] = static_cast<double>(offsets.size());
  state.counters["drive_ms"] = sampler_total / n * 1000;
  state.counters["bare_reads_ms"] = bare_total / n * 1000;
  state.counters["overhead_ms"] = (sampler_total - bare_total) / n * 1000;
  state.counters["overhead_pct"] =
      (sampler_total - bare_total) / bare_total * 100;
}
BENCHMARK(BM_DriveSample)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quav

BENCHMARK_MAIN();

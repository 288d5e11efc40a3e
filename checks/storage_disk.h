// The parts of the disk write/read/hash test: its size, its data pattern,
// SHA-256 digests, the pattern writer and the test itself with points where
// tests can make the flush fail or change the file before it is read back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "model/model.h"
#include "probe/errors.h"
#include "probe/stop_flag.h"
#include "probe/storage_io.h"

struct evp_md_ctx_st;

namespace quav {

// One chunk of the test file, and the unit of the test size ("MB").
inline constexpr size_t kDiskChunkBytes = 1048576;
inline constexpr char kDiskTestFileName[] = ".quav-disk-test.bin";

// The test size in MB: DiskTestMB when it is 1 or more, otherwise 128 for
// the scan type "quick" or none and 256 for any other; at most 2048.
int diskTestSizeMB(const SessionConfig& config);

// Fills `out` with the first `size` bytes of chunk `chunk_number` (counted
// from 1) of the test pattern: a 64-bit xorshift (<<13, >>7, <<17) whose
// state starts at 0x9E3779B97F4A7C15 times the chunk number, one byte (the
// state's top eight bits) per step. Chunk 1 begins DC 64 7B 30.
void fillDiskPattern(uint64_t chunk_number, unsigned char* out, size_t size);

// The pattern generators: one step at a time, or 16 lanes on SSE2, AVX2 or
// AVX-512 registers (x86-64) or NEON registers (Arm). fillDiskPattern uses
// the widest the processor has; all give the same bytes.
enum class PatternUnit { kSerial, kSse2, kAvx2, kAvx512, kNeon };
// True when this processor can run `unit`.
bool patternUnitAvailable(PatternUnit unit);
// fillDiskPattern with a chosen generator, which must be available.
void fillDiskPatternUsing(PatternUnit unit, uint64_t chunk_number,
                          unsigned char* out, size_t size);

// SHA-256 of data given in pieces, through libcrypto.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size);
  // 64 lower-case hexadecimal digits; "" when libcrypto failed at any step
  // (then ok() is false).
  std::string hexDigest();
  bool ok() const { return ok_; }

 private:
  evp_md_ctx_st* context_ = nullptr;
  bool ok_ = false;
};

struct PatternWrite {
  std::string Sha256Hex{};  // digest of everything written; "" when
                            // libcrypto failed
  Error error{};            // the first write error
  Error FlushError{};       // the flush after the last chunk failed
  bool Stopped = false;     // a stop was requested before the last chunk
};
// Stands in for the write of chunk `chunk` (from 1) when it returns an
// error; tests make a chosen chunk fail this way.
using ChunkWriteError = std::function<Error(int chunk)>;
// Flushes the written file to stable storage.
using FileFlush =
    std::function<Error(const FileHandle& file, const std::string& path)>;
// Writes chunks 1 to `chunks` of the pattern to `file` (named `path` in
// errors), flushes it (fsync, or `flush` when given) and returns the
// SHA-256 of the written bytes. The digest is taken on a second thread
// while the next chunk is generated and written, and while the flush waits
// for the device; write-back is started as the file grows, so the test runs
// at the speed of the storage. There is no flush after a write error or a
// stop. `stop` is looked at before every chunk; `written` (may be null)
// gets the bytes written so far after each chunk.
PatternWrite writeDiskPattern(const FileHandle& file, const std::string& path,
                              int chunks, const FileFlush& flush = {},
                              const StopFlag* stop = nullptr,
                              const ChunkWriteError& write_error = {},
                              std::atomic<uint64_t>* written = nullptr);

// Where tests step in; empty members keep the real behaviour.
struct DiskTestHooks {
  // Replaces the free-space figure of the output directory.
  std::function<Result<uint64_t>(const std::string& dir)> FreeSpace;
  // Makes the write of a chosen chunk fail.
  ChunkWriteError WriteError;
  // Replaces the fsyncs of the written file: the ones while it grows, on
  // a thread of their own, and the final one.
  FileFlush Flush;
  // Runs after the written file is closed and before it is reopened.
  std::function<void(const std::string& path)> BeforeReopen;
};
// Free space the test leaves on the output directory's file system beyond
// its own file; with less, the test does not start.
inline constexpr uint64_t kDiskTestSpareBytes = 64 * kDiskChunkBytes;
// The disk test with `size_mb` chunks in `output_dir`; it ends early, with
// the interrupted result, once `stop` is requested. `progress` (may be
// null) gets the write and the read as two phases. The file is made, read
// back and removed relative to `dir_fd`, the directory held open; with -1
// the test opens `output_dir` itself when it starts.
DiagnosticResult runDiskWriteRead(const std::string& output_dir, int size_mb,
                                  const DiskTestHooks& hooks = {},
                                  const StopFlag* stop = nullptr,
                                  ProgressSink* progress = nullptr,
                                  int dir_fd = -1);

}  // namespace quav

// The disk test's data pattern, its SHA-256 digests and the pattern writer.
// Tested by tests/checks/storage_disk_test.cc; measured by
// bench/storage_bench.cc.
#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "checks/storage_disk.h"
#include "probe/files.h"

namespace quav {
namespace {

constexpr uint64_t kGoldenRatio64 = 0x9E3779B97F4A7C15ull;

inline uint64_t xorshiftStep(uint64_t state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// The pattern is serial: byte j is the top byte of the state after j + 1
// steps. The step is linear over GF(2), so the state n steps ahead is a
// 64x64 bit matrix times the state; with the matrices for n = 2^i any
// position can be reached at once. That splits a chunk into independent
// lanes that run side by side, giving the same bytes several times faster.
struct BitMatrix {
  std::array<uint64_t, 64> columns{};  // column j: the image of bit j
  uint64_t apply(uint64_t v) const {
    uint64_t out = 0;
    for (int j = 0; j < 64; ++j)
      if ((v >> j) & 1) out ^= columns[j];
    return out;
  }
};

const std::array<BitMatrix, 64>& stepPowers() {
  static const std::array<BitMatrix, 64> powers = [] {
    std::array<BitMatrix, 64> p;
    for (int j = 0; j < 64; ++j)
      p[0].columns[j] = xorshiftStep(uint64_t{1} << j);
    for (int i = 1; i < 64; ++i)
      for (int j = 0; j < 64; ++j)
        p[i].columns[j] = p[i - 1].apply(p[i - 1].columns[j]);
    return p;
  }();
  return powers;
}

// The state `steps` steps after `state`.
uint64_t jumpAhead(uint64_t state, uint64_t steps) {
  const auto& powers = stepPowers();
  for (int i = 0; i < 64; ++i)
    if ((steps >> i) & 1) state = powers[i].apply(state);
  return state;
}

void fillSerial(uint64_t state, unsigned char* out, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    state = xorshiftStep(state);
    out[i] = static_cast<unsigned char>(state >> 56);
  }
}

// kVectors vectors of kWidth lanes each; lane l fills out[l * lane_bytes ..]
// and starts `l * lane_bytes` steps after `state`. lane_bytes is a multiple
// of 8: each lane packs eight bytes into one word before storing it.
template <typename Vec, int kWidth, int kVectors>
[[gnu::always_inline]] inline void fillLanes(uint64_t state, unsigned char* out,
                                             size_t lane_bytes) {
  constexpr uint64_t kTopByte = 0xFF00000000000000ull;
  Vec s[kVectors];
  for (int v = 0; v < kVectors; ++v)
    for (int i = 0; i < kWidth; ++i) {
      s[v][i] = state;
      state = jumpAhead(state, lane_bytes);
    }
  for (size_t j = 0; j < lane_bytes; j += 8) {
    Vec word[kVectors] = {};
    for (int b = 0; b < 8; ++b)
      for (int v = 0; v < kVectors; ++v) {
        s[v] ^= s[v] << 13;
        s[v] ^= s[v] >> 7;
        s[v] ^= s[v] << 17;
        // The top byte moves in at the top and down a byte each step, so
        // after eight steps the first byte sits lowest: little-endian order.
        word[v] = (word[v] >> 8) | (s[v] & kTopByte);
      }
    for (int v = 0; v < kVectors; ++v)
      for (int i = 0; i < kWidth; ++i) {
        uint64_t w = word[v][i];
        std::memcpy(out + (v * kWidth + i) * lane_bytes + j, &w, 8);
      }
  }
}

using Vec2 = uint64_t __attribute__((vector_size(16)));
using Vec4 = uint64_t __attribute__((vector_size(32)));
using Vec8 = uint64_t __attribute__((vector_size(64)));

// 16 lanes each; the widest unit the processor has does the work.
constexpr int kLanes = 16;
// SSE2 on x86-64, NEON on Arm: both have the 64-bit lane shifts and XOR.
void fillVector128(uint64_t s, unsigned char* out, size_t lane_bytes) {
  fillLanes<Vec2, 2, 8>(s, out, lane_bytes);
}
#if defined(__x86_64__)
[[gnu::target("avx512f")]] void fillAvx512(uint64_t s, unsigned char* out,
                                           size_t lane_bytes) {
  fillLanes<Vec8, 8, 2>(s, out, lane_bytes);
}
[[gnu::target("avx2")]] void fillAvx2(uint64_t s, unsigned char* out,
                                      size_t lane_bytes) {
  fillLanes<Vec4, 4, 4>(s, out, lane_bytes);
}
#endif

using FillFunction = void (*)(uint64_t, unsigned char*, size_t);
FillFunction fillFor(PatternUnit unit) {
  switch (unit) {
#if defined(__x86_64__)
    case PatternUnit::kAvx512:
      return fillAvx512;
    case PatternUnit::kAvx2:
      return fillAvx2;
    case PatternUnit::kSse2:
      return fillVector128;
#elif defined(__aarch64__)
    case PatternUnit::kNeon:
      return fillVector128;
#endif
    default:
      break;
  }
  return nullptr;
}

PatternUnit widestUnit() {
  for (PatternUnit unit : {PatternUnit::kAvx512, PatternUnit::kAvx2,
                           PatternUnit::kSse2, PatternUnit::kNeon})
    if (patternUnitAvailable(unit)) return unit;
  return PatternUnit::kSerial;
}

}  // namespace

bool patternUnitAvailable(PatternUnit unit) {
  switch (unit) {
    case PatternUnit::kSerial:
      return true;
#if defined(__x86_64__)
    case PatternUnit::kAvx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f");
    case PatternUnit::kAvx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case PatternUnit::kSse2:
      return true;  // SSE2 is part of x86-64 itself
#elif defined(__aarch64__)
    case PatternUnit::kNeon:
      return true;  // part of AArch64 itself
#endif
    default:
      return false;
  }
}

void fillDiskPatternUsing(PatternUnit unit, uint64_t chunk_number,
                          unsigned char* out, size_t size) {
  const uint64_t state = kGoldenRatio64 * chunk_number;  // wraps at 2^64
  FillFunction fill = fillFor(unit);
  if (fill == nullptr || size < kLanes * 8 || size % (kLanes * 8) != 0) {
    fillSerial(state, out, size);
    return;
  }
  fill(state, out, size / kLanes);
}

void fillDiskPattern(uint64_t chunk_number, unsigned char* out, size_t size) {
  static const PatternUnit unit = widestUnit();
  fillDiskPatternUsing(unit, chunk_number, out, size);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  ok_ = context_ != nullptr &&
        EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* data, size_t size) {
  if (ok_) ok_ = EVP_DigestUpdate(context_, data, size) == 1;
}

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (ok_) ok_ = EVP_DigestFinal_ex(context_, digest, &length) == 1;
  if (!ok_) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

namespace {

// Hashes the chunks the writer hands over, in order, on its own thread, so
// hashing overlaps with generating and writing the next chunks. The chunks
// live in a small ring of buffers: a buffer is refilled only after it was
// hashed.
class ChunkHasher {
 public:
  static constexpr int kRing = 8;

  ChunkHasher() : buffers_(kRing * kDiskChunkBytes) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (...) {
      // No thread to be had: hash each chunk on the caller's thread.
    }
  }
  ~ChunkHasher() { stop(); }

  // The buffer for chunk `k` (from 1), once its previous chunk is hashed.
  unsigned char* bufferFor(int k) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return hashed_ >= k - kRing; });
    return buffers_.data() +
           static_cast<size_t>((k - 1) % kRing) * kDiskChunkBytes;
  }
  // Hands over chunk `k`, filled and written.
  void submit(int k) {
    if (!worker_.joinable()) {
      sha_.update(bufferFor(k), kDiskChunkBytes);
      hashed_ = k;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      submitted_ = k;
    }
    changed_.notify_all();
  }
  // Waits until every submitted chunk is hashed; returns the digest, or ""
  // when libcrypto failed.
  std::string finish() {
    stop();
    return sha_.hexDigest();
  }

 private:
  void stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void run() {
    for (int k = 1;; ++k) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return submitted_ >= k || done_; });
        if (submitted_ < k) return;  // done, and nothing left
      }
      sha_.update(buffers_.data() +
                      static_cast<size_t>((k - 1) % kRing) * kDiskChunkBytes,
                  kDiskChunkBytes);
      {
        std::lock_guard lock(mutex_);
        hashed_ = k;
      }
      changed_.notify_all();
    }
  }

  std::vector<unsigned char> buffers_;
  Sha256 sha_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int submitted_ = 0, hashed_ = 0;
  bool done_ = false;
  std::thread worker_;
};

// How often write-back is started: every 8 MiB written.
constexpr int kWritebackChunks = 8;
// How often the file is flushed while it grows: every 32 MiB written.
constexpr int kFlushChunks = 32;

// Flushes the growing file on its own thread whenever kFlushChunks more
// chunks were written. Write-back alone hands the data to the device, but a
// device with a volatile cache (a virtual disk backed by a host's page cache
// among them) only writes it for good on a flush; one flush at the end
// would then start all of that work once every chunk is written, and the
// test would time the pattern and the flush one after the other.
class GrowingFileFlusher {
 public:
  GrowingFileFlusher(const FileHandle& file, const std::string& path,
                     const FileFlush& flush)
      : file_(file), path_(path), flush_(flush) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (...) {
      // No thread to be had: the final flush does all the work.
    }
  }
  ~GrowingFileFlusher() { (void)finish(); }

  void written(int chunks) {
    {
      std::lock_guard lock(mutex_);
      written_ = chunks;
    }
    changed_.notify_all();
  }
  // Ends the thread and returns the first flush error. The kernel reports a
  // write-back error to one flush only, so an error seen here would be
  // missing from the final flush: it must not be dropped.
  Error finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    return error_;
  }

 private:
  void run() {
    int flushed = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock,
                      [&] { return done_ || written_ - flushed >= kFlushChunks; });
        if (done_) return;
        flushed = written_;
      }
      Error error = flush_(file_, path_);
      if (error && !error_) error_ = error;
    }
  }

  const FileHandle& file_;
  const std::string& path_;
  const FileFlush& flush_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int written_ = 0;
  bool done_ = false;
  Error error_{};
  std::thread worker_;
};

}  // namespace

PatternWrite writeDiskPattern(const FileHandle& file, const std::string& path,
                              int chunks, const FileFlush& flush,
                              const StopFlag* stop,
                              const ChunkWriteError& write_error,
                              std::atomic<uint64_t>* written) {
  const FileFlush flush_file = flush ? flush : FileFlush(syncFile);
  ChunkHasher hasher;
  GrowingFileFlusher flusher(file, path, flush_file);
  for (int k = 1; k <= chunks; ++k) {
    if (stopRequested(stop)) return {.Stopped = true};
    unsigned char* buffer = hasher.bufferFor(k);
    fillDiskPattern(static_cast<uint64_t>(k), buffer, kDiskChunkBytes);
    Error error = write_error ? write_error(k) : Error{};
    if (!error)
      error = writeAll(file.get(), path, reinterpret_cast<const char*>(buffer),
                       kDiskChunkBytes);
    if (error) return {.error = error};
    hasher.submit(k);
    flusher.written(k);
    if (written)
      written->store(static_cast<uint64_t>(k) * kDiskChunkBytes,
                     std::memory_order_relaxed);
    // Without this the kernel would hold the data until the final fsync
    // and the device would sit idle while the pattern is made and hashed.
    if (k % kWritebackChunks == 0)
      startWriteback(
          file, static_cast<uint64_t>(k - kWritebackChunks) * kDiskChunkBytes,
          kWritebackChunks * kDiskChunkBytes);
  }
  // The device catches up while the last chunks are hashed.
  Error growing = flusher.finish();
  Error flushed = flush_file(file, path);
  return {.Sha256Hex = hasher.finish(),
          .FlushError = flushed ? flushed : growing};
}

}  // namespace quav

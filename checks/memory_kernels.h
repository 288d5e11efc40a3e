// The two computed memory patterns, generated a run of bytes at a time on
// the widest vector unit the processor has. Every kernel gives the bytes of
// the plain per-offset generators below. Tested by
// tests/checks/memory_kernels_test.cc; speed measured by
// bench/memory_bench.cc.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quav {

// "Address-derived": bits 24 to 31 of n x 1315423911 (64-bit product).
// Those bits depend only on the low 32 bits of both factors.
inline uint8_t addressDerivedByte(uint64_t n) {
  return static_cast<uint8_t>((static_cast<uint32_t>(n) * 1315423911u) >> 24);
}

// "Seeded pseudo-random": the top byte of a SplitMix64-style mix of n.
inline uint8_t seededRandomByte(uint64_t n) {
  uint64_t x = n + 0x9E3779B97F4A7C15ULL;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  return static_cast<uint8_t>(x >> 56);
}

// Plain: one offset at a time. Vector128: SSE2 on x86-64, NEON on Arm
// (where the seeded pattern stays plain: NEON has no 64-bit multiply).
// Avx2 and Avx512 only on x86-64 processors that have them.
enum class PatternKernel { kPlain, kVector128, kAvx2, kAvx512 };

// True when this processor can run `kernel`.
bool patternKernelAvailable(PatternKernel kernel);
// The widest available kernel, chosen once.
PatternKernel widestPatternKernel();

// Stores the pattern's bytes for offsets start .. start + size - 1 in
// out[0 .. size - 1]. The kernel must be available.
void fillAddressDerived(PatternKernel kernel, uint8_t* out, uint64_t start,
                        size_t size);
void fillSeededRandom(PatternKernel kernel, uint8_t* out, uint64_t start,
                      size_t size);

// True when data[0 .. size - 1] differs anywhere from the pattern's bytes
// for offsets start .. start + size - 1, generated afresh.
bool addressDerivedDiffers(PatternKernel kernel, const uint8_t* data,
                           uint64_t start, size_t size);
bool seededRandomDiffers(PatternKernel kernel, const uint8_t* data,
                         uint64_t start, size_t size);

}  // namespace quav

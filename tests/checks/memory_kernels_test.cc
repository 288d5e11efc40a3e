/*
 * Holds the vector versions of two byte generators against the plain one, which computes a single
 * byte from its offset. Tables of function pointers let the same loops run over both generators
 * and over the kernels this processor supports. A few fixed bytes anchor the results, since a
 * comparison with the plain version alone would miss an error that all versions share.
 */
#include "checks/memory_kernels.h"

#include <gtest/gtest.h>

#include <vector>

namespace quav {
namespace {

// One generator in its three forms. fill and differs take the kernel, the buffer, the pattern
// offset of the buffer's first byte, and the size.
struct Generator {
  const char* name;
  uint8_t (*plain)(uint64_t);
  void (*fill)(PatternKernel, uint8_t*, uint64_t, size_t);
  bool (*differs)(PatternKernel, const uint8_t*, uint64_t, size_t);
  std::vector<uint8_t> first_four;
};

const std::vector<Generator>& generators() {
  static const std::vector<Generator> all = {{"Address-derived",
                                              addressDerivedByte,
                                              fillAddressDerived,
                                              addressDerivedDiffers,
                                              {0x00, 0x4E, 0x9C, 0xEB}},
                                             {"Seeded pseudo-random",
                                              seededRandomByte,
                                              fillSeededRandom,
                                              seededRandomDiffers,
                                              {0x6F, 0xAD, 0xEE, 0x26}}};
  return all;
}

// Kernels the processor lacks are left out, because running their instructions would end the test
// program with an illegal instruction.
std::vector<PatternKernel> availableKernels() {
  std::vector<PatternKernel> kernels;
  for (PatternKernel k : {PatternKernel::kPlain, PatternKernel::kVector128,
                          PatternKernel::kAvx2, PatternKernel::kAvx512})
    if (patternKernelAvailable(k)) kernels.push_back(k);
  return kernels;
}

// Also makes sure that the loops in the other tests have at least two kernels to go through.
TEST(PatternKernels, PlainAndVectorKernelsAreAvailable) {
  EXPECT_TRUE(patternKernelAvailable(PatternKernel::kPlain));
  EXPECT_TRUE(patternKernelAvailable(PatternKernel::kVector128));
  EXPECT_TRUE(patternKernelAvailable(widestPatternKernel()));
}

TEST(PatternKernels, SpotValuesFromEveryKernel) {
  for (const Generator& g : generators())
    for (PatternKernel kernel : availableKernels()) {
      // From offset 0 over a run long enough for the vector steps, and
      // from offset 1 as a tail only.
      std::vector<uint8_t> long_run(4096 + 3), tail(3);
      g.fill(kernel, long_run.data(), 0, long_run.size());
      g.fill(kernel, tail.data(), 1, tail.size());
      EXPECT_EQ(std::vector<uint8_t>(long_run.begin(), long_run.begin() + 4),
                g.first_four)
          << g.name << " kernel " << static_cast<int>(kernel);
      // The start is an offset in the pattern, not in the buffer: from 1, the three bytes must be
      // the last three of first_four, for example 4E 9C EB.
      EXPECT_EQ(tail, std::vector<uint8_t>(g.first_four.begin() + 1,
                                           g.first_four.end()))
          << g.name << " kernel " << static_cast<int>(kernel);
    }
}

// Unaligned starts, sizes with tails behind the vector steps, and starts
// where the 32-bit product wraps or the seeded mix's high half changes.
TEST(PatternKernels, SameBytesAsThePlainGeneratorAndDifferencesFound) {
  // The sizes decide whether a boundary is crossed. From 2^32 - 5, a size of 15 puts five bytes
  // before it and ten after it, while a size of 1 stays below.
  const uint64_t starts[] = {
      0, 1, 7, 4093, (1ull << 30) - 37, (1ull << 32) - 5, (1ull << 40) + 3};
  const size_t sizes[] = {0, 1, 15, 64, 129, 4096, 4096 + 77, 65536 + 5};
  for (const Generator& g : generators())
    for (PatternKernel kernel : availableKernels())
      for (uint64_t start : starts)
        for (size_t size : sizes) {
          // The filler 0x5A makes a byte that fill skipped stand out, unless the pattern has that
          // very value there.
          std::vector<uint8_t> expected(size), got(size, 0x5A);
          for (size_t i = 0; i < size; ++i) expected[i] = g.plain(start + i);
          g.fill(kernel, got.data(), start, size);
          ASSERT_EQ(got, expected)
              << g.name << " kernel " << static_cast<int>(kernel) << " start "
              << start << " size " << size;
          EXPECT_FALSE(g.differs(kernel, got.data(), start, size));
          // An empty range has no byte to change, and size - 1 would wrap around to a huge index.
          if (size == 0) continue;
          // First, middle and last byte, so that both the vector steps and the tail are covered in
          // the longer runs. For size 1 all three are index 0.
          for (size_t at : {size_t{0}, size / 2, size - 1}) {
            got[at] ^= 0x10;
            EXPECT_TRUE(g.differs(kernel, got.data(), start, size))
                << g.name << " kernel " << static_cast<int>(kernel) << " start "
                << start << " size " << size << " at " << at;
            // The same XOR restores the byte, so exactly one byte is wrong at each position tried.
            got[at] ^= 0x10;
          }
        }
}

}  // namespace
}  // namespace quav

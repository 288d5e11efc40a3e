#include "checks/memory_kernels.h"

#include <cstring>
#include <initializer_list>
#include <type_traits>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace quav {
namespace {

template <typename T, size_t kBytes>
using VectorOf [[gnu::vector_size(kBytes)]] = T;

// Each lane holds the generator's state for one offset; a step moves every
// lane on by the number of bytes made per step, and the byte is in the low
// eight bits once top() has run.
struct AddressLanes {
  using Lane = uint32_t;
  static constexpr bool kVectorPays = true;
  static Lane seed(uint64_t n) {
    return static_cast<uint32_t>(n) * 1315423911u;
  }
  // n x 1315423911 mod 2^32 advances by one addition.
  template <typename Wide>
  static void advance(Wide& lanes, uint64_t step) {
    lanes += static_cast<uint32_t>(step) * 1315423911u;
  }
  template <typename Wide>
  static void top(Wide& lanes) {
    lanes >>= 24;
  }
  static uint8_t plain(uint64_t n) { return addressDerivedByte(n); }
};

struct SeededLanes {
  using Lane = uint64_t;
  // NEON has no 64-bit lane multiply; there the plain loop is as fast.
#if defined(__aarch64__)
  static constexpr bool kVectorPays = false;
#else
  static constexpr bool kVectorPays = true;
#endif
  static Lane seed(uint64_t n) { return n + 0x9E3779B97F4A7C15ULL; }
  template <typename Wide>
  static void advance(Wide& lanes, uint64_t step) {
    lanes += step;
  }
  // The generator's last step, x ^= x >> 27, cannot reach the top byte
  // (it would need bits 83 and up), so it is left out here.
  template <typename Wide>
  static void top(Wide& x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x >>= 56;
  }
  static uint8_t plain(uint64_t n) { return seededRandomByte(n); }
};

// The whole steps of `size` bytes from offset `start`: stored into `out`,
// or (kVerify) compared with `in`, setting *differs on a difference. Each
// vector of kWidth lanes gives kWidth bytes through one narrowing store.
// Returns the bytes done; the caller finishes the tail.
template <typename Gen, size_t kVectorBytes, int kVectors, bool kVerify>
[[gnu::always_inline]] inline size_t runLanes(uint8_t* out, const uint8_t* in,
                                              uint64_t start, size_t size,
                                              bool* differs) {
  using Lane = typename Gen::Lane;
  using Wide = VectorOf<Lane, kVectorBytes>;
  constexpr size_t kWidth = kVectorBytes / sizeof(Lane);
  using Narrow = VectorOf<uint8_t, kWidth>;
  constexpr size_t kStep = kWidth * kVectors;
  Wide lanes[kVectors];
  for (int v = 0; v < kVectors; ++v)
    for (size_t i = 0; i < kWidth; ++i)
      lanes[v][i] = Gen::seed(start + v * kWidth + i);
  Narrow seen = {};
  size_t n = 0;
  for (; n + kStep <= size; n += kStep)
    // Unrolled, so that the lanes stay in registers.
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; ++v) {
      Wide top = lanes[v];
      Gen::top(top);
      Narrow bytes = __builtin_convertvector(top, Narrow);
      Gen::advance(lanes[v], kStep);
      if constexpr (kVerify) {
        Narrow stored;
        std::memcpy(&stored, in + n + v * kWidth, kWidth);
        seen |= stored ^ bytes;
      } else {
        std::memcpy(out + n + v * kWidth, &bytes, kWidth);
      }
    }
  if constexpr (kVerify)
    for (size_t i = 0; i < kWidth; ++i)
      if (seen[i] != 0) *differs = true;
  return n;
}

using LaneRun = size_t (*)(uint8_t* out, const uint8_t* in, uint64_t start,
                           size_t size, bool* differs);

template <typename Gen, bool kVerify>
size_t runVector128(uint8_t* out, const uint8_t* in, uint64_t start,
                    size_t size, bool* differs) {
  return runLanes<Gen, 16, 8, kVerify>(out, in, start, size, differs);
}

#if defined(__aarch64__)
// The compiler narrows generic vectors lane by lane on Arm; NEON's
// narrowing shifts take the top bytes of four 32-bit vectors into one
// 16-byte store.
template <typename Gen, bool kVerify>
size_t runNeon(uint8_t* out, const uint8_t* in, uint64_t start, size_t size,
               bool* differs) {
  static_assert(std::is_same_v<typename Gen::Lane, uint32_t>);
  uint32x4_t lanes[4];
  for (int v = 0; v < 4; ++v) {
    uint32_t seeds[4];
    for (int i = 0; i < 4; ++i) seeds[i] = Gen::seed(start + v * 4 + i);
    lanes[v] = vld1q_u32(seeds);
  }
  uint32x4_t step = vdupq_n_u32(0);
  Gen::advance(step, 16);
  uint8x16_t seen = vdupq_n_u8(0);
  size_t n = 0;
  for (; n + 16 <= size; n += 16) {
    uint16x8_t low =
        vcombine_u16(vshrn_n_u32(lanes[0], 16), vshrn_n_u32(lanes[1], 16));
    uint16x8_t high =
        vcombine_u16(vshrn_n_u32(lanes[2], 16), vshrn_n_u32(lanes[3], 16));
    uint8x16_t bytes = vcombine_u8(vshrn_n_u16(low, 8), vshrn_n_u16(high, 8));
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) lanes[v] = vaddq_u32(lanes[v], step);
    if constexpr (kVerify)
      seen = vorrq_u8(seen, veorq_u8(vld1q_u8(in + n), bytes));
    else
      vst1q_u8(out + n, bytes);
  }
  if constexpr (kVerify)
    if (vmaxvq_u8(seen) != 0) *differs = true;
  return n;
}
#endif

#if defined(__x86_64__)
template <typename Gen, bool kVerify>
[[gnu::target("avx2")]] size_t runAvx2(uint8_t* out, const uint8_t* in,
                                       uint64_t start, size_t size,
                                       bool* differs) {
  return runLanes<Gen, 32, 8, kVerify>(out, in, start, size, differs);
}

// AVX-512DQ brings the 64-bit lane multiply; BW and VL the byte-wide
// narrowing stores of 128- and 256-bit results.
template <typename Gen, bool kVerify>
[[gnu::target("avx512f,avx512bw,avx512dq,avx512vl")]] size_t runAvx512(
    uint8_t* out, const uint8_t* in, uint64_t start, size_t size,
    bool* differs) {
  return runLanes<Gen, 64, 4, kVerify>(out, in, start, size, differs);
}
#endif

template <typename Gen, bool kVerify>
LaneRun laneRunFor(PatternKernel kernel) {
  switch (kernel) {
    case PatternKernel::kVector128:
#if defined(__aarch64__)
      if constexpr (std::is_same_v<typename Gen::Lane, uint32_t>)
        return runNeon<Gen, kVerify>;
#endif
      if constexpr (Gen::kVectorPays) return runVector128<Gen, kVerify>;
      break;
#if defined(__x86_64__)
    case PatternKernel::kAvx2:
      return runAvx2<Gen, kVerify>;
    case PatternKernel::kAvx512:
      return runAvx512<Gen, kVerify>;
#endif
    default:
      break;
  }
  return nullptr;
}

template <typename Gen>
void fillWith(PatternKernel kernel, uint8_t* out, uint64_t start, size_t size) {
  size_t n = 0;
  if (LaneRun run = laneRunFor<Gen, false>(kernel))
    n = run(out, nullptr, start, size, nullptr);
  for (; n < size; ++n) out[n] = Gen::plain(start + n);
}

template <typename Gen>
bool differsWith(PatternKernel kernel, const uint8_t* data, uint64_t start,
                 size_t size) {
  bool differs = false;
  size_t n = 0;
  if (LaneRun run = laneRunFor<Gen, true>(kernel))
    n = run(nullptr, data, start, size, &differs);
  uint8_t seen = 0;
  for (; n < size; ++n) seen |= data[n] ^ Gen::plain(start + n);
  return differs || seen != 0;
}

}  // namespace

bool patternKernelAvailable(PatternKernel kernel) {
  switch (kernel) {
    case PatternKernel::kPlain:
    case PatternKernel::kVector128:
      return true;  // SSE2 is part of x86-64, NEON of AArch64
#if defined(__x86_64__)
    case PatternKernel::kAvx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case PatternKernel::kAvx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512vl");
#endif
    default:
      return false;
  }
}

PatternKernel widestPatternKernel() {
  static const PatternKernel widest = [] {
    for (PatternKernel kernel : {PatternKernel::kAvx512, PatternKernel::kAvx2})
      if (patternKernelAvailable(kernel)) return kernel;
    return PatternKernel::kVector128;
  }();
  return widest;
}

void fillAddressDerived(PatternKernel kernel, uint8_t* out, uint64_t start,
                        size_t size) {
  fillWith<AddressLanes>(kernel, out, start, size);
}

void fillSeededRandom(PatternKernel kernel, uint8_t* out, uint64_t start,
                      size_t size) {
  fillWith<SeededLanes>(kernel, out, start, size);
}

bool addressDerivedDiffers(PatternKernel kernel, const uint8_t* data,
                           uint64_t start, size_t size) {
  return differsWith<AddressLanes>(kernel, data, start, size);
}

bool seededRandomDiffers(PatternKernel kernel, const uint8_t* data,
                         uint64_t start, size_t size) {
  return differsWith<SeededLanes>(kernel, data, start, size);
}

}  // namespace quav

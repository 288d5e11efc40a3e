/*
 * Checks that mapped memory arrives zeroed and writable, that moving a buffer hands over the block
 * and empties the source, and that a refused mapping gives an error with an empty buffer.
 */
#include "probe/memory_buffer.h"

#include <gtest/gtest.h>

#include <utility>

namespace quav {
namespace {

TEST(MapMemory, GivesZeroedWritableMemoryOwnedByOneBuffer) {
  Result<MappedBuffer> mapped = mapMemory(1 << 20);
  ASSERT_FALSE(mapped.error);
  MappedBuffer buffer = std::move(mapped.value);
  ASSERT_EQ(buffer.size(), 1u << 20);
  // The buffer moved from must let go of the block, or two destructors would release it.
  EXPECT_EQ(mapped.value.data(), nullptr);
  EXPECT_EQ(buffer.data()[12345], 0);
  buffer.data()[12345] = 7;
  MappedBuffer other;
  other = std::move(buffer);
  EXPECT_EQ(other.data()[12345], 7);
  EXPECT_EQ(buffer.size(), 0u);
}

TEST(MapMemory, RefusalIsAnError) {
  EXPECT_EQ(mapMemory(0).error.message, "cannot map an empty block");
  // 2^62 bytes are 4 * 2^60, hence "4.0 EiB", more than a process can address. Only the start of
  // the message is compared, as the reason after it comes from the system.
  Result<MappedBuffer> huge = mapMemory(size_t{1} << 62);
  EXPECT_EQ(huge.error.message.rfind("cannot map 4.0 EiB: ", 0), 0u)
      << huge.error.message;
  EXPECT_EQ(huge.value.data(), nullptr);
}

}  // namespace
}  // namespace quav

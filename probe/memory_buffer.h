// Large blocks of ordinary process memory for the memory workloads, obtained
// from the kernel directly so that a refusal is a value, not a crash.
#pragma once

#include <cstddef>
#include <cstdint>

#include "probe/errors.h"

namespace quav {

// Owns one private anonymous mapping and unmaps it when destroyed.
// Move-only; an empty buffer has data() == nullptr and size() == 0.
class MappedBuffer {
 public:
  MappedBuffer() = default;
  ~MappedBuffer();
  MappedBuffer(MappedBuffer&& other) noexcept;
  MappedBuffer& operator=(MappedBuffer&& other) noexcept;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  friend Result<MappedBuffer> mapMemory(size_t bytes);
  MappedBuffer(uint8_t* data, size_t size) : data_(data), size_(size) {}
  void release();
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Returns a zero-filled, page-aligned block of `bytes` bytes, or why the
// kernel refused it ("cannot map 64.0 MiB: cannot allocate memory"). Pages
// are backed only when first touched.
Result<MappedBuffer> mapMemory(size_t bytes);

}  // namespace quav

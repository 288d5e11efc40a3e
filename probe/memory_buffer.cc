// Tested by tests/probe/memory_buffer_test.cc.
#include "probe/memory_buffer.h"

#include <errno.h>
#include <sys/mman.h>

#include <cstring>
#include <utility>

#include "probe/readers.h"
#include "probe/text.h"

namespace quav {

MappedBuffer::~MappedBuffer() { release(); }

// The source is left null with size 0, so its destructor unmaps nothing and the block keeps a
// single owner.
MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
  // Without this test, self-assignment would unmap the block and leave the buffer empty.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MappedBuffer::release() {
  // The size must still be the mapped one here, so both fields are reset only afterwards; a second
  // call then does nothing.
  if (data_ != nullptr) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

Result<MappedBuffer> mapMemory(size_t bytes) {
  // mmap rejects a zero length, so this case gets its own clearer message.
  if (bytes == 0) return {.error = {"cannot map an empty block"}};
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap signals failure with MAP_FAILED, which is not null.
  if (block == MAP_FAILED) {
    std::string reason = std::strerror(errno);
    if (!reason.empty())
      reason = toLower(reason.substr(0, 1)) + reason.substr(1);
    return {.error = {strprintf("cannot map %s: %s", humanBytes(bytes).c_str(),
                                reason.c_str())}};
  }
  return {.value = MappedBuffer(static_cast<uint8_t*>(block), bytes)};
}

}  // namespace quav

// SPDX-License-Identifier: MIT
#include "http/detail/input_buffer.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstddef>

namespace http::detail {

InputBuffer* InputBuffer::make(std::uint32_t capacity) {
    std::size_t size = mappedFor(capacity);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* b = static_cast<InputBuffer*>(p);
    static_assert(offsetof(InputBuffer, data) == headerBytes);
    b->capacity = static_cast<std::uint32_t>(size - headerBytes);
    b->mapped = static_cast<std::uint32_t>(size);
    return b;
}

void InputBuffer::destroy(InputBuffer* b) { munmap(b, b->mapped); }

BufferPool::~BufferPool() {
    for (InputBuffer* b : spare_) InputBuffer::destroy(b);
}

// Takes at least `need` more bytes of the budget: whole chunks while there
// are, else its last bytes.
bool BufferPool::grant(std::size_t need, bool growing) {
    const std::size_t chunk = memory_->chunk();
    std::size_t want = (need + chunk - 1) / chunk * chunk;
    if (!memory_->reserve(want, growing)) {
        want = need;
        if (!memory_->reserve(want, growing)) return false;
    }
    granted_ += want;
    return true;
}

// One spare chunk is kept: a keep-alive connection takes and gives back a
// buffer for every request.
void BufferPool::giveBackSpare() {
    const std::size_t give = granted_ - held_ - memory_->chunk();
    memory_->release(give);
    granted_ -= give;
    // Small blocks (pending output, mostly) are freed into the allocator's
    // heaps, which keep them: once enough has gone, its free pages go back.
    given_ += give;
    if (given_ >= trimAfter) {
        given_ = 0;
        malloc_trim(0);
    }
}

}  // namespace http::detail

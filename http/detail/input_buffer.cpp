// SPDX-License-Identifier: MIT
#include "http/detail/input_buffer.hpp"

#include <sys/mman.h>

#include <cstddef>

namespace http::detail {

// Maps zeroed pages and writes the header into them; the slack from rounding up becomes capacity.
// Asking for 16376 bytes maps 16384, asking for 16377 maps 20480 and yields a capacity of 20472.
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

}  // namespace http::detail

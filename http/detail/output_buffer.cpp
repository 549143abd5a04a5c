// SPDX-License-Identifier: MIT
#include "http/detail/output_buffer.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace http::detail {

// Manages the realloc'd block behind the buffer: grow enlarges it and eraseFront slides the
// remaining bytes to its start.
OutputBuffer::~OutputBuffer() { std::free(data_); }

void OutputBuffer::eraseFront(std::size_t bytes) {
    if (bytes >= size_) {
        size_ = 0;
        return;
    }
    std::memmove(data_, data_ + bytes, size_ - bytes);
    size_ -= bytes;
}

void OutputBuffer::grow(std::size_t more) {
    // With 64 bytes full and 100 more wanted, 128 is too small, so 164.
    std::size_t want = capacity_ * 2;
    if (want < size_ + more) want = size_ + more;
    if (want < 64) want = 64;
    void* p = std::realloc(data_, want);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = want;
}

}  // namespace http::detail

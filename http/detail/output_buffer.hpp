// SPDX-License-Identifier: MIT
// Bytes on their way to a client. Appending is inline; only growing is a
// call. swap() moves the storage, so a large waiting answer isn't copied.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "http/detail/short_bytes.hpp"

namespace http::detail {

class OutputBuffer {
public:
    OutputBuffer() = default;
    ~OutputBuffer();
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_, size_}; }

    OutputBuffer& append(std::string_view bytes) {
        if (bytes.size() > capacity_ - size_) grow(bytes.size());
        shortbytes::copy(data_ + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
        return *this;
    }
    void push_back(char c) {
        if (size_ == capacity_) grow(1);
        data_[size_++] = c;
    }
    // Space for `n` more bytes, written in place; commit() then counts those written.
    char* spare(std::size_t n) {
        if (n > capacity_ - size_) grow(n);
        return data_ + size_;
    }
    void commit(std::size_t n) { size_ += n; }
    void truncate(std::size_t size) {
        if (size < size_) size_ = size;
    }
    void clear() { size_ = 0; }
    void reserve(std::size_t bytes) {
        if (bytes > capacity_) grow(bytes - size_);
    }
    void eraseFront(std::size_t bytes);
    void swap(OutputBuffer& other) {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

private:
    // At least doubles. Throws std::bad_alloc, as a string would.
    void grow(std::size_t more);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace http::detail

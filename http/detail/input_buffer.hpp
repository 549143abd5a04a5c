// SPDX-License-Identifier: MIT
// Input buffers, and a connection's place in the one it borrows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace http::detail {

// Input buffers are mapped from the kernel, not the heap, so the memory of a
// burst of slow or abusive clients goes back to the system when they leave.
struct InputBuffer {
    static constexpr std::uint32_t defaultSize = 16384 - 8;  // four pages with the header
    static constexpr std::size_t headerBytes = 8;            // capacity and mapped

    std::uint32_t capacity;
    std::uint32_t mapped;  // header included
    char data[1];          // capacity bytes follow

    static constexpr std::size_t mappedFor(std::uint64_t capacity) {
        constexpr std::size_t page = 4096;
        return (headerBytes + capacity + page - 1) / page * page;
    }
    static InputBuffer* make(std::uint32_t capacity);
    static void destroy(InputBuffer* b);
};

// The live input is buffer->data[start, end). In Phase::body the request's
// header block stays at start while its body is read from behind it.
struct InputCursor {
    InputBuffer* buffer = nullptr;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t scanned = 0;    // the parser's progress in the header block
    std::uint32_t headerLen = 0;  // the header block kept at start

    std::string_view live() const {
        return buffer == nullptr ? std::string_view() : std::string_view(buffer->data + start, end - start);
    }
    bool empty() const { return start == end; }

    void attach(InputBuffer* b) { buffer = b; }
    // The cursor is zeroed with it: a buffer taken later starts empty.
    InputBuffer* detach() {
        InputBuffer* b = buffer;
        *this = InputCursor{};
        return b;
    }
    void restart() { start = end = scanned = 0; }
    // False when the live input already starts the buffer.
    bool compact() {
        if (start == 0) return false;
        std::memmove(buffer->data, buffer->data + start, end - start);
        end -= start;
        start = 0;
        return true;
    }
    // Returns the old buffer.
    InputBuffer* moveTo(InputBuffer* bigger) {
        std::memcpy(bigger->data, buffer->data, end);
        InputBuffer* old = buffer;
        buffer = bigger;
        return old;
    }

    char* space() const { return buffer->data + end; }
    std::uint32_t spaceLeft() const { return buffer->capacity - end; }
    void filled(std::size_t bytes) { end += static_cast<std::uint32_t>(bytes); }

    void consume(std::size_t bytes) { start += static_cast<std::uint32_t>(bytes); }
    void keepHeader(std::size_t length) {
        headerLen = static_cast<std::uint32_t>(length);
        scanned = 0;
    }
    std::string_view header() const { return std::string_view(buffer->data + start, headerLen); }
    void dropHeader() {
        start += headerLen;
        headerLen = 0;
    }
    std::string_view body() const {
        return std::string_view(buffer->data + start + headerLen, end - start - headerLen);
    }
    void eraseBody(std::size_t bytes) {
        char* at = buffer->data + start + headerLen;
        std::memmove(at, at + bytes, end - start - headerLen - bytes);
        end -= static_cast<std::uint32_t>(bytes);
    }
};

}  // namespace http::detail

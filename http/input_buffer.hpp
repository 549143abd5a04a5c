// SPDX-License-Identifier: MIT
// The input buffers connections borrow while a request is in flight: mapped
// from the kernel, a few spares kept for reuse. The pool also keeps the loop's
// share of the process-wide client memory budget, which every byte a client
// makes the loop hold is charged to: input, pending output, answer scratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "http/client_memory.hpp"

namespace http::detail {

// Input buffers are mapped from the kernel, not the heap, so the memory of a
// burst of slow or abusive clients goes back to the system when they leave.
struct InputBuffer {
    static constexpr std::uint32_t defaultSize = 16384 - 8;  // four pages with the header
    static constexpr std::size_t headerBytes = 8;            // capacity and mapped

    std::uint32_t capacity;
    std::uint32_t mapped;  // bytes of the mapping, header included
    char data[1];          // capacity bytes follow

    // The bytes mapped for a buffer of at least `capacity` bytes.
    static constexpr std::size_t mappedFor(std::uint64_t capacity) {
        constexpr std::size_t page = 4096;
        return (headerBytes + capacity + page - 1) / page * page;
    }
    static InputBuffer* make(std::uint32_t capacity);
    static void destroy(InputBuffer* b);
};

// One loop's buffers and its share of the budget. The budget is drawn in
// grants of the budget's chunk, so that taking and giving back one request's
// buffer touches only this pool's counters.
class BufferPool {
public:
    // `memory`, when given, is the budget the pool draws from as loop `loop`.
    BufferPool(ClientMemory* memory, int loop) : memory_(memory), loop_(loop) {}
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A buffer of the default size, a spare one if there is: nullptr when the
    // system has no memory. Its bytes are charged by the caller first.
    InputBuffer* take() {
        if (spare_.empty()) return InputBuffer::make(InputBuffer::defaultSize);
        InputBuffer* b = spare_.back();
        spare_.pop_back();
        return b;
    }
    bool hasSpare() const { return !spare_.empty(); }
    void give(InputBuffer* b) {
        if (b->capacity == InputBuffer::defaultSize && spare_.size() < keptBuffers) {
            spare_.push_back(b);
        } else {
            InputBuffer::destroy(b);
        }
    }

    // Counts `bytes` more as held, for a buffer growing past the plain size
    // when `growing`. False when the budget has no room for them.
    // Inline: a keep-alive connection charges and uncharges once per request.
    bool charge(std::size_t bytes, bool growing = false) {
        if (memory_ == nullptr) return true;
        if (held_ + bytes > granted_ && !grant(held_ + bytes - granted_, growing)) return false;
        held_ += bytes;
        return true;
    }
    // Counts `bytes` more as held whatever the budget says: for bytes that
    // already exist while another connection is shed for them.
    void chargeAnyway(std::size_t bytes) {
        if (memory_ == nullptr) return;
        if (held_ + bytes > granted_) {
            memory_->take(held_ + bytes - granted_);
            granted_ = held_ + bytes;
        }
        held_ += bytes;
    }
    // Counts `bytes` more as held up to an eighth past the budget
    // (ClientMemory::reservePast). False when even that has no room.
    bool chargePast(std::size_t bytes) {
        if (memory_ == nullptr) return true;
        if (held_ + bytes > granted_) {
            if (!memory_->reservePast(held_ + bytes - granted_)) return false;
            granted_ = held_ + bytes;
        }
        held_ += bytes;
        return true;
    }
    void uncharge(std::size_t bytes) {
        if (memory_ == nullptr) return;
        held_ -= bytes;
        if (granted_ - held_ > 2 * memory_->chunk()) giveBackSpare();
    }

    ClientMemory* memory() const { return memory_; }
    int loop() const { return loop_; }

private:
    // Spare buffers a loop keeps. Small: a keep-alive connection holds a buffer
    // only while one of its requests is in flight.
    static constexpr std::size_t keptBuffers = 16;

    bool grant(std::size_t need, bool growing);
    void giveBackSpare();

    ClientMemory* memory_;
    int loop_;
    std::size_t held_ = 0;     // bytes the loop's connections hold
    std::size_t granted_ = 0;  // bytes of the budget this pool has taken, held_ or more
    // Bytes of the budget given back since the allocator last returned its free pages.
    static constexpr std::size_t trimAfter = 4u << 20;
    std::size_t given_ = 0;
    std::vector<InputBuffer*> spare_;
};

}  // namespace http::detail

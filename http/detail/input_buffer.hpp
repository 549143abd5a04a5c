// SPDX-License-Identifier: MIT
// Input buffers, and the pool holding a loop's spares and its share of the
// client memory budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "http/detail/client_memory.hpp"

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

// The budget is drawn in whole chunks, so that taking and giving back one
// request's buffer touches only this pool's counters.
class BufferPool {
public:
    BufferPool(ClientMemory* memory, int loop) : memory_(memory), loop_(loop) {}
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // nullptr when the system has no memory. The caller charges its bytes first.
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

    // False when the budget has no room; `growing`: past the plain size.
    // Inline: called on every request.
    bool charge(std::size_t bytes, bool growing = false) {
        if (memory_ == nullptr) return true;
        if (held_ + bytes > granted_ && !grant(held_ + bytes - granted_, growing)) return false;
        held_ += bytes;
        return true;
    }
    // For bytes that already exist, whatever the budget says.
    void chargeAnyway(std::size_t bytes) {
        if (memory_ == nullptr) return;
        if (held_ + bytes > granted_) {
            memory_->take(held_ + bytes - granted_);
            granted_ = held_ + bytes;
        }
        held_ += bytes;
    }
    // Up to an eighth past the budget; false when even that is full.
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
    // Few spares: a keep-alive connection holds a buffer only while a request is in flight.
    static constexpr std::size_t keptBuffers = 16;

    bool grant(std::size_t need, bool growing);
    void giveBackSpare();

    ClientMemory* memory_;
    int loop_;
    std::size_t held_ = 0;     // bytes the loop's connections hold
    std::size_t granted_ = 0;  // taken from the budget, held_ or more
    // malloc_trim runs once given_, the bytes given back since the last one, reaches this.
    static constexpr std::size_t trimAfter = 4u << 20;
    std::size_t given_ = 0;
    std::vector<InputBuffer*> spare_;
};

}  // namespace http::detail

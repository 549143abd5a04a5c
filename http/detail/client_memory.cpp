// SPDX-License-Identifier: MIT
#include "http/detail/client_memory.hpp"

#include <unistd.h>

#include <algorithm>

#include "http/detail/cgroup.hpp"

namespace http::detail {

ClientMemory::ClientMemory(std::size_t limit, int loops)
    : limit_(limit == 0 ? defaultLimit() : limit),
      loops_(loops < 1 ? 1 : loops),
      slots_(new Slot[loops < 1 ? 1 : loops]) {
    // Grants small enough that every loop's spare stays a small part of the budget.
    chunk_ = std::clamp<std::size_t>(limit_ / (16 * static_cast<std::size_t>(loops_)), 16384, 1u << 20);
}

std::size_t ClientMemory::defaultLimit() { return limitFor(memoryAvailable()); }

std::size_t ClientMemory::limitFor(std::uint64_t memory) {
    if (memory == 0) return unknownMemoryBytes;
    return static_cast<std::size_t>(memory / 4);
}

std::uint64_t ClientMemory::memoryAvailable() {
    std::uint64_t memory =
        static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t limit = cgroup::memoryLimit();
    if (limit > 0 && (memory == 0 || limit < memory)) memory = limit;
    return memory;
}

std::size_t ClientMemory::socketBufferBytes(std::uint64_t memory) {
    if (memory == 0) memory = unknownMemoryBytes;
    return std::clamp<std::uint64_t>(memory / 4096, 4096, 256 * 1024);
}

bool ClientMemory::reserve(std::size_t bytes, bool growing) {
    const std::size_t cap = growing ? limit_ - limit_ / 8 : limit_;
    std::size_t now = used_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (now <= cap) return true;
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
}

bool ClientMemory::reservePast(std::size_t bytes) {
    std::size_t now = used_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (now <= limit_ + limit_ / 8) return true;
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
}

void ClientMemory::release(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

void ClientMemory::publishLargest(int loop, std::uint32_t bytes) {
    slots_[loop].largest.store(bytes, std::memory_order_relaxed);
}

int ClientMemory::largestLoop(std::uint32_t& bytes) const {
    int best = -1;
    bytes = 0;
    for (int i = 0; i < loops_; ++i) {
        std::uint32_t v = slots_[i].largest.load(std::memory_order_relaxed);
        if (v > bytes) {
            bytes = v;
            best = i;
        }
    }
    return best;
}

void ClientMemory::requestShed(int loop, std::uint32_t bytes) {
    Slot& s = slots_[loop];
    if (bytes == 0) bytes = 1;
    if (s.shed.exchange(bytes, std::memory_order_acq_rel) != 0) return;  // already asked
    if (s.wakeFd >= 0) {
        std::uint64_t one = 1;
        ssize_t n = ::write(s.wakeFd, &one, sizeof one);
        (void)n;  // an eventfd this far from its limit takes every write
    }
}

std::uint32_t ClientMemory::takeShedRequest(int loop) {
    return slots_[loop].shed.exchange(0, std::memory_order_acq_rel);
}

void ClientMemory::setWake(int loop, int fd) { slots_[loop].wakeFd = fd; }

}  // namespace http::detail

// SPDX-License-Identifier: MIT
// The process-wide budget behind Server::clientMemory, shared by the loops.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace http::detail {

class ClientMemory {
public:
    // Mapped on their own by the allocator (see loops.cpp).
    static constexpr std::size_t largeBlock = 4 * 1024;

    static constexpr std::size_t unknownMemoryBytes = 32u << 20;

    ClientMemory(std::size_t limit, int loops);

    // A quarter of memoryAvailable(): the rest is for the program, the
    // allocator and the kernel's socket buffers, which a cgroup counts too.
    static std::size_t defaultLimit();
    static std::size_t limitFor(std::uint64_t memory);
    static std::uint64_t memoryAvailable();

    // Fixed, so kernel autotuning can't grow a flooding or non-reading
    // client's buffers to megabytes that the cgroup is charged for.
    static std::size_t socketBufferBytes(std::uint64_t memory);

    std::size_t limit() const { return limit_; }
    // The kernel's socket buffers of a connection whose output waits,
    // charged with that output so the budget covers them too.
    std::size_t kernelShare() const { return kernelShare_; }
    void setKernelShare(std::size_t bytes) { kernelShare_ = bytes; }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    // Loops take the budget in chunks, so the shared counter is rarely touched.
    std::size_t chunk() const { return chunk_; }

    // A growing buffer may use only seven eighths: the rest stays for plain
    // buffers, so huge header blocks can't stall every new request.
    bool reserve(std::size_t bytes, bool growing = false);
    void take(std::size_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
    // Up to an eighth past the limit, for output already made while another
    // loop frees room; without a bound every loop could overshoot meanwhile.
    bool reservePast(std::size_t bytes);
    void release(std::size_t bytes);

    // So a loop that needs room can find the connection to end (0: none
    // above one plain input buffer).
    void publishLargest(int loop, std::uint32_t bytes);
    int largestLoop(std::uint32_t& bytes) const;
    void requestShed(int loop, std::uint32_t bytes);
    // The size asked about, or 0: the holder may be gone by then, and a
    // smaller one must not be ended on a stale view.
    std::uint32_t takeShedRequest(int loop);
    void setWake(int loop, int fd);

private:
    struct alignas(64) Slot {  // one cache line each: written by their own loop
        std::atomic<std::uint32_t> largest{0};
        std::atomic<std::uint32_t> shed{0};
        int wakeFd = -1;
    };

    std::size_t limit_;
    std::size_t chunk_;
    std::size_t kernelShare_ = 0;
    int loops_;
    alignas(64) std::atomic<std::size_t> used_{0};
    std::unique_ptr<Slot[]> slots_;
};

}  // namespace http::detail

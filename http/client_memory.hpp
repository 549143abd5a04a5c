// SPDX-License-Identifier: MIT
// The process-wide budget for every byte a client makes the server hold: the
// input buffers of its requests, the output it hasn't read yet, and the
// scratch an answer to it needs. Every loop draws on it; when the total
// would go over it, the connection holding the most anywhere is ended (an
// unfinished request refused with 431, a connection holding only output
// closed), so the process never grows past the memory it may use, whatever
// the clients send or fail to read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace http::detail {

class ClientMemory {
public:
    // Blocks of this size or more are mapped alone by the allocator (the
    // loops set it so at start), so that the memory of one client's output
    // goes back to the system when it is freed, and costs whole pages.
    static constexpr std::size_t largeBlock = 4 * 1024;

    // The budget when the memory the process may use is not known.
    static constexpr std::size_t unknownMemoryBytes = 32u << 20;

    // `limit` bytes for `loops` event loops; a limit of 0 is defaultLimit().
    ClientMemory(std::size_t limit, int loops);

    // A quarter of the memory the process may use, memoryAvailable(). The
    // rest is for what no client decides: the program, each loop's stack,
    // buffers and spares, the allocator's own, and the kernel's socket
    // buffers, which a memory cgroup counts too. A 32 MiB container gets
    // 8 MiB, still room for a few header blocks of the largest size.
    static std::size_t defaultLimit();
    static std::size_t limitFor(std::uint64_t memory);
    // The memory cgroup's limit when one is set (the tightest on the way to the
    // root), otherwise the machine's memory.
    static std::uint64_t memoryAvailable();

    // The size asked for each connection's socket send and receive buffers
    // when the process may use `memory`: fixed, so that the kernel's
    // autotuning can't grow them to megabytes for a client that doesn't read
    // or floods, since a memory cgroup is charged for them. A 32 MiB
    // container's sockets get 32 KiB each way (the kernel doubles it for its
    // own bookkeeping), a machine's at most 256 KiB.
    static std::size_t socketBufferBytes(std::uint64_t memory);

    std::size_t limit() const { return limit_; }
    // What the kernel holds for a connection whose output waits for its
    // client: its send buffer full, and its receive buffer filling while it
    // isn't read. Charged with the output that waits, so the budget holds
    // the kernel's share of clients that don't read as well.
    std::size_t kernelShare() const { return kernelShare_; }
    void setKernelShare(std::size_t bytes) { kernelShare_ = bytes; }
    // Bytes handed out to the loops now.
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    // The grant a loop takes or gives back at a time, so that steady serving
    // touches the shared counter rarely.
    std::size_t chunk() const { return chunk_; }

    // Takes `bytes` of the budget. A buffer growing past the plain size
    // (`growing`) may take it only up to seven eighths, so that the last
    // eighth stays for plain buffers: clients holding huge header blocks
    // can't make every new request wait for one of theirs to be refused.
    bool reserve(std::size_t bytes, bool growing = false);
    // Takes `bytes` past the limit if need be.
    void take(std::size_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
    // Takes `bytes` up to an eighth past the limit: for output already made
    // while another loop is asked to free its share. That loop frees one
    // holder at a time, so without a bound every loop's output could go on
    // past the limit meanwhile.
    bool reservePast(std::size_t bytes);
    void release(std::size_t bytes);

    // Each loop publishes the bytes of its largest holder (0: it has none
    // holding more than one plain input buffer), so the loop that needs room
    // can find the connection to end.
    void publishLargest(int loop, std::uint32_t bytes);
    // The loop whose largest holder is the largest of all, and its bytes.
    int largestLoop(std::uint32_t& bytes) const;
    // Asks `loop` to end its largest holder, seen holding `bytes`; the loop's
    // wake-up descriptor, set by setWake, tells it to look.
    void requestShed(int loop, std::uint32_t bytes);
    // The bytes of the largest holder the loop was asked to end for, or 0 when
    // it wasn't asked. By the time it looks, that holder may be gone: then
    // its largest may be a small one that is not to be ended for a view
    // already out of date.
    std::uint32_t takeShedRequest(int loop);
    void setWake(int loop, int fd);

private:
    struct alignas(64) Slot {  // one cache line each: written by their own loop
        std::atomic<std::uint32_t> largest{0};
        std::atomic<std::uint32_t> shed{0};  // the bytes seen by the loop that asked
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

// SPDX-License-Identifier: MIT
// One event loop's connection engine: turns, unsent output, closing, and
// shedding when client memory runs short.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "http/detail/client_memory.hpp"
#include "http/detail/connection.hpp"
#include "http/detail/memory_share.hpp"
#include "http/detail/request_flow.hpp"
#include "http/detail/scheduler.hpp"
#include "http/http.hpp"

namespace http::detail {

class Engine final : public Shedder {
public:
    // `memory`: the process-wide client budget, if any; `loop`: this loop's number in it.
    Engine(int epollFd, const Router& routes, ClientMemory* memory = nullptr, int loop = 0);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Takes an accepted socket, already counted in load().
    void adopt(int fd);
    // Takes a memory driver's record, counted in load() until it closes.
    void adoptRecord(Connection* c);
    // Open connections, read by the other loops to place new ones.
    std::atomic<int>& load() { return load_; }
    void onEvent(Connection* c, std::uint32_t events);
    void drive(Connection* c);
    // Another turn for each connection that used up its last one.
    void runReady();
    bool hasReady() const { return scheduler_.hasReady(); }
    // After each event batch: ended records go back to the spares only now.
    void endBatch();
    // Another loop saw this loop's largest holder at `seen` bytes: sheds it
    // unless it now holds less, then publishes the largest again.
    void shedLargest(std::uint32_t seen);
    // Closes the half-closed connections whose delay is over. Returns the
    // milliseconds until the next one is due, or -1 when none waits.
    int expire(std::int64_t nowMs);
    void setNow(std::int64_t nowMs) { scheduler_.setNow(nowMs); }
    // Over the memory limit by about `excess` bytes: resets the largest
    // holders, socket buffers counted, until that much is freed.
    void shedForKernel(std::uint64_t excess);
    // Ends `c` unless it has ended; a memory driver's record stays the driver's.
    void close(Connection* c);

    void shed(Connection* victim) override;
    // For tests and fuzzers to show each kind of shed ran.
    struct Sheds {
        std::uint64_t closed = 0;      // had unread output: closed
        std::uint64_t refused = 0;     // had an unfinished request: the 431
        std::uint64_t halfClosed = 0;  // already answered: half-closed
        std::uint64_t kernel = 0;      // over the memory limit: reset
    };
    const Sheds& sheds() const { return sheds_; }

private:
    void turn(Connection* c);
    bool fill(Connection* c);
    bool sendOut(Connection* c);
    bool flushPending(Connection* c);
    bool appendPending(Connection* c, std::string_view bytes, bool owed = false,
                       std::unique_ptr<RedirectStream> stream = nullptr);
    bool chargePending(Connection* c, bool owed);
    bool adoptStream(Connection* c);
    void beginLinger(Connection* c);
    void discardWhileLingering(Connection* c);
    void closeNow(Connection* c);
    void end(Connection* c);
    void release(Connection* c);
    // 0 takes `c` out of the epoll set.
    void setInterest(Connection* c, std::uint32_t events);
    static constexpr std::uint32_t inputInterest = EPOLLIN | EPOLLRDHUP;
    static constexpr std::uint32_t outputInterest = EPOLLOUT;
    static constexpr std::size_t keptConnections = 256;

    int epollFd_;
    Sheds sheds_;
    MemoryShare share_;
    Scheduler scheduler_;
    RequestFlow flow_;

    // Read by the other loops: a cache line of its own keeps it off the
    // fields written on every request.
    alignas(64) std::atomic<int> load_{0};
    alignas(64) std::vector<Connection*> spare_;
};

}  // namespace http::detail

// SPDX-License-Identifier: MIT
// The connection engine of one event loop: it drives each connection's
// turns (output first, then the request flow, then one more read), keeps
// what a client's transport didn't take, half-closes and closes, and ends
// the connection holding the most when another needs room.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/client_memory.hpp"
#include "http/connection.hpp"
#include "http/fifo.hpp"
#include "http/http.hpp"
#include "http/request_flow.hpp"
#include "http/room.hpp"
#include "http/scheduler.hpp"

namespace http::detail {

class Engine final : public Shedder {
public:
    // `memory`, when given, is the process-wide budget this engine charges
    // every byte its clients make it hold to (input buffers, output waiting to
    // be sent, scratch grown for one answer), as loop number `loop`.
    Engine(int epollFd, const Router& routes, ClientMemory* memory = nullptr, int loop = 0);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Takes over an accepted socket: registers it and serves what it has sent.
    // The caller has already counted it in load().
    void adopt(int fd);
    // Takes over a connection record of the caller's (the memory driver's),
    // counted in load() until it closes.
    void adoptRecord(Connection* c);
    // Connections this engine serves or has been handed, for balancing the
    // loops; read by the other loops.
    std::atomic<int>& load() { return load_; }
    // Readiness reported by epoll for `c`.
    void onEvent(Connection* c, std::uint32_t events);
    // One turn of `c`.
    void drive(Connection* c);
    // Gives another turn to each connection that used up its turn with work
    // left; those that use it up again wait for the next call.
    void runReady();
    bool hasReady() const { return scheduler_.hasReady(); }
    // The loop has handled every event of a batch and run the ready turns:
    // the records ended meanwhile go back to the spares. Until then a stale
    // event may still name one, and must find it closed, not reused.
    void endBatch();
    // Another loop needs memory that a connection of this one holds, seen
    // holding `seen` bytes: ends this loop's largest holder (see shed) unless
    // it holds less, when the view was out of date (the one seen is gone or
    // has shrunk); the largest is republished either way, and the asker
    // looks again with what is true now.
    void shedLargest(std::uint32_t seen);
    // Closes the half-closed connections whose delay is over. Returns the
    // milliseconds until the next one is due, or -1 when none waits.
    int expire(std::int64_t nowMs);
    void setNow(std::int64_t nowMs) { scheduler_.setNow(nowMs); }
    // The process is over its memory limit by about `excess` bytes as its
    // memory cgroup counts them: ends this loop's connections whose sockets
    // and budget hold the most until that much comes back, or at least one.
    void shedForKernel(std::uint64_t excess);
    // Ends `c` at once, wherever it is, if it isn't already; a record of the
    // caller's stays the caller's.
    void close(Connection* c);

    // Ends `victim`, which holds the most, for another connection's room.
    void shed(Connection* victim) override;
    // How often each way of shedding ran, for the tests and fuzzers that
    // must show they reached it.
    struct Sheds {
        std::uint64_t closed = 0;      // unread output: closed
        std::uint64_t refused = 0;     // an unfinished request: the 431
        std::uint64_t halfClosed = 0;  // answered: half-closed
        std::uint64_t kernel = 0;      // over the memory limit: reset
    };
    const Sheds& sheds() const { return sheds_; }

private:
    void turn(Connection* c);
    bool fill(Connection* c);
    bool sendOut(Connection* c);
    bool flushPending(Connection* c);
    bool appendPending(Connection* c, std::string_view bytes, bool owed = false);
    void dropPending(Connection* c);
    void beginLinger(Connection* c);
    void discardWhileLingering(Connection* c);
    void closeNow(Connection* c);
    void end(Connection* c);
    void release(Connection* c);
    // What the loop's epoll set reports for `c`: 0 takes it out of the set.
    void setInterest(Connection* c, std::uint32_t events);
    static constexpr std::uint32_t inputInterest = EPOLLIN | EPOLLRDHUP;
    static constexpr std::uint32_t outputInterest = EPOLLOUT;
    // Spare connection records a loop keeps for reuse.
    static constexpr std::size_t keptConnections = 256;

    int epollFd_;
    Sheds sheds_;
    Room room_;
    Scheduler scheduler_;
    RequestFlow flow_;

    // Read by the other loops when they place a new connection: a cache line
    // of its own, so the fields this loop writes on every request don't share it.
    alignas(64) std::atomic<int> load_{0};
    alignas(64) std::vector<Connection*> spare_;
    // Ended in this batch, kept from the spares until endBatch (linked by lingerNext).
    Fifo<Connection, &Connection::lingerNext> ended_;
};

}  // namespace http::detail

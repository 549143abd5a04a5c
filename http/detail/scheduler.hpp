// SPDX-License-Identifier: MIT
// One loop's queues of connections (ready, lingering, ended) and the bound
// on a turn.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/detail/connection.hpp"
#include "http/detail/fifo.hpp"

namespace http::detail {

class Scheduler {
public:
    // Bytes a connection may read per turn before the others that are ready
    // go first, so a client pipelining without pause can't hold the loop:
    // four full reads, about 2,400 greetings.
    static constexpr std::size_t turnReadLimit = 4 * InputBuffer::defaultSize;
    static constexpr std::int64_t lingerMs = 500;

    // `c`'s flags keep its readiness: no new event is needed to drive it.
    void yield(Connection* c) {
        if (c->queued) return;
        c->queued = true;
        ready_.push(c);
    }
    bool hasReady() const { return !ready_.empty(); }
    template <class Each>
    void runReady(Each each) {
        Connection* c = ready_.takeAll();
        while (c != nullptr) {
            Connection* next = c->readyNext;
            c->readyNext = nullptr;
            c->queued = false;
            each(c);
            c = next;
        }
    }

    void startTurn() { turnRead_ = 0; }
    void countRead(std::size_t bytes) { turnRead_ += bytes; }
    bool turnUsedUp() const { return turnRead_ >= turnReadLimit; }

    void setNow(std::int64_t nowMs) { nowMs_ = nowMs; }
    // `c` waits out the delay from now; all delays are equal, so the queue
    // is in deadline order.
    void linger(Connection* c) {
        c->lingerDeadline = nowMs_ + lingerMs;
        lingering_.push(c);
    }
    // `c` has ended: out of the linger queue, and kept from reuse until
    // endBatch. Its deadline is 0 once it has left the linger queue.
    void retire(Connection* c) {
        if (c->lingerDeadline != 0) {
            lingering_.remove(c);
            c->lingerDeadline = 0;
        }
        if (!c->callerOwned) ended_.push(c);
    }
    // Gives `release` the records ended in this batch. A later event of the
    // batch may still name one and must find it closed, not reused.
    template <class Release>
    void endBatch(Release release) {
        Connection* c = ended_.takeAll();
        while (c != nullptr) {
            Connection* next = c->lingerNext;
            // Still queued: runReady passes it over first.
            if (c->queued) {
                ended_.push(c);
            } else {
                c->lingerNext = nullptr;
                release(c);
            }
            c = next;
        }
    }
    // Gives `close` the connections whose delay is over; returns as Engine::expire.
    template <class Close>
    int expire(std::int64_t nowMs, Close close) {
        nowMs_ = nowMs;
        while (!lingering_.empty() && lingering_.front()->lingerDeadline <= nowMs) {
            Connection* c = lingering_.pop();
            c->lingerDeadline = 0;
            close(c);
        }
        if (lingering_.empty()) return -1;
        return static_cast<int>(lingering_.front()->lingerDeadline - nowMs);
    }

private:
    Fifo<Connection, &Connection::readyNext> ready_;
    Fifo<Connection, &Connection::lingerNext> lingering_;
    Fifo<Connection, &Connection::lingerNext> ended_;  // a record is never in both
    std::size_t turnRead_ = 0;                         // read in the current turn
    std::int64_t nowMs_ = 0;
};

}  // namespace http::detail

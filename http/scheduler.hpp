// SPDX-License-Identifier: MIT
// The turns of one loop's connections: the ready queue of connections that
// used up their turn with work left, the bound on a turn, and the linger
// queue of half-closed connections waiting out their delay.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/connection.hpp"
#include "http/fifo.hpp"

namespace http::detail {

class Scheduler {
public:
    // Bytes one connection may read in one turn before it goes behind the
    // others that are ready: a client that pipelines without pause can't
    // hold the loop. Four full reads, about 2,400 pipelined greetings.
    static constexpr std::size_t turnReadLimit = 4 * InputBuffer::defaultSize;
    // Between half-closing and closing, so the peer reads the answer before any reset.
    static constexpr std::int64_t lingerMs = 500;

    // Puts `c` at the back of the ready queue; its readiness is kept in its
    // own flags, so no new event is needed to drive it again.
    void yield(Connection* c) {
        if (c->queued) return;
        c->queued = true;
        ready_.push(c);
    }
    bool hasReady() const { return !ready_.empty(); }
    // Gives `each` the connections now ready, in the order they yielded;
    // those that yield again meanwhile wait for the next call.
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

    // A turn's reading: started, counted, and used up at the bound.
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
    // Takes `c` out of the linger queue, if it is still there: its deadline
    // is 0 once it has left.
    void forget(Connection* c) {
        if (c->lingerDeadline == 0) return;
        lingering_.remove(c);
        c->lingerDeadline = 0;
    }
    // Gives `close` the connections whose delay is over. Returns the
    // milliseconds until the next one is due, or -1 when none waits.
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
    std::size_t turnRead_ = 0;  // bytes read for the connection being driven
    std::int64_t nowMs_ = 0;
};

}  // namespace http::detail

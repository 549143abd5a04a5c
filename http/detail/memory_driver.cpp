// SPDX-License-Identifier: MIT
#include "http/detail/memory_driver.hpp"

#include <sys/epoll.h>

namespace http::detail {

// Runs the engine over in-memory peers. open pairs a Connection with a MemoryPeer; deliver and
// batch lend the peer the caller's input and output, run the engine until nothing is ready, then
// take them back. A connection that ended keeps its record and peer until close deletes them.
Connection* MemoryDriver::open() {
    auto* c = new Connection{};
    c->io = Transport::memory(new MemoryPeer{});
    c->readable = false;
    engine_.adoptRecord(c);
    return c;
}

// As one socket read would bring the bytes.
Outcome MemoryDriver::deliver(Connection* c, std::string_view bytes, bool ended, std::string* output) {
    if (c->phase == Phase::closed) return Outcome::close;
    MemoryPeer& peer = *c->io.peer();
    peer.input = bytes;
    peer.inputEnded = ended;
    peer.output = output;
    c->readable = true;
    // Once set it stays set: a later delivery with `ended` false doesn't undo it.
    c->peerHalfClosed = c->peerHalfClosed || ended;
    engine_.drive(c);
    while (engine_.hasReady()) engine_.runReady();
    peer.input = {};
    peer.output = nullptr;
    c->readable = false;
    if (c->phase == Phase::closed) return Outcome::close;
    return c->phase == Phase::linger ? Outcome::linger : Outcome::keep;
}

Outcome MemoryDriver::feed(Connection* c, std::string_view bytes, std::string& output) {
    return deliver(c, bytes, false, &output);
}

Outcome MemoryDriver::feedUnread(Connection* c, std::string_view bytes) { return deliver(c, bytes, false, nullptr); }

Outcome MemoryDriver::end(Connection* c, std::string& output) { return deliver(c, {}, true, &output); }

int MemoryDriver::batch(std::span<const Delivery> deliveries) {
    for (const Delivery& d : deliveries) {
        if (d.c->phase == Phase::closed) continue;
        d.c->io.peer()->input = d.bytes;
        d.c->io.peer()->output = d.output;
    }
    int stale = 0;
    for (const Delivery& d : deliveries) {
        // Counted just before its own event: if the first of three events closes the second
        // connection, the result is 1.
        if (d.c->phase == Phase::closed) ++stale;
        engine_.onEvent(d.c, EPOLLIN);
    }
    while (engine_.hasReady()) engine_.runReady();
    engine_.endBatch();
    for (const Delivery& d : deliveries) {
        // Connections that ended in the batch are cleared too, so their records must still exist.
        MemoryPeer& peer = *d.c->io.peer();
        peer.input = {};
        peer.output = nullptr;
        d.c->readable = false;
    }
    return stale;
}

void MemoryDriver::close(Connection* c) {
    engine_.close(c);
    // The peer is reached through the record, so it goes first.
    delete c->io.peer();
    delete c;
}

}  // namespace http::detail

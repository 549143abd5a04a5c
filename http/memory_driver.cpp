// SPDX-License-Identifier: MIT
#include "http/memory_driver.hpp"

namespace http::detail {

Connection* MemoryDriver::open() {
    auto* c = new Connection{};
    c->io = Transport::memory(new MemoryPeer{});
    c->readable = false;
    engine_.adoptRecord(c);
    return c;
}

// The peer's bytes reach the connection as one socket read would bring them,
// and the engine takes its turns as it would for a socket until the input is used.
Outcome MemoryDriver::deliver(Connection* c, std::string_view bytes, bool ended, std::string* output) {
    if (c->phase == Phase::closed) return Outcome::close;
    MemoryPeer& peer = *c->io.peer();
    peer.input = bytes;
    peer.inputEnded = ended;
    peer.output = output;
    c->readable = true;
    c->peerDone = c->peerDone || ended;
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

void MemoryDriver::close(Connection* c) {
    engine_.close(c);
    delete c->io.peer();
    delete c;
}

}  // namespace http::detail

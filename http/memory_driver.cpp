// The in-memory driver: a connection whose peer is a string, for tests,
// fuzzing and benchmarks. Its bytes go through the same drive loop, request
// flow and serializer as a socket's; only the transport differs.
#include "http/connection.hpp"
#include "http/connection_state.hpp"

namespace http::detail {

Conn* ConnectionEngine::openMemory() {
    auto* c = new Conn{};
    c->io = Transport::memory(new MemoryPeer{});
    c->callerOwned = true;
    c->readable = false;
    load_.fetch_add(1, std::memory_order_relaxed);
    return c;
}

// The peer's bytes reach the connection as one socket read would bring them,
// and drive takes its turns as it would for a socket until the input is used.
Outcome ConnectionEngine::deliver(Conn* c, std::string_view bytes, bool ended, std::string* output) {
    if (c->phase == Phase::closed) return Outcome::close;
    MemoryPeer& peer = *c->io.peer();
    peer.input = bytes;
    peer.inputEnded = ended;
    peer.output = output;
    c->readable = true;
    c->peerDone = c->peerDone || ended;
    drive(c);
    while (hasReady()) runReady();
    peer.input = {};
    peer.output = nullptr;
    c->readable = false;
    if (c->phase == Phase::closed) return Outcome::close;
    return c->phase == Phase::linger ? Outcome::linger : Outcome::keep;
}

Outcome ConnectionEngine::feedMemory(Conn* c, std::string_view bytes, std::string& output) {
    return deliver(c, bytes, false, &output);
}

Outcome ConnectionEngine::feedMemoryUnread(Conn* c, std::string_view bytes) {
    return deliver(c, bytes, false, nullptr);
}

Outcome ConnectionEngine::endMemory(Conn* c, std::string& output) { return deliver(c, {}, true, &output); }

void ConnectionEngine::closeMemory(Conn* c) {
    if (c->phase == Phase::linger) unlinkLinger(c);
    if (c->phase != Phase::closed) closeNow(c);
    delete c->io.peer();
    delete c;
}

}  // namespace http::detail

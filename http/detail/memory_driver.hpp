// SPDX-License-Identifier: MIT
// Connections without a socket, for tests, fuzzers and benchmarks, served by
// the engine's own code.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "http/detail/client_memory.hpp"
#include "http/detail/connection.hpp"
#include "http/detail/engine.hpp"
#include "http/detail/transport.hpp"
#include "http/http.hpp"

namespace http::detail {

class MemoryDriver {
public:
    explicit MemoryDriver(const Router& routes, ClientMemory* memory = nullptr, int loop = 0)
        : engine_(-1, routes, memory, loop) {}

    // A new connection, the caller's until close; each call below returns
    // what became of it.
    Connection* open();
    // As if one read had returned `bytes`; appends what would be sent.
    Outcome feed(Connection* c, std::string_view bytes, std::string& output);
    // As feed, while the peer reads nothing: what would be sent waits.
    Outcome feedUnread(Connection* c, std::string_view bytes);
    // The peer's end of input.
    Outcome end(Connection* c, std::string& output);
    void close(Connection* c);

    // One event batch: all the bytes arrive, then each connection gets its
    // event in order, even one another's turn ended, as with a stale socket event.
    struct Delivery {
        Connection* c;
        std::string_view bytes;
        std::string* output;  // where its answers go; none: its peer reads nothing
    };
    // How many events named a connection already ended in the batch.
    int batch(std::span<const Delivery> deliveries);

    Engine& engine() { return engine_; }

private:
    Outcome deliver(Connection* c, std::string_view bytes, bool ended, std::string* output);

    Engine engine_;
};

}  // namespace http::detail

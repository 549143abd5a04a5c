// SPDX-License-Identifier: MIT
// Connections without a socket, for tests, fuzzing and benchmarks: a
// connection's input comes from memory and its answers are returned instead
// of sent, through the engine's own drive loop, request flow and serializer.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "http/client_memory.hpp"
#include "http/connection.hpp"
#include "http/engine.hpp"
#include "http/http.hpp"
#include "http/transport.hpp"

namespace http::detail {

class MemoryDriver {
public:
    // An engine of its own; `memory` and `loop` as for the engine.
    explicit MemoryDriver(const Router& routes, ClientMemory* memory = nullptr, int loop = 0)
        : engine_(-1, routes, memory, loop) {}

    // A new connection. The caller owns it until close. Each call below
    // returns what has become of it: kept open, closed, or half-closed and
    // lingering.
    Connection* open();
    // Handles `bytes` as if one read had returned them; appends what would be sent.
    Outcome feed(Connection* c, std::string_view bytes, std::string& output);
    // Handles `bytes` while the peer reads nothing: what would be sent waits.
    Outcome feedUnread(Connection* c, std::string_view bytes);
    // The peer's end of input.
    Outcome end(Connection* c, std::string& output);
    void close(Connection* c);

    // One event batch, as a loop hands it over: every connection's bytes
    // arrive at once, then each gets its event in order, the ready turns run
    // and the batch ends. A connection that another's turn ended meanwhile
    // still gets its event, as a socket's stale event would name it.
    struct Delivery {
        Connection* c;
        std::string_view bytes;
        std::string* output;  // where its answers go; none: its peer reads nothing
    };
    // Returns how many events named a connection already ended in the batch.
    int batch(std::span<const Delivery> deliveries);

    Engine& engine() { return engine_; }

private:
    Outcome deliver(Connection* c, std::string_view bytes, bool ended, std::string* output);

    Engine engine_;
};

}  // namespace http::detail

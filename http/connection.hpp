// SPDX-License-Identifier: MIT
// One connection of an event loop: its transport, where it is in its
// request, the input buffer it borrows while a request is in flight, and the
// output it hasn't been able to send yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/body_reader.hpp"
#include "http/client_memory.hpp"
#include "http/input_buffer.hpp"
#include "http/output_buffer.hpp"
#include "http/persistence.hpp"
#include "http/transport.hpp"

namespace http::detail {

enum class Phase : std::uint8_t {
    headers,  // reading the next request's header block
    body,     // reading a body before the answer (the header block is kept for it, and parsed again after)
    drain,    // the answer went out; reading a bounded part of the body, then closing
    linger,   // half-closed; closed when the delay ends
    closed,   // ended; a record the memory driver holds stays so until it is given back
};

// Output a connection's transport didn't take yet, in a record of its own so
// that a connection without any holds one pointer. Its bytes count against
// the client memory budget until they are sent.
struct PendingOutput {
    OutputBuffer bytes;
    std::size_t off = 0;      // bytes already sent
    std::size_t charged = 0;  // bytes of the budget it holds: the record, its storage, the kernel's share
    std::size_t kernel = 0;   // the kernel's share: what a socket's full buffers hold

    std::string_view rest() const { return bytes.view().substr(off); }
    // What it takes from the system: a large block is mapped alone, in whole
    // pages; and what the kernel holds meanwhile.
    std::size_t cost() const {
        constexpr std::size_t page = 4096;
        const std::size_t block = bytes.capacity() + 16;  // and the allocator's header
        return kernel + sizeof(PendingOutput) +
               (block >= ClientMemory::largeBlock ? (block + page - 1) / page * page : block);
    }
};

// Kept small, and its fields in an order that leaves no holes: every open
// connection, idle ones included, holds one.
struct Connection {
    Transport io;
    Phase phase = Phase::headers;
    Ending ending;              // how the connection ends once its output is sent
    bool readable = true;       // the transport may hold unread input
    bool peerDone = false;      // the peer has half-closed: read to the end
    bool optionsBody = false;   // the body being read belongs to "OPTIONS *"
    bool callerOwned = false;   // the memory driver's caller gives the record back
    bool queued = false;        // in the ready queue, waiting for another turn
    std::int32_t heavyAt = -1;  // its place among the loop's heavy holders, or -1
    Persistence persistence;    // what the request being answered says of the connection's future
    InputBuffer* in = nullptr;
    std::uint32_t start = 0;  // live input is in->data[start, end)
    std::uint32_t end = 0;
    std::uint32_t scanned = 0;    // header-block progress, for the parser
    std::uint32_t headerLen = 0;  // in Phase::body, the header block at start
    std::uint32_t heldBytes = 0;  // bytes of the budget it holds, as last counted
    BodyReader body;
    PendingOutput* pending = nullptr;  // output the transport didn't take yet
    Connection* lingerNext = nullptr;
    Connection* readyNext = nullptr;
    std::int64_t lingerDeadline = 0;

    // The input read and not used yet.
    std::string_view input() const {
        return in == nullptr ? std::string_view() : std::string_view(in->data + start, end - start);
    }
    // Some of a request is read and it has no answer yet: a header block
    // begun, or a request waiting for its body.
    bool unfinishedRequest() const {
        return phase == Phase::body || (phase == Phase::headers && ending.due() == Outcome::keep && start < end);
    }
};
// Every open connection holds one, idle ones included.
static_assert(sizeof(Connection) <= 136, "a connection's record grew");

}  // namespace http::detail

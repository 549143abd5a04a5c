// SPDX-License-Identifier: MIT
// One connection's record: transport, place in a request, borrowed input
// buffer, unsent output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/detail/body_reader.hpp"
#include "http/detail/client_memory.hpp"
#include "http/detail/input_buffer.hpp"
#include "http/detail/output_buffer.hpp"
#include "http/detail/persistence.hpp"
#include "http/detail/redirect_stream.hpp"
#include "http/detail/transport.hpp"

namespace http::detail {

enum class Phase : std::uint8_t {
    headers,  // reading the next request's header block
    body,     // reading a body before answering; its header block is kept
    drain,    // answered; reading a bounded part of the body, then closing
    linger,   // half-closed; closed when the delay ends
    closed,   // ended; a memory driver's record stays so until given back
};

// Output the transport hasn't taken: a record of its own, one pointer when none.
struct PendingOutput {
    OutputBuffer bytes;
    std::size_t off = 0;      // bytes already sent
    std::size_t charged = 0;  // budget bytes held: record, storage, kernel's share
    std::size_t kernel = 0;   // what a socket's full buffers hold
    // Makes the rest of a long answer into `bytes`.
    std::unique_ptr<RedirectStream> stream;

    std::string_view rest() const { return bytes.view().substr(off); }
    void dropSent() {
        if (off > 0) bytes.eraseFront(off);
        off = 0;
    }
    // A large block is mapped alone, in whole pages.
    std::size_t cost() const {
        constexpr std::size_t page = 4096;
        const std::size_t block = bytes.capacity() + 16;  // and the allocator's header
        return kernel + sizeof(PendingOutput) + (stream != nullptr ? stream->holds() : 0) +
               (block >= ClientMemory::largeBlock ? (block + page - 1) / page * page : block);
    }
};

// Every open connection holds one, idle ones included: kept small, with no holes.
struct Connection {
    Transport io;
    Phase phase = Phase::headers;
    Ending ending;
    bool readable = true;         // the transport may hold unread input
    bool peerHalfClosed = false;  // an event said so: read to the end
    bool inputEnded = false;      // a read found the end: handled this turn
    bool optionsBody = false;     // the body being read belongs to "OPTIONS *"
    bool callerOwned = false;     // the memory driver's caller gives the record back
    bool queued = false;          // in the ready queue
    Persistence persistence;
    std::int32_t heavyAt = -1;    // index among the heavy holders, or -1
    InputCursor in;               // a borrowed buffer, while input is read
    std::uint32_t heldBytes = 0;  // budget bytes held, as last counted
    BodyReader body;
    PendingOutput* pending = nullptr;
    Connection* lingerNext = nullptr;
    Connection* readyNext = nullptr;
    std::int64_t lingerDeadline = 0;

    // Part of a request is read and not answered yet: a header block begun,
    // or a request waiting for its body.
    bool unfinishedRequest() const {
        return phase == Phase::body || (phase == Phase::headers && ending.due() == Outcome::keep && !in.empty());
    }
};
static_assert(sizeof(Connection) <= 136, "a connection's record grew");

}  // namespace http::detail

// SPDX-License-Identifier: MIT
// What one loop's clients make it hold, and the room for it: input buffers
// taken, compacted and grown, output kept for clients that haven't read it,
// scratch charged for an answer being made. Every byte is charged to the
// process-wide client memory budget first; when it has no room left, the
// room names the connection holding the most, and its Shedder ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "http/client_memory.hpp"
#include "http/connection.hpp"
#include "http/input_buffer.hpp"

namespace http::detail {

// Ends a connection for another's room: the engine, which knows how.
class Shedder {
public:
    virtual void shed(Connection* victim) = 0;

protected:
    ~Shedder() = default;
};

class Room {
public:
    // What asking for room came to.
    enum class Verdict : std::uint8_t {
        ok,
        wait,     // another loop is asked to free memory first: try again next turn
        refused,  // the asker holds the most: it is the one to end
        failed,   // no memory from the system: the connection ends
    };
    // A connection holding no more than a plain input buffer, no output and
    // no request waiting for more input is never shed for another.
    static constexpr std::size_t plainBytes = InputBuffer::mappedFor(InputBuffer::defaultSize);

    // `memory`, when given, is the budget the loop draws from as loop `loop`.
    Room(ClientMemory* memory, int loop) : buffers_(memory, loop) {}

    // The bytes of the budget `c` holds: its input buffer and pending output.
    static std::size_t held(const Connection* c);

    // Space at the end of `c`'s input buffer, taking one if it holds none:
    // compacted, then grown while a header block or a kept one needs more.
    // Inline: a connection that gave its buffer back when it went idle takes
    // a spare one for its next read, the usual case.
    Verdict makeRoom(Connection* c, Shedder& shedder) {
        if (c->in == nullptr && c->pending == nullptr && buffers_.hasSpare() && buffers_.charge(plainBytes)) {
            c->in = buffers_.take();  // its start, end and scan are 0 since it gave one back
            return Verdict::ok;
        }
        return makeRoomAny(c, shedder);
    }
    // Gives back `c`'s input buffer. Inline: an idle connection's plain
    // buffer goes back to the spares every time it has read all it was sent.
    void dropBuffer(Connection* c) {
        if (c->in == nullptr) return;
        buffers_.uncharge(c->in->mapped);
        buffers_.give(c->in);
        c->in = nullptr;
        c->start = c->end = 0;
        c->scanned = 0;
        if (c->heavyAt >= 0) retrack(c);
    }
    // An idle connection holds no buffer: only its small record. One that
    // keeps its buffer for a request still coming may be shed for others.
    void releaseIfIdle(Connection* c) {
        if (c->in == nullptr) return;
        if (c->start == c->end && c->phase != Phase::body) {
            dropBuffer(c);
        } else if (c->heavyAt < 0) {
            retrack(c);
        }
    }

    // Charges `bytes` more held by `c` (more than a plain buffer when
    // `growing`). When the budget has no room, the connection holding the
    // most is shed through `shedder` and the charge tried again, unless `c`
    // holds the most (refused) or the one that does is another loop's (wait).
    Verdict admit(Connection* c, std::size_t bytes, bool growing, Shedder& shedder);
    // Charges bytes that already exist, whatever the budget says.
    void chargeAnyway(std::size_t bytes) { buffers_.chargeAnyway(bytes); }
    // Charges bytes that already exist up to an eighth past the budget.
    bool chargePast(std::size_t bytes) { return buffers_.chargePast(bytes); }
    void uncharge(std::size_t bytes) { buffers_.uncharge(bytes); }
    // What a socket's full buffers hold in the kernel (see ClientMemory).
    std::size_t kernelShare() const { return buffers_.memory() != nullptr ? buffers_.memory()->kernelShare() : 0; }

    // Scratch charged for the answers of the connection being driven: ok or
    // refused, never wait. An answer not yet begun never costs another
    // client the answer it is reading: only this loop's unfinished requests
    // are shed for it, and when none holds more than `c`, it is refused.
    Verdict holdScratch(Connection* c, std::size_t bytes, Shedder& shedder);
    // Hands up to `bytes` of it over to what the answer became (pending output).
    std::size_t takeScratch(std::size_t bytes);
    // Gives it back; true when there was some, so grown scratch is to be shrunk.
    // Inline: almost every turn has none.
    bool releaseScratch() {
        if (scratch_ == 0) return false;
        buffers_.uncharge(scratch_);
        scratch_ = 0;
        return true;
    }

    // Keeps the heavy holders and the published largest up to date after
    // what `c` holds has changed.
    void retrack(Connection* c);
    // The loop's largest holder, or nullptr; of those with an unfinished
    // request when `unfinished`.
    Connection* largest(bool unfinished = false) const;
    // The connections holding more than a plain buffer, or output.
    const std::vector<Connection*>& heavyHolders() const { return heavy_; }
    void publishLargest();

private:
    Verdict makeRoomAny(Connection* c, Shedder& shedder);

    BufferPool buffers_;
    // Connections holding more than a plain buffer, or output: the ones that may be shed.
    std::vector<Connection*> heavy_;
    std::uint32_t published_ = 0;  // the largest of heavy_, as published to the budget
    std::size_t scratch_ = 0;      // bytes charged for the scratch of the answers being made
};

}  // namespace http::detail

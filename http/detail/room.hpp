// SPDX-License-Identifier: MIT
// What one loop's clients make it hold, charged to the client memory budget
// first; when the budget is full, the largest holder is shed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "http/detail/client_memory.hpp"
#include "http/detail/connection.hpp"
#include "http/detail/input_buffer.hpp"

namespace http::detail {

// Ends a connection for another's room (the engine).
class Shedder {
public:
    virtual void shed(Connection* victim) = 0;

protected:
    ~Shedder() = default;
};

class Room {
public:
    enum class Verdict : std::uint8_t {
        ok,
        wait,     // another loop must free memory first: try again next turn
        refused,  // the asker holds the most: it is the one to end
        failed,   // no memory from the system: the connection ends
    };
    // A connection holding no more than a plain input buffer, no output and
    // no request waiting for more input is never shed for another.
    static constexpr std::size_t plainBytes = InputBuffer::mappedFor(InputBuffer::defaultSize);

    Room(ClientMemory* memory, int loop) : buffers_(memory, loop) {}

    static std::size_t held(const Connection* c);

    // Space at the end of `c`'s input buffer: taken, compacted or grown.
    Verdict makeRoom(Connection* c, Shedder& shedder) {
        if (c->in == nullptr && c->pending == nullptr && buffers_.hasSpare() && buffers_.charge(plainBytes)) {
            c->in = buffers_.take();  // start, end and scanned were zeroed when it gave one back
            return Verdict::ok;
        }
        return makeRoomAny(c, shedder);
    }
    void dropBuffer(Connection* c) {
        if (c->in == nullptr) return;
        buffers_.uncharge(c->in->mapped);
        buffers_.give(c->in);
        c->in = nullptr;
        c->start = c->end = 0;
        c->scanned = 0;
        if (c->heavyAt >= 0) retrack(c);
    }
    // An idle connection holds no buffer, only its small record. One keeping
    // its buffer for a request still coming may be shed for others.
    void releaseIfIdle(Connection* c) {
        if (c->in == nullptr) return;
        if (c->start == c->end && c->phase != Phase::body) {
            dropBuffer(c);
        } else if (c->heavyAt < 0) {
            retrack(c);
        }
    }

    // Charges `bytes` more for `c` (`growing`: past a plain buffer). With no
    // room, sheds the largest holder and tries again, unless that is `c`
    // (refused) or another loop's (wait).
    Verdict admit(Connection* c, std::size_t bytes, bool growing, Shedder& shedder);
    // Bytes that already exist, whatever the budget says.
    void chargeAnyway(std::size_t bytes) { buffers_.chargeAnyway(bytes); }
    // Bytes that already exist, up to an eighth past the budget.
    bool chargePast(std::size_t bytes) { return buffers_.chargePast(bytes); }
    void uncharge(std::size_t bytes) { buffers_.uncharge(bytes); }
    std::size_t kernelShare() const { return buffers_.memory() != nullptr ? buffers_.memory()->kernelShare() : 0; }

    // Charges answer scratch for the connection being driven: ok or refused,
    // never wait. Only this loop's unfinished requests are shed for it, never
    // a client reading its answer.
    Verdict holdScratch(Connection* c, std::size_t bytes, Shedder& shedder);
    // Moves up to `bytes` of it to the answer's pending output.
    std::size_t takeScratch(std::size_t bytes);
    // Gives it back; true when there was any, so grown scratch gets shrunk.
    bool releaseScratch() {
        if (scratch_ == 0) return false;
        buffers_.uncharge(scratch_);
        scratch_ = 0;
        return true;
    }

    // After what `c` holds changed: updates the heavy holders and the largest.
    void retrack(Connection* c);
    // The loop's largest holder, or nullptr; of those with an unfinished
    // request when `unfinished`.
    Connection* largest(bool unfinished = false) const;
    const std::vector<Connection*>& heavyHolders() const { return heavy_; }
    void publishLargest();

private:
    Verdict makeRoomAny(Connection* c, Shedder& shedder);

    BufferPool buffers_;
    // Connections holding more than a plain buffer, or output: the ones that may be shed.
    std::vector<Connection*> heavy_;
    std::uint32_t published_ = 0;  // the largest of heavy_, as last published
    std::size_t scratch_ = 0;      // charged for the answers being made
};

}  // namespace http::detail

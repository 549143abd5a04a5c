// Room for a connection's input: its buffer taken, compacted or grown, every
// byte charged to the budget for unfinished requests first, and the request
// holding the most refused when the budget has no room left.
#include <cstring>

#include "http/connection.hpp"
#include "http/connection_state.hpp"

namespace http::detail {

void ConnectionEngine::dropBuffer(Conn* c) {
    if (c->in == nullptr) return;
    buffers_.uncharge(c->in->mapped);
    untrackGrown(c);
    buffers_.give(c->in);
    c->in = nullptr;
    c->start = c->end = 0;
    c->scanned = 0;
}

// Makes space at the end of the input buffer, taking one if the connection
// holds none: compacts, then grows it while a header block or a kept one needs
// more. Every byte a connection holds is charged to the budget first.
ConnectionEngine::Room ConnectionEngine::makeRoom(Conn* c) {
    if (c->in == nullptr) {
        const std::size_t size = InputBuffer::mappedFor(InputBuffer::defaultSize);
        if (Room r = admit(c, size, false); r != Room::ok) return r;
        c->in = buffers_.take();
        if (c->in == nullptr) {
            buffers_.uncharge(size);
            return Room::failed;
        }
        c->start = c->end = 0;
    }
    if (c->start == c->end && c->phase != Phase::body) {
        c->start = c->end = 0;
        c->scanned = 0;
    }
    InputBuffer* b = c->in;
    if (b->capacity > c->end) return Room::ok;
    if (c->start > 0) {
        std::memmove(b->data, b->data + c->start, c->end - c->start);
        c->end -= c->start;
        c->start = 0;
        return Room::ok;
    }
    // Full from the start: only a header block that fills the buffer, being
    // read or kept for its body, gets here.
    std::uint64_t want = static_cast<std::uint64_t>(b->capacity) * 2;
    const std::uint64_t cap = parser::maxHeaderBytes + 65536;
    if (want > cap) want = cap;
    if (want <= b->capacity) return Room::failed;
    const std::size_t more = InputBuffer::mappedFor(want) - b->mapped;
    if (Room r = admit(c, more, true); r != Room::ok) return r;
    InputBuffer* bigger = InputBuffer::make(static_cast<std::uint32_t>(want));
    if (bigger == nullptr) {
        buffers_.uncharge(more);
        return Room::failed;
    }
    std::memcpy(bigger->data, b->data, c->end);
    buffers_.give(b);
    c->in = bigger;
    trackGrown(c);
    return Room::ok;
}

void ConnectionEngine::trackGrown(Conn* c) {
    if (c->grownAt < 0) {
        c->grownAt = static_cast<std::int32_t>(grown_.size());
        grown_.push_back(c);
    }
    publishLargest();
}

void ConnectionEngine::untrackGrown(Conn* c) {
    if (c->grownAt < 0) return;
    Conn* last = grown_.back();
    grown_[static_cast<std::size_t>(c->grownAt)] = last;
    last->grownAt = c->grownAt;
    grown_.pop_back();
    c->grownAt = -1;
    publishLargest();
}

Conn* ConnectionEngine::largestGrown() const {
    Conn* best = nullptr;
    for (Conn* c : grown_) {
        if (best == nullptr || c->in->mapped > best->in->mapped) best = c;
    }
    return best;
}

void ConnectionEngine::publishLargest() {
    RequestMemory* memory = buffers_.memory();
    if (memory == nullptr) return;
    Conn* c = largestGrown();
    memory->publishLargest(buffers_.loop(), c == nullptr ? 0 : c->in->mapped);
}

// Makes room in the budget for `bytes` more held by `c` (growing its buffer
// past the plain size when `growing`). When there is none,
// the unfinished request holding the most bytes is refused: `c`'s own when no
// other holds more, one of this loop's (and then try again), or one of another
// loop's, which that loop refuses on its next turn while `c` waits for it.
ConnectionEngine::Room ConnectionEngine::admit(Conn* c, std::size_t bytes, bool growing) {
    for (;;) {
        if (buffers_.charge(bytes, growing)) return Room::ok;
        const std::uint32_t mine = c->in == nullptr ? 0 : c->in->mapped;
        std::uint32_t most = 0;
        const int loop = buffers_.memory()->largestLoop(most);
        if (most <= mine) return Room::refused;
        if (loop != buffers_.loop()) {
            buffers_.memory()->requestShed(loop);
            return Room::wait;
        }
        Conn* v = largestGrown();
        if (v == nullptr || v == c) return Room::refused;
        shed(v);
    }
}

// Refuses `v`'s unfinished request as a header block over the limit is
// refused, and gives its memory back at once. `v` is not the connection being
// driven: the answer waits in its own pending output.
void ConnectionEngine::shed(Conn* v) {
    // A connection that drains, or is about to end, has its answer out already.
    const bool answered = v->phase == Phase::drain || v->outcome != Outcome::keep;
    dropHeld(v);
    dropBuffer(v);
    v->phase = Phase::headers;
    v->headerLen = 0;
    if (!answered) appendPending(v, parser::refusalText(parser::Refusal::headersTooLarge));
    if (v->outcome == Outcome::keep) v->outcome = Outcome::linger;
    yield(v);
}

void ConnectionEngine::shedLargest() {
    if (Conn* v = largestGrown()) shed(v);
    publishLargest();
}

}  // namespace http::detail

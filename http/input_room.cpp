// Room for what a client makes the server hold: its input buffer taken,
// compacted or grown, the output it hasn't read yet, and the scratch an
// answer to one of its requests needs. Every byte is charged to the client
// memory budget first; when the budget has no room left, the connection
// holding the most is ended (see shed).
#include <cstring>
#include <new>

#include "http/connection.hpp"
#include "http/connection_state.hpp"
#include "http/router.hpp"

namespace http::detail {

namespace {

// A connection holding no more than a plain input buffer is never shed for
// another: only those above it are kept in heavy_.
constexpr std::size_t plainBytes = InputBuffer::mappedFor(InputBuffer::defaultSize);

// Scratch strings grown past this for one answer are given back once it is out.
constexpr std::size_t keptScratch = 64 * 1024;

void shrink(std::string& s, std::size_t keep) {
    if (s.capacity() > keep) std::string().swap(s);
}

}  // namespace

std::size_t ConnectionEngine::held(const Conn* c) {
    return (c->in != nullptr ? c->in->mapped : 0) + (c->pending != nullptr ? c->pending->charged : 0);
}

void ConnectionEngine::dropBuffer(Conn* c) {
    if (c->in == nullptr) return;
    buffers_.uncharge(c->in->mapped);
    buffers_.give(c->in);
    c->in = nullptr;
    c->start = c->end = 0;
    c->scanned = 0;
    if (c->heavyAt >= 0) retrack(c);
}

// Makes space at the end of the input buffer, taking one if the connection
// holds none: compacts, then grows it while a header block or a kept one needs
// more. Every byte a connection holds is charged to the budget first.
ConnectionEngine::Room ConnectionEngine::makeRoom(Conn* c) {
    if (c->in == nullptr) {
        if (Room r = admit(c, plainBytes, false); r != Room::ok) return r;
        c->in = buffers_.take();
        if (c->in == nullptr) {
            buffers_.uncharge(plainBytes);
            return Room::failed;
        }
        c->start = c->end = 0;
        if (c->pending != nullptr) retrack(c);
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
    retrack(c);
    return Room::ok;
}

// The answer to the request in req_ may need scratch beyond the loop's plain
// buffers (the redirect of a huge target not in clean form): charged before a
// byte of it is made, and given back once the answer is out.
ConnectionEngine::Room ConnectionEngine::reserveScratch(Conn* c) {
    const std::size_t bytes = router::answerScratch(req_);
    if (bytes == 0) return Room::ok;
    const Room r = admit(c, bytes, true);
    if (r == Room::ok) scratchHeld_ += bytes;
    return r;
}

void ConnectionEngine::releaseScratch() {
    if (scratchHeld_ == 0) return;
    // The answer is out or kept as pending output, which holds its own bytes.
    if (out_.capacity() > outputBatchLimit + 4096) {
        std::string fresh;
        fresh.reserve(outputBatchLimit + 4096);
        out_.swap(fresh);
    }
    shrink(pathScratch_, keptScratch);
    shrink(routeScratch_, keptScratch);
    Exchange::shrinkScratch(writer_, keptScratch);
    buffers_.uncharge(scratchHeld_);
    scratchHeld_ = 0;
}

// Keeps heavy_ and the published largest holder up to date after what `c`
// holds has changed.
void ConnectionEngine::retrack(Conn* c) {
    const std::size_t now = held(c);
    const std::uint32_t before = c->heldBytes;
    c->heldBytes = static_cast<std::uint32_t>(now);
    const bool heavy = now > plainBytes;
    if (heavy && c->heavyAt < 0) {
        c->heavyAt = static_cast<std::int32_t>(heavy_.size());
        heavy_.push_back(c);
    } else if (!heavy && c->heavyAt >= 0) {
        Conn* last = heavy_.back();
        heavy_[static_cast<std::size_t>(c->heavyAt)] = last;
        last->heavyAt = c->heavyAt;
        heavy_.pop_back();
        c->heavyAt = -1;
    }
    // Only a change that can move the largest is published: most changes
    // are of connections far below it.
    if ((heavy && now > published_) || (before >= published_ && now < before)) publishLargest();
}

Conn* ConnectionEngine::largestHeavy() const {
    Conn* best = nullptr;
    for (Conn* c : heavy_) {
        if (best == nullptr || c->heldBytes > best->heldBytes) best = c;
    }
    return best;
}

void ConnectionEngine::publishLargest() {
    Conn* c = largestHeavy();
    published_ = c == nullptr ? 0 : c->heldBytes;
    if (ClientMemory* memory = buffers_.memory()) memory->publishLargest(buffers_.loop(), published_);
}

// Makes room in the budget for `bytes` more held by `c` (more than a plain
// buffer when `growing`). When there is none, the connection holding the
// most is shed: `c` itself when no other holds more (refused), one of this
// loop's (and then try again), or one of another loop's, which that loop
// sheds on its next turn while `c` waits for it.
ConnectionEngine::Room ConnectionEngine::admit(Conn* c, std::size_t bytes, bool growing) {
    for (;;) {
        if (buffers_.charge(bytes, growing)) return Room::ok;
        const std::size_t mine = held(c) + scratchHeld_;
        std::uint32_t most = 0;
        const int loop = buffers_.memory()->largestLoop(most);
        if (most <= mine) return Room::refused;
        if (loop != buffers_.loop()) {
            buffers_.memory()->requestShed(loop);
            return Room::wait;
        }
        Conn* v = largestHeavy();
        if (v == nullptr || v == c) return Room::refused;
        shed(v);
    }
}

// Ends `v`, which holds the most, for another connection's room; `v` is not
// the connection being driven. A connection with an unfinished request (some
// of a header block read, or a request waiting for its body, with no answer
// yet) is refused as a header block over the limit is, after the answers it
// already has: the fixed 431 answer, then the half-close. One that holds only
// output (its requests have had their answers) is closed: it is never sent
// an answer to a request it didn't make.
void ConnectionEngine::shed(Conn* v) {
    const bool unfinished = v->phase == Phase::body || (v->phase == Phase::headers && v->outcome == Outcome::keep &&
                                                        v->in != nullptr && v->start < v->end);
    if (unfinished) {
        dropBuffer(v);
        v->phase = Phase::headers;
        v->headerLen = 0;
        // The answer is owed: it goes out whatever the budget says.
        if (!appendPending(v, parser::refusalText(parser::Refusal::headersTooLarge), true)) {
            end(v);
            return;
        }
        v->outcome = Outcome::linger;
        yield(v);
    } else if (v->pending != nullptr) {
        end(v);
    } else {
        // Its answer is out, and what it still sends is read only to be
        // dropped: half-closed, so that the answer isn't lost to a reset.
        dropBuffer(v);
        if (v->outcome == Outcome::keep) v->outcome = Outcome::linger;
        yield(v);
    }
}

void ConnectionEngine::shedLargest() {
    if (Conn* v = largestHeavy()) shed(v);
    publishLargest();
}

}  // namespace http::detail

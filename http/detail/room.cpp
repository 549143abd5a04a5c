// SPDX-License-Identifier: MIT
#include "http/detail/room.hpp"

#include <algorithm>
#include <cstring>

#include "http/detail/parse_result.hpp"

namespace http::detail {

// Keeps a loop's memory within the client budget by charging bytes before they are taken and
// returning the charge when an allocation fails. makeRoomAny finds input space and asks admit for
// the bytes; admit and holdScratch shed a larger holder and try again until the charge fits or the
// asker has to give way. retrack must follow a change in what a connection holds, because the
// choice of whom to shed reads the stored heldBytes and the heavy_ list.
std::size_t Room::held(const Connection* c) {
    return (c->in != nullptr ? c->in->mapped : 0) + (c->pending != nullptr ? c->pending->charged : 0);
}

Room::Verdict Room::makeRoomAny(Connection* c, Shedder& shedder) {
    if (c->in == nullptr) {
        if (Verdict v = admit(c, plainBytes, false, shedder); v != Verdict::ok) return v;
        c->in = buffers_.take();
        if (c->in == nullptr) {
            // admit has already charged these bytes, so without this the budget would stay smaller
            // by a buffer nobody holds.
            buffers_.uncharge(plainBytes);
            return Verdict::failed;
        }
        c->start = c->end = 0;
        if (c->pending != nullptr) retrack(c);
    }
    if (c->start == c->end && c->phase != Phase::body) {
        c->start = c->end = 0;
        c->scanned = 0;
    }
    InputBuffer* b = c->in;
    if (b->capacity > c->end) return Verdict::ok;
    // Sliding the unread bytes down frees the tail without a new charge: start 100 and end 4096
    // become 0 and 3996.
    if (c->start > 0) {
        std::memmove(b->data, b->data + c->start, c->end - c->start);
        c->end -= c->start;
        c->start = 0;
        return Verdict::ok;
    }
    // Full from the start: only a header block that fills the buffer, being
    // read or kept for its body, gets here.
    std::uint64_t want = static_cast<std::uint64_t>(b->capacity) * 2;
    const std::uint64_t cap = parser::maxHeaderBytes + 65536;
    if (want > cap) want = cap;
    // At the cap, the doubled size is clamped back to the present capacity, so a full buffer can't
    // grow further.
    if (want <= b->capacity) return Verdict::failed;
    // Only the difference is charged. The old buffer's charge passes to the bigger one, so a
    // failed allocation returns just `more`.
    const std::size_t more = InputBuffer::mappedFor(want) - b->mapped;
    if (Verdict v = admit(c, more, true, shedder); v != Verdict::ok) return v;
    InputBuffer* bigger = InputBuffer::make(static_cast<std::uint32_t>(want));
    if (bigger == nullptr) {
        buffers_.uncharge(more);
        return Verdict::failed;
    }
    std::memcpy(bigger->data, b->data, c->end);
    buffers_.give(b);
    c->in = bigger;
    retrack(c);
    return Verdict::ok;
}

Room::Verdict Room::admit(Connection* c, std::size_t bytes, bool growing, Shedder& shedder) {
    for (;;) {
        if (buffers_.charge(bytes, growing)) return Verdict::ok;
        const std::size_t mine = held(c) + scratch_;
        std::uint32_t most = 0;
        const int loop = buffers_.memory()->largestLoop(most);
        // A tie refuses the asker: shedding goes on only while some holder is strictly larger,
        // with the asker's scratch counted as its own.
        if (most <= mine) return Verdict::refused;
        if (loop != buffers_.loop()) {
            buffers_.memory()->requestShed(loop, most);
            return Verdict::wait;
        }
        Connection* v = largest();
        if (v == nullptr || v == c) return Verdict::refused;
        shedder.shed(v);
    }
}

Room::Verdict Room::holdScratch(Connection* c, std::size_t bytes, Shedder& shedder) {
    for (;;) {
        if (buffers_.charge(bytes, true)) {
            scratch_ += bytes;
            return Verdict::ok;
        }
        Connection* v = largest(true);
        if (v == nullptr || v == c || v->heldBytes <= held(c) + scratch_) return Verdict::refused;
        shedder.shed(v);
    }
}

std::size_t Room::takeScratch(std::size_t bytes) {
    // The bytes stay charged and only leave this count, so releaseScratch won't uncharge them as
    // well. With 10000 in scratch_, taking 4000 leaves 6000.
    const std::size_t taken = std::min(scratch_, bytes);
    scratch_ -= taken;
    return taken;
}

void Room::retrack(Connection* c) {
    const std::size_t now = held(c);
    const std::uint32_t before = c->heldBytes;
    c->heldBytes = static_cast<std::uint32_t>(now);
    // Output kept for a client, or input kept for its unfinished request,
    // makes it a holder to shed, however little: thousands of clients that
    // don't read, or send slowly, hold the budget in small pieces.
    const bool heavy = now > plainBytes || c->pending != nullptr || (c->in != nullptr && c->start < c->end);
    if (heavy && c->heavyAt < 0) {
        c->heavyAt = static_cast<std::int32_t>(heavy_.size());
        heavy_.push_back(c);
    } else if (!heavy && c->heavyAt >= 0) {
        // The last entry fills the gap, so nothing else shifts. heavyAt is cleared at the end
        // because `c` may itself be that last entry.
        Connection* last = heavy_.back();
        heavy_[static_cast<std::size_t>(c->heavyAt)] = last;
        last->heavyAt = c->heavyAt;
        heavy_.pop_back();
        c->heavyAt = -1;
    }
    // Only a change that can move the largest is published: most changes
    // are of connections far below it.
    if ((heavy && now > published_) || (before >= published_ && now < before)) publishLargest();
}

Connection* Room::largest(bool unfinished) const {
    Connection* best = nullptr;
    for (Connection* c : heavy_) {
        if (unfinished && !c->unfinishedRequest()) continue;
        if (best == nullptr || c->heldBytes > best->heldBytes) best = c;
    }
    return best;
}

void Room::publishLargest() {
    Connection* c = largest();
    published_ = c == nullptr ? 0 : c->heldBytes;
    if (ClientMemory* memory = buffers_.memory()) memory->publishLargest(buffers_.loop(), published_);
}

}  // namespace http::detail

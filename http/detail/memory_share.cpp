// SPDX-License-Identifier: MIT
#include "http/detail/memory_share.hpp"

#include <malloc.h>

#include <algorithm>

#include "http/detail/parse_result.hpp"

namespace http::detail {

bool BudgetAccount::charge(std::size_t bytes, bool growing) {
    if (memory_ == nullptr) return true;
    if (held_ + bytes > granted_ && !grant(held_ + bytes - granted_, growing)) return false;
    held_ += bytes;
    return true;
}

bool BudgetAccount::chargeDrawn(std::size_t bytes) {
    if (memory_ == nullptr) return true;
    if (held_ + bytes > granted_) return false;
    held_ += bytes;
    return true;
}

void BudgetAccount::chargeAnyway(std::size_t bytes) {
    if (memory_ == nullptr) return;
    if (held_ + bytes > granted_) {
        memory_->take(held_ + bytes - granted_);
        granted_ = held_ + bytes;
    }
    held_ += bytes;
}

bool BudgetAccount::chargePast(std::size_t bytes) {
    if (memory_ == nullptr) return true;
    if (held_ + bytes > granted_) {
        if (!memory_->reservePast(held_ + bytes - granted_)) return false;
        granted_ = held_ + bytes;
    }
    held_ += bytes;
    return true;
}

void BudgetAccount::uncharge(std::size_t bytes) {
    if (memory_ == nullptr) return;
    held_ -= bytes;
    if (granted_ - held_ > 2 * memory_->chunk()) giveBackSpare();
}

bool BudgetAccount::unchargeDrawn(std::size_t bytes) {
    if (memory_ == nullptr) return true;
    if (granted_ - held_ + bytes > 2 * memory_->chunk()) return false;
    held_ -= bytes;
    return true;
}

// Takes at least `need` more bytes of the budget: whole chunks while there
// are, else its last bytes.
bool BudgetAccount::grant(std::size_t need, bool growing) {
    const std::size_t chunk = memory_->chunk();
    std::size_t want = (need + chunk - 1) / chunk * chunk;
    if (!memory_->reserve(want, growing)) {
        want = need;
        if (!memory_->reserve(want, growing)) return false;
    }
    granted_ += want;
    return true;
}

// One spare chunk is kept: a keep-alive connection takes and gives back a
// buffer for every request.
void BudgetAccount::giveBackSpare() {
    const std::size_t give = granted_ - held_ - memory_->chunk();
    memory_->release(give);
    granted_ -= give;
    // Small blocks (pending output, mostly) are freed into the allocator's
    // heaps, which keep them: once enough has gone, its free pages go back.
    given_ += give;
    if (given_ >= trimAfter) {
        given_ = 0;
        malloc_trim(0);
    }
}

MemoryShare::~MemoryShare() {
    while (spares_ > 0) InputBuffer::destroy(spare_[--spares_]);
}

InputBuffer* MemoryShare::takeBuffer() {
    if (spares_ == 0) return InputBuffer::make(InputBuffer::defaultSize);
    return spare_[--spares_];
}

void MemoryShare::giveBuffer(InputBuffer* b) {
    if (b->capacity == InputBuffer::defaultSize && spares_ < keptBuffers) {
        spare_[spares_++] = b;
    } else {
        InputBuffer::destroy(b);
    }
}

std::size_t MemoryShare::held(const Connection* c) {
    return (c->in.buffer != nullptr ? c->in.buffer->mapped : 0) + (c->pending != nullptr ? c->pending->charged : 0);
}

// Mostly a spare, charged within the chunks already drawn.
MemoryShare::Verdict MemoryShare::spaceToRead(Connection* c, Shedder& shedder) {
    if (c->in.buffer == nullptr && c->pending == nullptr && spares_ > 0 && account_.chargeDrawn(plainBytes)) {
        c->in.attach(spare_[--spares_]);
        return Verdict::ok;
    }
    return spaceToReadAny(c, shedder);
}

[[gnu::noinline]] MemoryShare::Verdict MemoryShare::spaceToReadAny(Connection* c, Shedder& shedder) {
    InputCursor& in = c->in;
    if (in.buffer == nullptr) {
        if (Verdict v = admit(c, plainBytes, false, shedder); v != Verdict::ok) return v;
        InputBuffer* b = takeBuffer();
        if (b == nullptr) {
            account_.uncharge(plainBytes);
            return Verdict::failed;
        }
        in.attach(b);
        if (c->pending != nullptr) retrack(c);
    }
    if (in.empty() && c->phase != Phase::body) in.restart();
    if (in.spaceLeft() > 0 || in.compact()) return Verdict::ok;
    // Full from the start: only a header block that fills the buffer, being
    // read or kept for its body, gets here.
    const std::uint32_t capacity = in.buffer->capacity;
    std::uint64_t want = static_cast<std::uint64_t>(capacity) * 2;
    const std::uint64_t cap = parser::maxHeaderBytes + 65536;
    if (want > cap) want = cap;
    if (want <= capacity) return Verdict::failed;
    const std::size_t more = InputBuffer::mappedFor(want) - in.buffer->mapped;
    if (Verdict v = admit(c, more, true, shedder); v != Verdict::ok) return v;
    InputBuffer* bigger = InputBuffer::make(static_cast<std::uint32_t>(want));
    if (bigger == nullptr) {
        account_.uncharge(more);
        return Verdict::failed;
    }
    giveBuffer(in.moveTo(bigger));
    retrack(c);
    return Verdict::ok;
}

void MemoryShare::releaseIfIdle(Connection* c) {
    if (c->in.buffer == nullptr) return;
    if (c->in.empty() && c->phase != Phase::body) {
        dropBuffer(c);
    } else if (c->heavyAt < 0) {
        retrack(c);
    }
}

// Mostly a plain buffer back to the spares, the chunks kept drawn.
void MemoryShare::dropBuffer(Connection* c) {
    InputBuffer* b = c->in.buffer;
    if (b == nullptr) return;
    if (c->heavyAt < 0 && b->capacity == InputBuffer::defaultSize && spares_ < keptBuffers &&
        account_.unchargeDrawn(b->mapped)) {
        c->in.detach();
        spare_[spares_++] = b;
        return;
    }
    dropBufferAny(c);
}

[[gnu::noinline]] void MemoryShare::dropBufferAny(Connection* c) {
    InputBuffer* b = c->in.detach();
    account_.uncharge(b->mapped);
    giveBuffer(b);
    if (c->heavyAt >= 0) retrack(c);
}

void MemoryShare::dropOutput(Connection* c) {
    if (c->pending == nullptr) return;
    account_.uncharge(c->pending->charged);
    delete c->pending;
    c->pending = nullptr;
    retrack(c);
}

void MemoryShare::dropAll(Connection* c) {
    dropBuffer(c);
    dropOutput(c);
    if (c->heavyAt >= 0) retrack(c);
}

MemoryShare::Verdict MemoryShare::admit(Connection* c, std::size_t bytes, bool growing, Shedder& shedder) {
    for (;;) {
        if (account_.charge(bytes, growing)) return Verdict::ok;
        const std::size_t mine = held(c) + scratch_;
        std::uint32_t most = 0;
        const int loop = account_.memory()->largestLoop(most);
        if (most <= mine) return Verdict::refused;
        if (loop != account_.loop()) {
            account_.memory()->requestShed(loop, most);
            return Verdict::wait;
        }
        Connection* v = largest();
        if (v == nullptr || v == c) return Verdict::refused;
        shedder.shed(v);
    }
}

MemoryShare::Verdict MemoryShare::holdScratch(Connection* c, std::size_t bytes, Shedder& shedder) {
    for (;;) {
        if (account_.charge(bytes, true)) {
            scratch_ += bytes;
            return Verdict::ok;
        }
        Connection* v = largest(true);
        if (v == nullptr || v == c || v->heldBytes <= held(c) + scratch_) return Verdict::refused;
        shedder.shed(v);
    }
}

std::size_t MemoryShare::takeScratch(std::size_t bytes) {
    const std::size_t taken = std::min(scratch_, bytes);
    scratch_ -= taken;
    return taken;
}

[[gnu::noinline]] void MemoryShare::retrack(Connection* c) {
    const std::size_t now = held(c);
    const std::uint32_t before = c->heldBytes;
    c->heldBytes = static_cast<std::uint32_t>(now);
    // Output kept for a client, or input kept for its unfinished request,
    // makes it a holder to shed, however little: thousands of clients that
    // don't read, or send slowly, hold the budget in small pieces.
    const bool heavy = now > plainBytes || c->pending != nullptr || (c->in.buffer != nullptr && !c->in.empty());
    if (heavy && c->heavyAt < 0) {
        c->heavyAt = static_cast<std::int32_t>(heavy_.size());
        heavy_.push_back(c);
    } else if (!heavy && c->heavyAt >= 0) {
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

Connection* MemoryShare::largest(bool unfinished) const {
    Connection* best = nullptr;
    for (Connection* c : heavy_) {
        if (unfinished && !c->unfinishedRequest()) continue;
        if (best == nullptr || c->heldBytes > best->heldBytes) best = c;
    }
    return best;
}

void MemoryShare::publishLargest() {
    Connection* c = largest();
    published_ = c == nullptr ? 0 : c->heldBytes;
    if (ClientMemory* memory = account_.memory()) memory->publishLargest(account_.loop(), published_);
}

}  // namespace http::detail

// SPDX-License-Identifier: MIT
#include "http/detail/engine.hpp"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "http/detail/texts.hpp"

namespace http::detail {

Engine::Engine(int epollFd, const Router& routes, ClientMemory* memory, int loop)
    : epollFd_(epollFd), share_(memory, loop), flow_(routes, share_, *this) {}

Engine::~Engine() {
    for (Connection* c : spare_) delete c;
}

void Engine::adopt(int fd) {
    Connection* c;
    if (!spare_.empty()) {
        c = spare_.back();
        spare_.pop_back();
        *c = Connection{};
    } else {
        c = new (std::nothrow) Connection{};
        if (c == nullptr) {
            ::close(fd);
            load_.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
    }
    c->io = Transport::socket(fd);
    epoll_event ev{};
    ev.events = inputInterest;
    ev.data.ptr = c;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        load_.fetch_sub(1, std::memory_order_relaxed);
        spare_.push_back(c);
        return;
    }
    // The request usually arrives with the connection: try it now.
    drive(c);
}

void Engine::adoptRecord(Connection* c) {
    c->callerOwned = true;
    load_.fetch_add(1, std::memory_order_relaxed);
}

void Engine::onEvent(Connection* c, std::uint32_t events) {
    // Ended earlier in this batch: a stale event.
    if (c->phase == Phase::closed) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->readable = true;
    if (events & (EPOLLRDHUP | EPOLLHUP)) c->peerHalfClosed = true;
    if (!c->queued) drive(c);
}

void Engine::runReady() {
    scheduler_.runReady([this](Connection* c) {
        if (c->phase != Phase::closed) drive(c);
    });
}

void Engine::endBatch() {
    scheduler_.endBatch([this](Connection* c) { release(c); });
}

// What a connection keeps between turns is settled as its turn ends: no
// idle input buffer, unless it yielded and comes back soon, and no answer
// scratch, as the answers are sent or pending by then.
void Engine::drive(Connection* c) {
    turn(c);
    if (!c->queued) share_.releaseIfIdle(c);
    flow_.settleScratch();
}

// Output first, then the request flow, then another read, until the transport
// has nothing more or the turn is used up.
[[gnu::always_inline]] inline void Engine::turn(Connection* c) {
    scheduler_.startTurn();
    flow_.startTurn();
    OutputBuffer& out = flow_.output();
    for (;;) {
        // An answer made at the end of input must leave before the connection
        // ends, and the loop's buffer must be empty for the next connection.
        if (!out.empty() && !sendOut(c)) return;
        if (c->pending != nullptr && !flushPending(c)) return;
        const Outcome due = c->ending.due();
        if (due == Outcome::close) {
            closeNow(c);
            return;
        }
        if (due == Outcome::linger) {
            beginLinger(c);
            return;
        }
        if (c->phase == Phase::linger) {
            discardWhileLingering(c);
            return;
        }
        // Nothing new to parse without a read, unless the batch was full or
        // the connection is to end.
        const RequestFlow::Stop stop = flow_.process(c);
        if (stop == RequestFlow::Stop::stream) {
            if (!adoptStream(c)) return;
            continue;
        }
        if (!out.empty() && !sendOut(c)) return;
        if (stop == RequestFlow::Stop::batchFull || c->ending.due() != Outcome::keep) continue;
        if (scheduler_.turnUsedUp() && c->readable) {
            scheduler_.yield(c);
            return;
        }
        // Most turns end here: the socket is read dry and answered.
        if (!c->readable) return;
        if (!fill(c)) return;
    }
}

// False when the connection waits for memory. A failed read or buffer ends
// it now; the peer's end is the request flow's to answer.
bool Engine::fill(Connection* c) {
    switch (share_.spaceToRead(c, *this)) {
        case MemoryShare::Verdict::ok: break;
        case MemoryShare::Verdict::wait: scheduler_.yield(c); return false;
        case MemoryShare::Verdict::refused:
            // Its request holds the most: refused as a header block too large.
            flow_.refuse(c, parser::Refusal::headersTooLarge);
            return true;
        case MemoryShare::Verdict::failed: c->ending.endNow(); return true;
    }
    const std::uint32_t space = c->in.spaceLeft();
    const Transport::Result r = c->io.read(c->in.space(), space);
    if (r.io == Transport::Io::ok) {
        c->in.filled(r.bytes);
        scheduler_.countRead(r.bytes);
        // A short read emptied the socket, unless the peer is done and its
        // end of input is still to be read.
        if (r.bytes < space && !c->peerHalfClosed) c->readable = false;
        return true;
    }
    c->readable = false;
    // What the peer's end leaves is the request flow's to answer.
    if (r.io == Transport::Io::ended) {
        c->inputEnded = true;
    } else if (r.io != Transport::Io::wouldBlock) {
        c->ending.endNow();
    }
    return true;
}

bool Engine::sendOut(Connection* c) {
    OutputBuffer& out = flow_.output();
    std::string_view rest = out.view();
    while (!rest.empty()) {
        const Transport::Result r = c->io.send(rest);
        if (r.io == Transport::Io::ok) {
            rest.remove_prefix(r.bytes);
            continue;
        }
        if (r.io == Transport::Io::wouldBlock && appendPending(c, rest)) {
            out.clear();
            return false;
        }
        // The client is gone or its output can't be kept: only this one ends.
        closeNow(c);
        return false;
    }
    out.clear();
    return true;
}

bool Engine::flushPending(Connection* c) {
    PendingOutput* p = c->pending;
    std::size_t made = 0;
    for (;;) {
        // The next piece joins the unsent rest, so sends stay large; a turn
        // makes a bounded part.
        if (p->stream != nullptr && p->rest().size() < RedirectStream::pieceBytes && made < RedirectStream::turnBytes) {
            p->dropSent();
            const std::size_t before = p->bytes.size();
            if (p->stream->produce(p->bytes, RedirectStream::pieceBytes)) p->stream.reset();
            made += p->bytes.size() - before;
        }
        if (p->off == p->bytes.size()) {
            if (p->stream == nullptr) break;
            scheduler_.yield(c);
            return false;
        }
        const Transport::Result r = c->io.send(p->rest());
        if (r.io == Transport::Io::ok) {
            p->off += r.bytes;
            continue;
        }
        if (r.io == Transport::Io::failed) closeNow(c);
        return false;
    }
    share_.dropOutput(c);
    setInterest(c, inputInterest);
    return true;
}

// Keeps `bytes`, then what `stream` makes, after what already waits, charged
// to the budget. False when there is no room and `c` holds the most; an
// `owed` refusal is kept anyway.
bool Engine::appendPending(Connection* c, std::string_view bytes, bool owed, std::unique_ptr<RedirectStream> stream) {
    const bool first = c->pending == nullptr;
    if (first) {
        c->pending = new (std::nothrow) PendingOutput;
        if (c->pending == nullptr) return false;
        // An owed refusal is small and ends its connection: no kernel share.
        if (!owed && c->io.fd() >= 0) c->pending->kernel = share_.kernelShare();
    }
    PendingOutput* p = c->pending;
    OutputBuffer& out = flow_.output();
    const bool fromOut = bytes.data() >= out.data() && bytes.data() <= out.data() + out.size();
    if (first && fromOut && out.capacity() > RequestFlow::outputKept) {
        // A large answer's storage moves to the connection, not copied.
        p->off = static_cast<std::size_t>(bytes.data() - out.data());
        p->bytes.swap(out);
        out.clear();
        out.reserve(RequestFlow::outputKept);
    } else {
        p->dropSent();
        p->bytes.append(bytes);
    }
    if (stream != nullptr) {
        p->bytes.reserve(p->bytes.size() + 2 * RedirectStream::pieceBytes);
        p->stream = std::move(stream);
    }
    if (!chargePending(c, owed)) {
        share_.dropOutput(c);
        return false;
    }
    share_.retrack(c);
    if (first) setInterest(c, outputInterest);
    return true;
}

// Charges what `c`'s pending output costs past what it was charged, from the
// turn's answer scratch first.
bool Engine::chargePending(Connection* c, bool owed) {
    PendingOutput* p = c->pending;
    const std::size_t more = p->cost() > p->charged ? p->cost() - p->charged : 0;
    const std::size_t fromScratch = owed ? 0 : share_.takeScratch(more);
    p->charged += fromScratch;
    const std::size_t need = more - fromScratch;
    if (need == 0) return true;
    if (owed) {
        share_.account().chargeAnyway(need);
    } else {
        // Made bytes can't wait for another loop to shed: a little past the budget.
        const MemoryShare::Verdict v = share_.admit(c, need, true, *this);
        if (v != MemoryShare::Verdict::ok && !(v == MemoryShare::Verdict::wait && share_.account().chargePast(need))) {
            return false;
        }
    }
    p->charged += need;
    return true;
}

// The head in the loop's output waits with the stream, to leave with its
// first piece.
bool Engine::adoptStream(Connection* c) {
    OutputBuffer& out = flow_.output();
    if (!appendPending(c, out.view(), false, flow_.takeStream())) {
        closeNow(c);
        return false;
    }
    out.clear();
    return true;
}

// Level-triggered, and input only while no output waits: a slow reader's
// requests wait for its answers. A client's connections then come up
// together, so its thread wakes about half as often as with edge triggering.
void Engine::setInterest(Connection* c, std::uint32_t events) {
    const int fd = c->io.fd();
    if (fd < 0) return;  // a memory transport has no readiness
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = c;
    epoll_ctl(epollFd_, events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD, fd, &ev);
}

// `v` is never the connection being driven.
void Engine::shed(Connection* v) {
    if (v->pending != nullptr) {
        // Unread output: a 431 would answer a request it may not have made, and
        // stay held behind the rest as long as the client doesn't read. The
        // reset frees the budget and the kernel's buffers now.
        ++sheds_.closed;
        v->io.reset();
        end(v);
    } else if (v->unfinishedRequest()) {
        ++sheds_.refused;
        share_.dropBuffer(v);
        v->phase = Phase::headers;
        // Unfinished request: 431, then the half-close. Owed, so kept past the budget.
        if (!appendPending(v, RequestFlow::refusal(v, parser::Refusal::headersTooLarge), true)) {
            end(v);
            return;
        }
        scheduler_.yield(v);
    } else {
        // Already answered; what it still sends is only dropped: half-closed.
        ++sheds_.halfClosed;
        share_.dropBuffer(v);
        v->ending.afterOutput(Outcome::linger);
        scheduler_.yield(v);
    }
}

void Engine::shedLargest(std::uint32_t seen) {
    Connection* v = share_.largest();
    if (v != nullptr && v->heldBytes >= seen) shed(v);
    share_.publishLargest();
}

// Only heavy holders are candidates: any other holds just a small receive
// buffer in the kernel. A reset frees the socket's buffers at once.
void Engine::shedForKernel(std::uint64_t excess) {
    struct Holder {
        Connection* c;
        std::uint64_t bytes;
    };
    std::vector<Holder> holders;
    for (Connection* c : share_.heavyHolders()) {
        const int fd = c->io.fd();
        if (fd < 0) continue;
        int unsent = 0, unread = 0;
        ioctl(fd, SIOCOUTQ, &unsent);
        ioctl(fd, SIOCINQ, &unread);
        holders.push_back({c, static_cast<std::uint64_t>(unsent) + static_cast<std::uint64_t>(unread) + c->heldBytes});
    }
    std::sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) { return a.bytes > b.bytes; });
    std::uint64_t freed = 0;
    for (const Holder& h : holders) {
        if (freed > 0 && freed >= excess) break;
        ++sheds_.kernel;
        h.c->io.reset();
        end(h.c);
        freed += h.bytes;
    }
}

void Engine::beginLinger(Connection* c) {
    c->io.shutWrite();
    c->ending.carriedOut();
    c->phase = Phase::linger;
    scheduler_.linger(c);
    share_.dropBuffer(c);
    discardWhileLingering(c);
}

void Engine::discardWhileLingering(Connection* c) {
    // Dropped as it arrives, so closing doesn't reset away the unread answer.
    char sink[4096];
    std::size_t read = 0;
    while (c->readable) {
        if (read >= Scheduler::turnReadLimit) {
            scheduler_.yield(c);
            return;
        }
        const Transport::Result r = c->io.read(sink, sizeof sink);
        if (r.io == Transport::Io::ok) {
            read += r.bytes;
            continue;
        }
        c->readable = false;
        // A finished peer would wake every wait: out of the epoll set until
        // the delay ends.
        if (r.io != Transport::Io::wouldBlock) setInterest(c, 0);
    }
}

int Engine::expire(std::int64_t nowMs) {
    return scheduler_.expire(nowMs, [this](Connection* c) { closeNow(c); });
}

void Engine::close(Connection* c) {
    if (c->phase != Phase::closed) closeNow(c);
}

void Engine::closeNow(Connection* c) {
    // Its output must not reach the next connection, nor its stream.
    flow_.output().clear();
    flow_.takeStream();
    end(c);
}

// `c` need not be the connection being driven. Only once: events of the same
// batch, the ready queue or the caller may still name it after it ends.
void Engine::end(Connection* c) {
    if (c->phase == Phase::closed) return;
    c->io.close();
    share_.dropAll(c);
    c->phase = Phase::closed;
    c->ending.carriedOut();
    load_.fetch_sub(1, std::memory_order_relaxed);
    scheduler_.retire(c);
}

void Engine::release(Connection* c) {
    if (spare_.size() < keptConnections) {
        spare_.push_back(c);
    } else {
        delete c;
    }
}

}  // namespace http::detail

// SPDX-License-Identifier: MIT
// The connection engine's drive loop: one turn of a connection, whatever its
// transport. Output goes first, then the request flow, then one more read,
// until the transport has nothing more for now or the turn is used up.
#include "http/engine.hpp"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "http/texts.hpp"

namespace http::detail {

Engine::Engine(int epollFd, const Router& routes, ClientMemory* memory, int loop)
    : epollFd_(epollFd), room_(memory, loop), flow_(routes, room_, *this) {}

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
    // Ended earlier in this batch, for another connection's room: the event
    // is stale, and the record waits for endBatch.
    if (c->phase == Phase::closed) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->readable = true;
    if (events & (EPOLLRDHUP | EPOLLHUP)) c->peerDone = true;
    // A queued connection keeps its place: its turn comes in runReady.
    if (!c->queued) drive(c);
}

void Engine::runReady() {
    scheduler_.runReady([this](Connection* c) {
        if (c->phase != Phase::closed) drive(c);
    });
}

void Engine::endBatch() {
    Connection* c = ended_.takeAll();
    while (c != nullptr) {
        Connection* next = c->lingerNext;
        // Still in the ready queue: runReady passes it over first.
        if (c->queued) {
            ended_.push(c);
        } else {
            c->lingerNext = nullptr;
            release(c);
        }
        c = next;
    }
}

// The scratch charged for a turn's answers never outlives the turn: by its
// end they are sent, or kept as pending output that holds its own share.
void Engine::drive(Connection* c) {
    turn(c);
    flow_.settleScratch();
}

// drive() is its only caller: made part of it, a turn costs no call of its own.
[[gnu::always_inline]] inline void Engine::turn(Connection* c) {
    scheduler_.startTurn();
    flow_.startTurn();
    OutputBuffer& out = flow_.output();
    for (;;) {
        // Output goes first: an answer produced at the end of input must leave
        // before the connection ends, and never on another connection.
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
        // Without new input a second look at the buffer finds nothing more:
        // what was sent is followed by a read, unless the batch was full or
        // the connection is to end.
        const RequestFlow::Stop stop = flow_.process(c);
        if (!out.empty() && !sendOut(c)) return;
        if (stop == RequestFlow::Stop::batchFull || c->ending.due() != Outcome::keep) continue;
        if (scheduler_.turnUsedUp() && c->readable) {
            scheduler_.yield(c);
            return;
        }
        // Most turns end here: all the socket had was read, and answered.
        if (!c->readable) {
            room_.releaseIfIdle(c);
            return;
        }
        if (!fill(c)) return;
    }
}

// Reads more input from a readable connection. False when there is none for
// now (or the connection ended).
bool Engine::fill(Connection* c) {
    switch (room_.makeRoom(c, *this)) {
        case Room::Verdict::ok: break;
        case Room::Verdict::wait:
            scheduler_.yield(c);  // still readable: its input is read next turn
            return false;
        case Room::Verdict::refused:
            // Its request holds the most: refused as a header block too large.
            flow_.refuse(c, parser::Refusal::headersTooLarge);
            return true;
        case Room::Verdict::failed: closeNow(c); return false;
    }
    const std::uint32_t room = c->in->capacity - c->end;
    const Transport::Result r = c->io.read(c->in->data + c->end, room);
    if (r.io == Transport::Io::ok) {
        c->end += static_cast<std::uint32_t>(r.bytes);
        scheduler_.countRead(r.bytes);
        // A short read emptied the socket, unless the peer is
        // done sending and the end of input is still to be seen.
        if (r.bytes < room && !c->peerDone) c->readable = false;
        return true;
    }
    c->readable = false;
    switch (r.io) {
        case Transport::Io::wouldBlock: room_.releaseIfIdle(c); return false;
        case Transport::Io::ended:
            if (flow_.endOfInput(c)) return true;
            closeNow(c);
            return false;
        default: closeNow(c); return false;
    }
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
            // An answered connection holds its output alone, not also an
            // empty input buffer (grown, perhaps, for the request answered).
            room_.releaseIfIdle(c);
            return false;
        }
        // The client has gone, or its output can't be kept: only this
        // connection ends.
        closeNow(c);
        return false;
    }
    out.clear();
    return true;
}

bool Engine::flushPending(Connection* c) {
    PendingOutput* p = c->pending;
    while (p->off < p->bytes.size()) {
        const Transport::Result r = c->io.send(p->rest());
        if (r.io == Transport::Io::ok) {
            p->off += r.bytes;
            continue;
        }
        if (r.io == Transport::Io::failed) closeNow(c);
        return false;
    }
    dropPending(c);
    setInterest(c, inputInterest);
    return true;
}

// Keeps `bytes` to send after what already waits, charged to the budget:
// scratch charged for the answer they are part of is handed over to them.
// False when there is no room for them and `c` holds the most; an answer
// `owed` to a request is kept whatever the budget says (it is small).
bool Engine::appendPending(Connection* c, std::string_view bytes, bool owed) {
    const bool first = c->pending == nullptr;
    if (first) {
        c->pending = new (std::nothrow) PendingOutput;
        if (c->pending == nullptr) return false;
        // A refusal owed is small and its connection ends: only answers its
        // client doesn't read fill the socket's buffers.
        if (!owed && c->io.fd() >= 0) c->pending->kernel = room_.kernelShare();
    }
    PendingOutput* p = c->pending;
    OutputBuffer& out = flow_.output();
    const std::size_t before = p->charged;
    const bool fromOut = bytes.data() >= out.data() && bytes.data() <= out.data() + out.size();
    if (first && fromOut && out.capacity() > RequestFlow::outputKept) {
        // An answer too large for the loop's output buffer: its storage moves
        // to the connection instead of being copied, and the loop's output
        // buffer is made anew.
        p->off = static_cast<std::size_t>(bytes.data() - out.data());
        p->bytes.swap(out);
        out.clear();
        out.reserve(RequestFlow::outputKept);
    } else {
        if (p->off > 0) {
            p->bytes.eraseFront(p->off);
            p->off = 0;
        }
        p->bytes.append(bytes);
    }
    const std::size_t more = p->cost() > before ? p->cost() - before : 0;
    const std::size_t fromScratch = owed ? 0 : room_.takeScratch(more);
    p->charged = before + fromScratch;
    if (const std::size_t need = more - fromScratch; need > 0) {
        bool room = true;
        if (owed) {
            room_.chargeAnyway(need);
        } else {
            // Bytes already made can't wait: while another loop sheds for
            // them, they may go a little past the budget.
            const Room::Verdict v = room_.admit(c, need, true, *this);
            room = v == Room::Verdict::ok || (v == Room::Verdict::wait && room_.chargePast(need));
        }
        if (!room) {
            dropPending(c);  // gives back what it holds
            return false;
        }
        p->charged += need;
    }
    room_.retrack(c);
    if (first) setInterest(c, outputInterest);
    return true;
}

void Engine::dropPending(Connection* c) {
    if (c->pending == nullptr) return;
    room_.uncharge(c->pending->charged);
    delete c->pending;
    c->pending = nullptr;
    room_.retrack(c);
}

// Readiness is level-triggered: a loop hears of input while no output waits,
// and of room to send while some does, so a slow reader's requests stay
// unread (and unanswered) until its answers are out. The order the kernel then
// reports ready connections in keeps a client's connections together from one
// turn to the next, so its thread wakes about half as often as in
// edge-triggered order, and each wake-up costs the loop that sends.
void Engine::setInterest(Connection* c, std::uint32_t events) {
    const int fd = c->io.fd();
    if (fd < 0) return;  // a memory transport has no readiness
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = c;
    epoll_ctl(epollFd_, events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD, fd, &ev);
}

// Ends `v`, which holds the most, for another connection's room; `v` is not
// the connection being driven. One holding output its client hasn't read is
// closed: it is never sent an answer to a request it didn't make, and what it
// holds comes back at once. A connection with an unfinished request and
// nothing unread is refused as a header block over the limit is: the fixed
// 431 answer, then the half-close.
void Engine::shed(Connection* v) {
    if (v->pending != nullptr) {
        // Its client hasn't read the answers it has: a refusal after them
        // would keep all of them held, and grow what it holds, for as long as
        // the client doesn't read. Ending it gives the budget back now, and
        // the reset gives back what the kernel holds for it.
        ++sheds_.closed;
        v->io.reset();
        end(v);
    } else if (v->unfinishedRequest()) {
        ++sheds_.refused;
        room_.dropBuffer(v);
        v->phase = Phase::headers;
        v->headerLen = 0;
        // The answer is owed: it goes out whatever the budget says.
        if (!appendPending(v, RequestFlow::refusal(v, parser::Refusal::headersTooLarge), true)) {
            end(v);
            return;
        }
        scheduler_.yield(v);
    } else {
        // Its answer is out, and what it still sends is read only to be
        // dropped: half-closed, so that the answer isn't lost to a reset.
        ++sheds_.halfClosed;
        room_.dropBuffer(v);
        v->ending.afterOutput(Outcome::linger);
        scheduler_.yield(v);
    }
}

void Engine::shedLargest(std::uint32_t seen) {
    Connection* v = room_.largest();
    if (v != nullptr && v->heldBytes >= seen) shed(v);
    room_.publishLargest();
}

// Only the heavy holders are looked at: a connection that is read and has no
// output waiting holds no more in the kernel than its socket's receive
// buffer, a small fixed size. Each one is reset, so that the kernel drops
// what it holds for it at once.
void Engine::shedForKernel(std::uint64_t excess) {
    struct Holder {
        Connection* c;
        std::uint64_t bytes;
    };
    std::vector<Holder> holders;
    for (Connection* c : room_.heavyHolders()) {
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
    room_.dropBuffer(c);
    discardWhileLingering(c);
}

void Engine::discardWhileLingering(Connection* c) {
    // Whatever still arrives is read and dropped, so closing doesn't reset the
    // connection before the peer has read the answer.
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
        // A peer that is done stays readable: nothing more is heard from it
        // until the delay ends.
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
    // Whatever was produced for this connection dies with it.
    flow_.output().clear();
    end(c);
}

// Closes `c`, which need not be the connection being driven. Once only:
// another connection's turn may end `c` while events of the same batch, the
// ready queue or the caller still name it. The record itself goes back to
// the spares only in endBatch, when nothing names it any more.
void Engine::end(Connection* c) {
    if (c->phase == Phase::closed) return;
    if (c->phase == Phase::linger) scheduler_.forget(c);
    c->io.close();
    room_.dropBuffer(c);
    dropPending(c);
    if (c->heavyAt >= 0) room_.retrack(c);  // holding nothing now, it leaves the heavy holders
    c->phase = Phase::closed;
    c->ending.carriedOut();
    load_.fetch_sub(1, std::memory_order_relaxed);
    if (!c->callerOwned) ended_.push(c);
}

void Engine::release(Connection* c) {
    if (spare_.size() < keptConnections) {
        spare_.push_back(c);
    } else {
        delete c;
    }
}

}  // namespace http::detail

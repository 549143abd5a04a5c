// The connection engine's drive loop: one turn of a connection, whatever its
// transport. Output goes first, then the request flow, then one more read,
// until the transport has nothing more for now or the turn is used up.
#include "http/connection.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "http/connection_state.hpp"

namespace http::detail {

ConnectionEngine::ConnectionEngine(int epollFd, const Router& routes, ClientMemory* memory, int loop)
    : epollFd_(epollFd), routes_(routes), buffers_(memory, loop) {
    body_.reserve(ResponseWriter::bufferSize);
    out_.reserve(outputBatchLimit + 4096);
}

ConnectionEngine::~ConnectionEngine() {
    for (Conn* c : freeConns_) delete c;
}

void ConnectionEngine::releaseIfIdle(Conn* c) {
    // An idle connection holds no buffer: only its small state.
    if (c->in != nullptr && c->start == c->end && c->phase != Phase::body) dropBuffer(c);
}

void ConnectionEngine::adopt(int fd) {
    Conn* c;
    if (!freeConns_.empty()) {
        c = freeConns_.back();
        freeConns_.pop_back();
        *c = Conn{};
    } else {
        c = new (std::nothrow) Conn{};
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
        freeConns_.push_back(c);
        return;
    }
    // The request usually arrives with the connection: try it now.
    drive(c);
}

void ConnectionEngine::onEvent(Conn* c, std::uint32_t events) {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->readable = true;
    if (events & (EPOLLRDHUP | EPOLLHUP)) c->peerDone = true;
    // A queued connection keeps its place: its turn comes in runReady.
    if (!c->queued) drive(c);
}

// Puts `c` at the back of the ready queue. Its readiness is kept in its own
// flags, so no new event is needed to drive it again.
void ConnectionEngine::yield(Conn* c) {
    if (c->queued) return;
    c->queued = true;
    c->readyNext = nullptr;
    if (readyTail_ != nullptr) {
        readyTail_->readyNext = c;
    } else {
        readyHead_ = c;
    }
    readyTail_ = c;
}

void ConnectionEngine::runReady() {
    Conn* c = readyHead_;
    readyHead_ = readyTail_ = nullptr;
    while (c != nullptr) {
        Conn* next = c->readyNext;
        c->readyNext = nullptr;
        c->queued = false;
        if (c->phase == Phase::closed) {
            release(c);  // closed while it waited
        } else {
            drive(c);
        }
        c = next;
    }
}

// One turn of `c`. The scratch charged for its answers never outlives the
// turn: by its end they are sent, or kept as pending output that holds its
// own share of the budget.
void ConnectionEngine::drive(Conn* c) {
    turn(c);
    stalled_ = false;
    releaseScratch();
}

void ConnectionEngine::turn(Conn* c) {
    turnRead_ = 0;
    for (;;) {
        // Output goes first: an answer produced at the end of input must leave
        // before the connection ends, and never on another connection.
        if (!out_.empty() && !sendOut(c)) return;
        if (c->pending != nullptr && !flushPending(c)) return;
        if (c->outcome == Outcome::close) {
            closeNow(c);
            return;
        }
        if (c->outcome == Outcome::linger) {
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
        bool batchFull = process(c);
        if (!out_.empty() && !sendOut(c)) return;
        if (stalled_) return;  // queued: its turn comes when the memory is free
        if (batchFull || c->outcome != Outcome::keep) continue;
        if (turnRead_ >= turnReadLimit && c->readable) {
            yield(c);
            return;
        }
        if (!fill(c)) return;
    }
}

// Reads more input. False when there is none for now (or the connection ended).
bool ConnectionEngine::fill(Conn* c) {
    if (!c->readable) {
        releaseIfIdle(c);
        return false;
    }
    switch (makeRoom(c)) {
        case Room::ok: break;
        case Room::wait:
            yield(c);  // still readable: its input is read next turn
            return false;
        case Room::refused:
            out_.append(parser::refusalText(parser::Refusal::headersTooLarge));
            c->outcome = Outcome::linger;
            return true;
        case Room::failed: closeNow(c); return false;
    }
    const std::uint32_t room = c->in->capacity - c->end;
    const Transport::Result r = c->io.read(c->in->data + c->end, room);
    if (r.io == Transport::Io::ok) {
        c->end += static_cast<std::uint32_t>(r.bytes);
        turnRead_ += r.bytes;
        // A short read emptied the socket, unless the peer is
        // done sending and the end of input is still to be seen.
        if (r.bytes < room && !c->peerDone) c->readable = false;
        return true;
    }
    c->readable = false;
    switch (r.io) {
        case Transport::Io::wouldBlock: releaseIfIdle(c); return false;
        case Transport::Io::ended: return endOfInput(c);
        default: closeNow(c); return false;
    }
}

bool ConnectionEngine::sendOut(Conn* c) {
    std::string_view rest = out_;
    while (!rest.empty()) {
        const Transport::Result r = c->io.send(rest);
        if (r.io == Transport::Io::ok) {
            rest.remove_prefix(r.bytes);
            continue;
        }
        if (r.io == Transport::Io::wouldBlock && appendPending(c, rest)) {
            out_.clear();
            // An answered connection holds its output alone, not also an
            // empty input buffer (grown, perhaps, for the request answered).
            releaseIfIdle(c);
            return false;
        }
        // The client has gone, or its output can't be kept: only this
        // connection ends.
        closeNow(c);
        return false;
    }
    out_.clear();
    return true;
}

bool ConnectionEngine::flushPending(Conn* c) {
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

void ConnectionEngine::dropPending(Conn* c) {
    if (c->pending == nullptr) return;
    buffers_.uncharge(c->pending->charged);
    delete c->pending;
    c->pending = nullptr;
    retrack(c);
}

// Readiness is level-triggered: a loop hears of input while no output waits,
// and of room to send while some does, so a slow reader's requests stay
// unread (and unanswered) until its answers are out. The order the kernel then
// reports ready connections in keeps a client's connections together from one
// turn to the next, so its thread wakes about half as often as in
// edge-triggered order, and each wake-up costs the loop that sends.
void ConnectionEngine::setInterest(Conn* c, std::uint32_t events) {
    const int fd = c->io.fd();
    if (fd < 0) return;  // a memory transport has no readiness
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = c;
    epoll_ctl(epollFd_, events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD, fd, &ev);
}

// Keeps `bytes` to send after what already waits, charged to the budget:
// scratch charged for the answer they are part of is handed over to them.
// False when there is no room for them and `c` holds the most; an answer
// `owed` to a request is kept whatever the budget says (it is small).
bool ConnectionEngine::appendPending(Conn* c, std::string_view bytes, bool owed) {
    const bool first = c->pending == nullptr;
    if (first) {
        c->pending = new (std::nothrow) PendingOutput;
        if (c->pending == nullptr) return false;
    }
    PendingOutput* p = c->pending;
    const std::size_t before = p->charged;
    const bool fromOut = bytes.data() >= out_.data() && bytes.data() <= out_.data() + out_.size();
    if (first && fromOut && out_.capacity() > outputBatchLimit + 4096) {
        // An answer too large for the loop's output buffer: its storage moves
        // to the connection instead of being copied, and the loop's output
        // buffer is made anew.
        p->off = static_cast<std::size_t>(bytes.data() - out_.data());
        p->bytes.swap(out_);
        out_.clear();
        out_.reserve(outputBatchLimit + 4096);
    } else {
        if (p->off > 0) {
            p->bytes.erase(0, p->off);
            p->off = 0;
        }
        p->bytes.append(bytes);
    }
    const std::size_t more = p->cost() > before ? p->cost() - before : 0;
    const std::size_t fromScratch = owed ? 0 : std::min(scratchHeld_, more);
    scratchHeld_ -= fromScratch;
    p->charged = before + fromScratch;
    if (const std::size_t need = more - fromScratch; need > 0) {
        const Room r = owed ? Room::wait : admit(c, need, true);
        if (r != Room::ok && r != Room::wait) {
            dropPending(c);  // gives back what it holds
            return false;
        }
        // Bytes already made can't wait: while another loop sheds for them,
        // or for an owed answer, they are charged past the budget.
        if (r == Room::wait) buffers_.chargeAnyway(need);
        p->charged += need;
    }
    retrack(c);
    if (first) setInterest(c, outputInterest);
    return true;
}

void ConnectionEngine::beginLinger(Conn* c) {
    c->io.shutWrite();
    c->outcome = Outcome::keep;
    c->phase = Phase::linger;
    c->lingerDeadline = nowMs_ + lingerMs;
    c->lingerNext = nullptr;
    if (lingerTail_ != nullptr) {
        lingerTail_->lingerNext = c;
    } else {
        lingerHead_ = c;
    }
    lingerTail_ = c;
    dropBuffer(c);
    discardWhileLingering(c);
}

void ConnectionEngine::discardWhileLingering(Conn* c) {
    // Whatever still arrives is read and dropped, so closing doesn't reset the
    // connection before the peer has read the answer.
    char sink[4096];
    std::size_t read = 0;
    while (c->readable) {
        if (read >= turnReadLimit) {
            yield(c);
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

int ConnectionEngine::expire(std::int64_t nowMs) {
    nowMs_ = nowMs;
    while (lingerHead_ != nullptr && lingerHead_->lingerDeadline <= nowMs) {
        Conn* c = lingerHead_;
        lingerHead_ = c->lingerNext;
        if (lingerHead_ == nullptr) lingerTail_ = nullptr;
        closeNow(c);
    }
    if (lingerHead_ == nullptr) return -1;
    return static_cast<int>(lingerHead_->lingerDeadline - nowMs);
}

void ConnectionEngine::unlinkLinger(Conn* c) {
    Conn* prev = nullptr;
    for (Conn* l = lingerHead_; l != nullptr; prev = l, l = l->lingerNext) {
        if (l != c) continue;
        (prev != nullptr ? prev->lingerNext : lingerHead_) = c->lingerNext;
        if (lingerTail_ == c) lingerTail_ = prev;
        return;
    }
}

void ConnectionEngine::closeNow(Conn* c) {
    // Whatever was produced for this connection dies with it.
    out_.clear();
    end(c);
}

// Closes `c`, which need not be the connection being driven.
// A lingering one has left the linger queue first.
void ConnectionEngine::end(Conn* c) {
    c->io.close();
    dropBuffer(c);
    dropPending(c);
    c->phase = Phase::closed;
    c->outcome = Outcome::keep;
    load_.fetch_sub(1, std::memory_order_relaxed);
    // A queued record stays until runReady reaches it.
    if (!c->queued) release(c);
}

// A closed record goes back to the spares, unless the memory driver's caller
// still holds it.
void ConnectionEngine::release(Conn* c) {
    if (c->callerOwned) return;
    if (freeConns_.size() < keptConns) {
        freeConns_.push_back(c);
    } else {
        delete c;
    }
}

}  // namespace http::detail

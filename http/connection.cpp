#include "http/connection.hpp"

#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "http/response.hpp"
#include "http/router.hpp"

namespace http::detail {
namespace {

constexpr std::uint32_t defaultBufferSize = 16384 - 8;  // four pages with the header
// Spare buffers and connection records a loop keeps for reuse. Small: a keep-
// alive connection holds a buffer only while one of its requests is in flight.
constexpr std::size_t keptBuffers = 16;
constexpr std::size_t keptConns = 256;
// Stop producing answers for pipelined requests once this much waits to be sent.
constexpr std::size_t outputBatchLimit = 256 * 1024;
// A body of this many bytes or more is not read: the connection is closed instead.
constexpr std::uint64_t bodyReadLimit = 262144;
// "OPTIONS *" may carry this many body bytes.
constexpr std::uint64_t optionsBodyLimit = 4096;
// Between half-closing and closing, so the peer reads the answer before any reset.
constexpr std::int64_t lingerMs = 500;
// Bytes one connection may read in one turn of its loop before it goes behind
// the others that are ready: a client that pipelines without pause can't hold
// the loop. Four full reads, about 2,400 pipelined greetings.
constexpr std::size_t turnReadLimit = 4 * defaultBufferSize;

}  // namespace

// Input buffers are mapped from the kernel, not the heap, so the memory of a
// burst of slow or abusive clients goes back to the system when they leave.
struct InputBuffer {
    std::uint32_t capacity;
    std::uint32_t mapped;  // bytes of the mapping, header included
    char data[1];          // capacity bytes follow

    // The bytes mapped for a buffer of at least `capacity` bytes.
    static std::size_t mappedFor(std::uint64_t capacity) {
        const std::size_t page = 4096;
        return (offsetof(InputBuffer, data) + capacity + page - 1) / page * page;
    }
    static InputBuffer* make(std::uint32_t capacity) {
        std::size_t size = mappedFor(capacity);
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        auto* b = static_cast<InputBuffer*>(p);
        b->capacity = static_cast<std::uint32_t>(size - offsetof(InputBuffer, data));
        b->mapped = static_cast<std::uint32_t>(size);
        return b;
    }
    static void destroy(InputBuffer* b) { munmap(b, b->mapped); }
};

enum class Phase : std::uint8_t {
    headers,  // reading the next request's header block
    body,     // reading a body before the answer (the header block is kept for it)
    drain,    // the answer went out; reading a bounded part of the body, then closing
    linger,   // half-closed; closed when the delay ends
    closed,   // a memory connection that has ended
};

enum class After : std::uint8_t { keep, close, linger };

struct Conn {
    int fd = -1;
    Phase phase = Phase::headers;
    After after = After::keep;  // what follows once all output is sent
    bool readable = true;       // the socket may hold unread input
    bool peerDone = false;      // the peer has half-closed: read to the end
    bool optionsBody = false;   // the body being read belongs to "OPTIONS *"
    bool chunked = false;
    bool memory = false;        // no socket: driven by feedMemory
    bool queued = false;        // in the engine's ready queue, waiting for another turn
    std::int32_t grownAt = -1;  // its place in the engine's grown_, or -1
    InputBuffer* in = nullptr;
    std::uint32_t start = 0;  // live input is in->data[start, end)
    std::uint32_t end = 0;
    std::size_t scanned = 0;      // header-block progress, for the parser
    std::uint32_t headerLen = 0;  // in Phase::body, the header block at start
    std::uint64_t bodyLeft = 0;   // bytes left of a Content-Length body
    std::uint64_t bodyRead = 0;   // body bytes read so far
    parser::ChunkedDecoder decoder;
    char* pending = nullptr;  // output the socket didn't take yet
    std::uint32_t pendingOff = 0;
    std::uint32_t pendingLen = 0;
    Conn* lingerNext = nullptr;
    Conn* readyNext = nullptr;
    std::int64_t lingerDeadline = 0;
};

ConnectionEngine::ConnectionEngine(int epollFd, const Router& routes, RequestMemory* memory, int loop)
    : epollFd_(epollFd), routes_(routes), memory_(memory), loop_(loop) {
    body_.reserve(ResponseWriter::bufferSize);
    out_.reserve(outputBatchLimit + 4096);
    req_.headers.reserve(64);
}

ConnectionEngine::~ConnectionEngine() {
    for (InputBuffer* b : freeBuffers_) InputBuffer::destroy(b);
    for (Conn* c : freeConns_) delete c;
}

InputBuffer* ConnectionEngine::takeBuffer() {
    if (!freeBuffers_.empty()) {
        InputBuffer* b = freeBuffers_.back();
        freeBuffers_.pop_back();
        return b;
    }
    return InputBuffer::make(defaultBufferSize);
}

void ConnectionEngine::giveBuffer(InputBuffer* b) {
    if (b->capacity == defaultBufferSize && freeBuffers_.size() < keptBuffers) {
        freeBuffers_.push_back(b);
    } else {
        InputBuffer::destroy(b);
    }
}

void ConnectionEngine::dropBuffer(Conn* c) {
    if (c->in == nullptr) return;
    uncharge(c->in->mapped);
    untrackGrown(c);
    giveBuffer(c->in);
    c->in = nullptr;
    c->start = c->end = 0;
    c->scanned = 0;
}

void ConnectionEngine::releaseIfIdle(Conn* c) {
    // An idle connection holds no buffer: only its small state.
    if (c->in != nullptr && c->start == c->end && c->phase != Phase::body) dropBuffer(c);
}

// The budget is drawn in grants of the budget's chunk, so that taking and
// giving back one request's buffer touches only this engine's counters.
bool ConnectionEngine::charge(std::size_t bytes) {
    if (memory_ == nullptr) return true;
    if (held_ + bytes > granted_) {
        const std::size_t need = held_ + bytes - granted_;
        const std::size_t chunk = memory_->chunk();
        std::size_t want = (need + chunk - 1) / chunk * chunk;
        if (!memory_->reserve(want)) {
            want = need;  // the budget's last bytes
            if (!memory_->reserve(want)) return false;
        }
        granted_ += want;
    }
    held_ += bytes;
    return true;
}

void ConnectionEngine::uncharge(std::size_t bytes) {
    if (memory_ == nullptr) return;
    held_ -= bytes;
    // One spare chunk is kept: a keep-alive connection takes and gives back a
    // buffer for every request.
    const std::size_t chunk = memory_->chunk();
    if (granted_ - held_ > 2 * chunk) {
        const std::size_t give = granted_ - held_ - chunk;
        memory_->release(give);
        granted_ -= give;
    }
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
    if (memory_ == nullptr) return;
    Conn* c = largestGrown();
    memory_->publishLargest(loop_, c == nullptr ? 0 : c->in->mapped);
}

// Makes room in the budget for `bytes` more held by `c`. When there is none,
// the unfinished request holding the most bytes is refused: `c`'s own when no
// other holds more, one of this loop's (and then try again), or one of another
// loop's, which that loop refuses on its next turn while `c` waits for it.
ConnectionEngine::Room ConnectionEngine::admit(Conn* c, std::size_t bytes) {
    for (;;) {
        if (charge(bytes)) return Room::ok;
        const std::uint32_t mine = c->in == nullptr ? 0 : c->in->mapped;
        std::uint32_t most = 0;
        const int loop = memory_->largestLoop(most);
        if (most <= mine) return Room::refused;
        if (loop != loop_) {
            memory_->requestShed(loop);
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
    const bool answered = v->phase == Phase::drain || v->after != After::keep;
    dropBuffer(v);
    v->phase = Phase::headers;
    v->headerLen = 0;
    if (!answered) appendPending(v, parser::refusalText(parser::Refusal::headersTooLarge));
    if (v->after == After::keep) v->after = After::linger;
    if (!v->memory) yield(v);
}

void ConnectionEngine::shedLargest() {
    if (Conn* v = largestGrown()) shed(v);
    publishLargest();
}

void ConnectionEngine::appendPending(Conn* c, std::string_view bytes) {
    const std::uint32_t kept = c->pendingLen - c->pendingOff;
    auto* p = static_cast<char*>(std::malloc(kept + bytes.size()));
    if (p == nullptr) return;  // the connection still ends, without the answer
    if (kept > 0) std::memcpy(p, c->pending + c->pendingOff, kept);
    std::memcpy(p + kept, bytes.data(), bytes.size());
    std::free(c->pending);
    c->pending = p;
    c->pendingOff = 0;
    c->pendingLen = kept + static_cast<std::uint32_t>(bytes.size());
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
    c->fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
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
// flags, so no edge-triggered event is needed to drive it again.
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
        if (c->fd < 0) {
            recycle(c);  // closed while it waited
        } else {
            drive(c);
        }
        c = next;
    }
}

void ConnectionEngine::drive(Conn* c) {
    turnRead_ = 0;
    for (;;) {
        // Output goes first: an answer produced at the end of input must leave
        // before the connection ends, and never on another connection.
        if (!out_.empty() && !sendOut(c)) return;
        if (c->pending != nullptr && !flushPending(c)) return;
        if (c->after == After::close) {
            closeNow(c);
            return;
        }
        if (c->after == After::linger) {
            beginLinger(c);
            return;
        }
        if (c->phase == Phase::linger) {
            discardWhileLingering(c);
            return;
        }
        bool batchFull = process(c);
        if (!out_.empty()) {
            if (!sendOut(c)) return;
            continue;
        }
        if (batchFull || c->after != After::keep) continue;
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
        case Room::ok:
            break;
        case Room::wait:
            yield(c);  // still readable: its input is read next turn
            return false;
        case Room::refused:
            out_.append(parser::refusalText(parser::Refusal::headersTooLarge));
            c->after = After::linger;
            return true;
        case Room::failed:
            closeNow(c);
            return false;
    }
    const std::uint32_t room = c->in->capacity - c->end;
    ssize_t n;
    do {
        n = ::read(c->fd, c->in->data + c->end, room);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        c->end += static_cast<std::uint32_t>(n);
        turnRead_ += static_cast<std::size_t>(n);
        // Edge-triggered: a short read emptied the socket, unless the peer is
        // done sending and the end of input is still to be seen.
        if (static_cast<std::uint32_t>(n) < room && !c->peerDone) c->readable = false;
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c->readable = false;
        releaseIfIdle(c);
        return false;
    }
    // End of input or a read error.
    c->readable = false;
    if (n < 0) {
        closeNow(c);
        return false;
    }
    return endOfInput(c);
}

// The peer sent its last byte. True when an answer is still to be sent.
bool ConnectionEngine::endOfInput(Conn* c) {
    if (c->phase != Phase::body) {
        // While a request is read, or between requests: no answer.
        closeNow(c);
        return false;
    }
    // The body ended early. The answer still goes out, and the connection ends.
    if (!reparse(c)) {
        closeNow(c);
        return false;
    }
    bool closeAfter = respond(c->optionsBody ? Answer::options : Answer::routed, true, false);
    finishResponse(c, closeAfter, false);
    return true;
}

// Makes space at the end of the input buffer, taking one if the connection
// holds none: compacts, then grows it while a header block or a kept one needs
// more. Every byte a connection holds is charged to the budget first.
ConnectionEngine::Room ConnectionEngine::makeRoom(Conn* c) {
    if (c->in == nullptr) {
        const std::size_t size = InputBuffer::mappedFor(defaultBufferSize);
        if (Room r = admit(c, size); r != Room::ok) return r;
        c->in = takeBuffer();
        if (c->in == nullptr) {
            uncharge(size);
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
    // Full from the start: only a header block too big for the buffer gets here.
    std::uint64_t want = static_cast<std::uint64_t>(b->capacity) * 2;
    const std::uint64_t cap = parser::maxHeaderBytes + 65536;
    if (want > cap) want = cap;
    if (want <= b->capacity) return Room::failed;
    const std::size_t more = InputBuffer::mappedFor(want) - b->mapped;
    if (Room r = admit(c, more); r != Room::ok) return r;
    InputBuffer* bigger = InputBuffer::make(static_cast<std::uint32_t>(want));
    if (bigger == nullptr) {
        uncharge(more);
        return Room::failed;
    }
    std::memcpy(bigger->data, b->data, c->end);
    giveBuffer(b);
    c->in = bigger;
    trackGrown(c);
    return Room::ok;
}

// Handles what the buffer holds. True when it stopped because enough output
// is waiting to be sent first.
bool ConnectionEngine::process(Conn* c) {
    while (c->after == After::keep) {
        if (out_.size() >= outputBatchLimit) return true;
        switch (c->phase) {
            case Phase::headers: {
                if (c->in == nullptr || c->start == c->end) return false;
                std::string_view buf(c->in->data + c->start, c->end - c->start);
                parser::Result r = parser::parse(buf, c->scanned, req_, facts_, pathScratch_);
                if (r.status == parser::Status::needMore) return false;
                if (r.status == parser::Status::refused) {
                    out_.append(parser::refusalText(r.refusal));
                    // 431 lets the client read the answer before the reset that
                    // its unread headers would cause.
                    c->after = r.refusal == parser::Refusal::headersTooLarge ? After::linger : After::close;
                    return false;
                }
                c->headerLen = static_cast<std::uint32_t>(r.length);
                c->scanned = 0;
                dispatch(c);
                break;
            }
            case Phase::body:
                consumeBody(c);
                if (c->phase == Phase::body) return false;
                break;
            case Phase::drain:
                consumeDrain(c);
                if (c->phase == Phase::drain) return false;
                break;
            case Phase::linger:
            case Phase::closed:
                return false;
        }
    }
    return false;
}

// A complete header block is at the start of the buffer and req_ describes it.
void ConnectionEngine::dispatch(Conn* c) {
    const Request& r = req_;
    const bool hasBody = r.chunked || r.contentLength > 0;
    const bool v11 = r.protoAtLeast(1, 1);
    const bool v10KeepAlive = !v11 && facts_.connectionKeepAlive;
    const router::Target target = router::classify(r);
    const bool closing = facts_.ambiguousFraming ||
                         (v11 ? (facts_.connectionClose || facts_.preface || target == router::Target::star)
                              : !v10KeepAlive);
    c->chunked = r.chunked;
    c->bodyLeft = r.chunked ? 0 : static_cast<std::uint64_t>(r.contentLength);
    c->bodyRead = 0;
    c->decoder.reset();

    const bool expectContinue = !facts_.expect.empty() && parser::hasToken(facts_.expect, "100-continue");
    if (!facts_.expect.empty() && !expectContinue) {
        respond(Answer::expectationFailed, false, false);
        if (hasBody) {
            drainAfterAnswer(c, closing);
        } else {
            finishResponse(c, true, facts_.ambiguousFraming);
        }
        return;
    }
    if (target == router::Target::options && hasBody) {
        // The server reads a bounded "OPTIONS *" body itself before answering.
        c->optionsBody = true;
        if (facts_.ambiguousFraming) {
            // The body's end can't be trusted: answered at once, then closed.
            finishResponse(c, respond(Answer::options, false, false), true);
            return;
        }
        if (!r.chunked && c->bodyLeft > optionsBodyLimit) {
            respond(Answer::options, false, true);
            finishResponse(c, true, true);
            return;
        }
        c->phase = Phase::body;
        return;
    }
    c->optionsBody = false;
    if (!hasBody) {
        // Ambiguous framing may still be followed by a body: half-close first.
        finishResponse(c, respond(target == router::Target::options ? Answer::options : Answer::routed, false, false),
                       facts_.ambiguousFraming);
        return;
    }
    if (v11 && expectContinue) {
        // "100 Continue" is never sent: the handler doesn't read bodies, so the
        // client's body may or may not follow. The connection can't be reused.
        respond(Answer::routed, true, false);
        drainAfterAnswer(c, closing);
        return;
    }
    if (closing) {
        // Closed after the answer anyway: the body isn't read.
        finishResponse(c, respond(Answer::routed, false, false), true);
        c->after = After::linger;
        return;
    }
    if (!r.chunked && c->bodyLeft >= bodyReadLimit) {
        respond(Answer::routed, false, true);
        finishResponse(c, true, true);
        return;
    }
    c->phase = Phase::body;
}

// An answer that ends the connection is out while the client may still be
// sending its body: a bounded part of it is read first, unless the connection
// was to end anyway or the body is declared too large; then it half-closes.
void ConnectionEngine::drainAfterAnswer(Conn* c, bool closing) {
    if (closing || c->bodyLeft > bodyReadLimit) {
        finishResponse(c, true, true);
        return;
    }
    c->start += c->headerLen;
    c->headerLen = 0;
    c->phase = Phase::drain;
}

// Phase::body: reads the body after the kept header block, then answers.
void ConnectionEngine::consumeBody(Conn* c) {
    char* data = c->in->data + c->start + c->headerLen;
    std::size_t avail = c->end - c->start - c->headerLen;
    const std::uint64_t limit = c->optionsBody ? optionsBodyLimit : bodyReadLimit - 1;
    std::size_t used;
    bool done = false, malformed = false;
    if (c->chunked) {
        used = c->decoder.feed(std::string_view(data, avail));
        c->bodyRead = c->decoder.decoded();
        done = c->decoder.state() == parser::ChunkedDecoder::State::done;
        malformed = c->decoder.state() == parser::ChunkedDecoder::State::malformed;
    } else {
        used = static_cast<std::size_t>(std::min<std::uint64_t>(avail, c->bodyLeft));
        c->bodyLeft -= used;
        c->bodyRead += used;
        done = c->bodyLeft == 0;
    }
    std::memmove(data, data + used, avail - used);
    c->end -= static_cast<std::uint32_t>(used);
    const bool tooBig = c->bodyRead > limit;
    if (!done && !malformed && !tooBig) return;

    if (!reparse(c)) {
        closeNow(c);
        return;
    }
    // A malformed body leaves unread input behind, as a body too large does:
    // half-closed first, so the answer isn't lost to a reset.
    bool closeAfter = respond(c->optionsBody ? Answer::options : Answer::routed, malformed, tooBig);
    finishResponse(c, closeAfter, tooBig || malformed);
}

// Phase::drain: the answer is out; reads up to the body limit, then closes.
void ConnectionEngine::consumeDrain(Conn* c) {
    char* data = c->in != nullptr ? c->in->data + c->start : nullptr;
    std::size_t avail = c->end - c->start;
    std::size_t used;
    bool done;
    if (c->chunked) {
        used = c->decoder.feed(std::string_view(data, avail));
        c->bodyRead = c->decoder.decoded();
        done = c->decoder.state() != parser::ChunkedDecoder::State::ok;
    } else {
        used = static_cast<std::size_t>(std::min<std::uint64_t>(avail, c->bodyLeft));
        c->bodyLeft -= used;
        c->bodyRead += used;
        done = c->bodyLeft == 0;
    }
    c->start += static_cast<std::uint32_t>(used);
    if (c->chunked && c->decoder.state() == parser::ChunkedDecoder::State::malformed) {
        c->after = After::linger;  // input is left unread: half-close first
    } else if (done) {
        c->after = After::close;
    } else if (c->bodyRead >= bodyReadLimit) {
        c->after = After::linger;
    }
}

// The header block of a request whose body was read is parsed again: other
// connections have used the scratch request since.
bool ConnectionEngine::reparse(Conn* c) {
    std::size_t scanned = 0;
    std::string_view block(c->in->data + c->start, c->headerLen);
    return parser::parse(block, scanned, req_, facts_, pathScratch_).status == parser::Status::complete;
}

bool ConnectionEngine::respond(Answer answer, bool forceClose, bool bodyTooBig) {
    const Request& r = req_;
    Exchange x(writer_, r, out_, body_, date_, &memo_);
    const bool v11 = r.protoAtLeast(1, 1);
    x.wants10KeepAlive = !v11 && facts_.connectionKeepAlive;
    x.wantsClose = v11 ? (facts_.connectionClose || facts_.preface) : (facts_.connectionClose || !facts_.connectionKeepAlive);
    x.forceClose = forceClose || facts_.ambiguousFraming;
    x.bodyTooBig = bodyTooBig;
    switch (answer) {
        case Answer::routed:
            router::serve(routes_, writer_, r, routeScratch_);
            break;
        case Answer::options:
            router::answerOptions(writer_);
            break;
        case Answer::expectationFailed:
            router::answerExpectationFailed(writer_);
            break;
    }
    x.finish();
    return x.closeAfter();
}

// After an answer: drops the request's header block and goes on to the next
// request, or ends the connection once the answer is sent.
void ConnectionEngine::finishResponse(Conn* c, bool closeAfter, bool lingerOnClose) {
    c->start += c->headerLen;
    c->headerLen = 0;
    c->phase = Phase::headers;
    if (closeAfter) c->after = lingerOnClose ? After::linger : After::close;
}

bool ConnectionEngine::sendOut(Conn* c) {
    std::size_t done = 0;
    while (done < out_.size()) {
        ssize_t n = ::send(c->fd, out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            std::size_t rest = out_.size() - done;
            c->pending = static_cast<char*>(std::malloc(rest));
            if (c->pending == nullptr) break;
            std::memcpy(c->pending, out_.data() + done, rest);
            c->pendingOff = 0;
            c->pendingLen = static_cast<std::uint32_t>(rest);
            out_.clear();
            return false;
        }
        break;
    }
    const bool ok = done == out_.size();
    out_.clear();
    if (!ok) {
        // The client has gone: only this connection ends.
        closeNow(c);
        return false;
    }
    return true;
}

bool ConnectionEngine::flushPending(Conn* c) {
    while (c->pendingOff < c->pendingLen) {
        ssize_t n = ::send(c->fd, c->pending + c->pendingOff, c->pendingLen - c->pendingOff, MSG_NOSIGNAL);
        if (n > 0) {
            c->pendingOff += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        closeNow(c);
        return false;
    }
    std::free(c->pending);
    c->pending = nullptr;
    c->pendingOff = c->pendingLen = 0;
    return true;
}

void ConnectionEngine::beginLinger(Conn* c) {
    ::shutdown(c->fd, SHUT_WR);
    c->after = After::keep;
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
        ssize_t n = ::read(c->fd, sink, sizeof sink);
        if (n > 0) {
            read += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        c->readable = false;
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

void ConnectionEngine::closeNow(Conn* c) {
    // Whatever was produced for this connection dies with it.
    if (!c->memory) out_.clear();
    // Closing the descriptor also takes it out of the epoll set.
    if (c->fd >= 0) ::close(c->fd);
    dropBuffer(c);
    std::free(c->pending);
    c->fd = -1;
    c->in = nullptr;
    c->pending = nullptr;
    if (c->memory) {
        c->phase = Phase::closed;
        c->after = After::keep;
        return;
    }
    load_.fetch_sub(1, std::memory_order_relaxed);
    // A queued record stays until runReady reaches it.
    if (!c->queued) recycle(c);
}

void ConnectionEngine::recycle(Conn* c) {
    if (freeConns_.size() < keptConns) {
        freeConns_.push_back(c);
    } else {
        delete c;
    }
}

Conn* ConnectionEngine::openMemory() {
    auto* c = new Conn{};
    c->memory = true;
    c->readable = false;
    return c;
}

ConnectionEngine::Fate ConnectionEngine::runMemory(Conn* c, std::string& output) {
    for (;;) {
        output.append(out_);
        out_.clear();
        if (c->pending != nullptr) {  // an answer given while another connection ran
            output.append(c->pending + c->pendingOff, c->pendingLen - c->pendingOff);
            std::free(c->pending);
            c->pending = nullptr;
            c->pendingOff = c->pendingLen = 0;
        }
        if (c->phase == Phase::closed) return Fate::closed;
        if (c->phase == Phase::linger) return Fate::halfClosed;
        if (c->after == After::close) {
            closeNow(c);
            continue;
        }
        if (c->after == After::linger) {
            c->after = After::keep;
            c->phase = Phase::linger;
            dropBuffer(c);
            continue;
        }
        bool batchFull = process(c);
        output.append(out_);
        out_.clear();
        if (!batchFull && c->after == After::keep) {
            releaseIfIdle(c);
            return c->phase == Phase::closed ? Fate::closed : Fate::open;
        }
    }
}

ConnectionEngine::Fate ConnectionEngine::feedMemory(Conn* c, std::string_view bytes, std::string& output) {
    Fate fate = runMemory(c, output);
    while (!bytes.empty() && fate == Fate::open) {
        switch (makeRoom(c)) {
            case Room::ok:
                break;
            case Room::refused:
            case Room::wait:  // one engine alone has no other loop to wait for
                out_.append(parser::refusalText(parser::Refusal::headersTooLarge));
                c->after = After::linger;
                return runMemory(c, output);
            case Room::failed:
                closeNow(c);
                return Fate::closed;
        }
        std::size_t take = std::min<std::size_t>(bytes.size(), c->in->capacity - c->end);
        std::memcpy(c->in->data + c->end, bytes.data(), take);
        c->end += static_cast<std::uint32_t>(take);
        bytes.remove_prefix(take);
        fate = runMemory(c, output);
    }
    return fate;
}

ConnectionEngine::Fate ConnectionEngine::endMemory(Conn* c, std::string& output) {
    Fate fate = runMemory(c, output);
    if (fate != Fate::open) return fate;
    endOfInput(c);
    return runMemory(c, output);
}

void ConnectionEngine::closeMemory(Conn* c) {
    dropBuffer(c);
    std::free(c->pending);
    delete c;
}

}  // namespace http::detail

// One request's way through a connection: its header block parsed, the
// decision about its body, the body read or drained, and the answer produced.
#include <cstdint>
#include <cstring>

#include "http/ascii.hpp"
#include "http/connection.hpp"
#include "http/connection_state.hpp"
#include "http/router.hpp"

namespace http::detail {

// Handles what the buffer holds. True when it stopped because enough output
// is waiting to be sent first.
bool ConnectionEngine::process(Conn* c) {
    while (c->outcome == Outcome::keep) {
        if (out_.size() >= outputBatchLimit) return true;
        switch (c->phase) {
            case Phase::headers: {
                if (c->in == nullptr || c->start == c->end) return false;
                std::string_view buf(c->in->data + c->start, c->end - c->start);
                std::size_t scanned = c->scanned;  // a header block fits in 32 bits
                parser::Result r = parser::parse(buf, scanned, req_, controls_, pathScratch_);
                c->scanned = static_cast<std::uint32_t>(scanned);
                if (r.status == parser::Status::needMore) return false;
                if (r.status == parser::Status::refused) {
                    out_.append(parser::refusalText(r.refusal));
                    // 431 lets the client read the answer before the reset that
                    // its unread headers would cause.
                    c->outcome = r.refusal == parser::Refusal::headersTooLarge ? Outcome::linger : Outcome::close;
                    return false;
                }
                c->headerLen = static_cast<std::uint32_t>(r.length);
                c->scanned = 0;
                switch (reserveScratch(c)) {
                    case Room::ok: break;
                    case Room::wait:
                        // Another loop frees memory first: the block is parsed
                        // again on the next turn.
                        stalled_ = true;
                        yield(c);
                        return false;
                    case Room::refused:
                    case Room::failed:
                        out_.append(parser::refusalText(parser::Refusal::headersTooLarge));
                        c->outcome = Outcome::linger;
                        return false;
                }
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
            case Phase::closed: return false;
        }
    }
    return false;
}

namespace {

// RFC 9112, 9.3: a version 1.1 connection persists unless "close" is sent, a
// version 1.0 one only with "keep-alive".
Persistence persistenceOf(const Request& r, const parser::Controls& f, router::Target target) {
    Persistence p;
    p.persistentByDefault = r.protoAtLeast(1, 1);
    if (p.persistentByDefault) {
        // The connection preface of version 2 and a "*" target other than
        // OPTIONS's end it too.
        const bool ends = f.connectionClose || f.preface || target == router::Target::star;
        p.asked = ends ? Persistence::Asked::close : Persistence::Asked::keepAlive;
    } else {
        p.asked = f.connectionKeepAlive ? Persistence::Asked::keepAlive10 : Persistence::Asked::close;
    }
    // RFC 9112, 6.1: what follows ambiguous framing can't be trusted.
    if (f.ambiguousFraming) p.forced = Outcome::linger;
    return p;
}

}  // namespace

// A complete header block is at the start of the buffer and req_ describes it.
// How the connection goes on is decided here, once, and the body's fate with it.
void ConnectionEngine::dispatch(Conn* c) {
    const Request& r = req_;
    const router::Target target = router::classify(r);
    const bool hasBody = r.chunked || r.contentLength > 0;
    c->plan = persistenceOf(r, controls_, target);
    c->body.start(r.chunked, r.chunked ? 0 : static_cast<std::uint64_t>(r.contentLength));
    // The server reads a bounded "OPTIONS *" body itself before answering.
    c->optionsBody = target == router::Target::options && hasBody;
    if (!controls_.expect.empty() && !ascii::hasToken(controls_.expect, "100-continue")) {
        refuseExpectation(c, hasBody);
    } else if (c->optionsBody) {
        beginOptionsBody(c);
    } else if (!hasBody) {
        // Ambiguous framing may still be followed by a body: half-closed first.
        moveToNextRequest(c, respond(c, target == router::Target::options ? Answer::options : Answer::routed));
    } else {
        beginBody(c);
    }
}

// RFC 9110, 10.1.1: an expectation other than 100-continue is answered 417,
// and the connection ends.
void ConnectionEngine::refuseExpectation(Conn* c, bool hasBody) {
    const bool closing = c->plan.closes();
    if (c->plan.forced == Outcome::keep) c->plan.forced = Outcome::close;
    respond(c, Answer::expectationFailed);
    if (hasBody) {
        drainAfterAnswer(c, closing);
    } else {
        moveToNextRequest(c, true);
    }
}

void ConnectionEngine::beginOptionsBody(Conn* c) {
    if (controls_.ambiguousFraming) {
        // The body's end can't be trusted: answered at once, then closed.
        moveToNextRequest(c, respond(c, Answer::options));
    } else if (c->body.declaredLeft() > optionsBodyLimit) {
        refuseBody(c, Answer::options);
    } else {
        holdRequest(c);
    }
}

void ConnectionEngine::beginBody(Conn* c) {
    if (req_.protoAtLeast(1, 1) && !controls_.expect.empty()) {
        // "100 Continue" is never sent: the handler doesn't read bodies, so the
        // client's body may or may not follow. The connection can't be reused.
        const bool closing = c->plan.closes();
        c->plan.forced = Outcome::close;
        respond(c, Answer::routed);
        drainAfterAnswer(c, closing);
    } else if (c->plan.closes()) {
        // Closed after the answer anyway: the body isn't read.
        c->plan.forced = Outcome::linger;
        moveToNextRequest(c, respond(c, Answer::routed));
    } else if (c->body.declaredLeft() >= bodyReadLimit) {
        refuseBody(c, Answer::routed);
    } else {
        holdRequest(c);
    }
}

// A body declared too large to read: answered at once, then half-closed.
void ConnectionEngine::refuseBody(Conn* c, Answer answer) {
    c->plan.forced = Outcome::linger;
    c->plan.bodyTooBig = true;
    moveToNextRequest(c, respond(c, answer));
}

// An answer that ends the connection is out while the client may still be
// sending its body: a bounded part of it is read first, unless the connection
// was to end anyway or the body is declared too large; then it half-closes.
void ConnectionEngine::drainAfterAnswer(Conn* c, bool closing) {
    if (closing || c->body.declaredLeft() > bodyReadLimit) {
        c->plan.forced = Outcome::linger;
        moveToNextRequest(c, true);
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
    const std::size_t used = c->body.feed(std::string_view(data, avail));
    std::memmove(data, data + used, avail - used);
    c->end -= static_cast<std::uint32_t>(used);
    const BodyReader::State state = c->body.state();
    const bool malformed = state == BodyReader::State::malformed;
    const bool tooBig = c->body.read() > limit;
    if (state == BodyReader::State::more && !tooBig) return;

    restoreRequest(c);
    if (!malformed && !tooBig) {
        switch (reserveScratch(c)) {
            case Room::ok: break;
            case Room::wait:
                // The body is read: the answer is made on the next turn.
                stalled_ = true;
                yield(c);
                return;
            case Room::refused:
            case Room::failed:
                out_.append(parser::refusalText(parser::Refusal::headersTooLarge));
                c->outcome = Outcome::linger;
                return;
        }
    }
    // A malformed body leaves unread input behind, as a body too large does:
    // half-closed first, so the answer isn't lost to a reset.
    if (malformed || tooBig) c->plan.forced = Outcome::linger;
    c->plan.bodyTooBig = tooBig;
    const bool closeAfter = respond(c, c->optionsBody ? Answer::options : Answer::routed);
    moveToNextRequest(c, closeAfter);
}

// Phase::drain: the answer is out; reads up to the body limit, then closes.
void ConnectionEngine::consumeDrain(Conn* c) {
    const char* data = c->in != nullptr ? c->in->data + c->start : nullptr;
    c->start += static_cast<std::uint32_t>(c->body.feed(std::string_view(data, c->end - c->start)));
    switch (c->body.state()) {
        case BodyReader::State::malformed:
            c->outcome = Outcome::linger;  // input is left unread: half-close first
            break;
        case BodyReader::State::done: c->outcome = Outcome::close; break;
        case BodyReader::State::more:
            if (c->body.read() >= bodyReadLimit) c->outcome = Outcome::linger;
            break;
    }
}

// The request's body is read before it is answered. Other connections use the
// loop's scratch request meanwhile, so nothing of it is kept but its header
// block, at the start of the input, which is charged to the budget already.
void ConnectionEngine::holdRequest(Conn* c) { c->phase = Phase::body; }

// Makes req_ the held request again: its header block is parsed anew where
// it is now, as the buffer may have been compacted or grown while the body
// was read. The block was whole and valid, so the parse comes to the same.
void ConnectionEngine::restoreRequest(Conn* c) {
    std::size_t scanned = 0;
    parser::parse(std::string_view(c->in->data + c->start, c->headerLen), scanned, req_, controls_, pathScratch_);
}

// Runs the answer to req_ and serializes it. True when the connection ends
// after it.
bool ConnectionEngine::respond(Conn* c, Answer answer) {
    const Request& r = req_;
    Exchange x(writer_, r, out_, body_, date_, &memo_);
    x.persistence = c->plan;
    switch (answer) {
        case Answer::routed: router::serve(routes_, writer_, r, c->plan, routeScratch_); break;
        case Answer::options: router::answerOptions(writer_); break;
        case Answer::expectationFailed: router::answerExpectationFailed(writer_); break;
    }
    x.finish();
    return x.closeAfter();
}

// After an answer: drops the request's header block and goes on to the next
// request, or ends the connection once the answer is sent.
void ConnectionEngine::moveToNextRequest(Conn* c, bool closeAfter) {
    c->start += c->headerLen;
    c->headerLen = 0;
    c->phase = Phase::headers;
    if (closeAfter) c->outcome = c->plan.forced == Outcome::linger ? Outcome::linger : Outcome::close;
}

// The peer sent its last byte. True when an answer is still to be sent.
bool ConnectionEngine::endOfInput(Conn* c) {
    if (c->phase != Phase::body) {
        // While a request is read, or between requests: no answer.
        closeNow(c);
        return false;
    }
    // The body ended early. The answer still goes out, and the connection ends.
    restoreRequest(c);
    if (reserveScratch(c) != Room::ok) {
        out_.append(parser::refusalText(parser::Refusal::headersTooLarge));
        c->outcome = Outcome::close;
        return true;
    }
    c->plan.forced = Outcome::close;
    const bool closeAfter = respond(c, c->optionsBody ? Answer::options : Answer::routed);
    moveToNextRequest(c, closeAfter);
    return true;
}

}  // namespace http::detail

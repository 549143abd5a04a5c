// One request's way through a connection: its header block parsed, the
// decision about its body, the body read or drained, and the answer produced.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "http/connection.hpp"
#include "http/connection_state.hpp"
#include "http/router.hpp"

namespace http::detail {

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
    c->body.start(r.chunked, r.chunked ? 0 : static_cast<std::uint64_t>(r.contentLength));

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
        if (c->body.declaredLeft() > optionsBodyLimit) {
            respond(Answer::options, false, true);
            finishResponse(c, true, true);
            return;
        }
        holdRequest(c);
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
    if (c->body.declaredLeft() >= bodyReadLimit) {
        respond(Answer::routed, false, true);
        finishResponse(c, true, true);
        return;
    }
    holdRequest(c);
}

// An answer that ends the connection is out while the client may still be
// sending its body: a bounded part of it is read first, unless the connection
// was to end anyway or the body is declared too large; then it half-closes.
void ConnectionEngine::drainAfterAnswer(Conn* c, bool closing) {
    if (closing || c->body.declaredLeft() > bodyReadLimit) {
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
    const std::size_t used = c->body.feed(std::string_view(data, avail));
    std::memmove(data, data + used, avail - used);
    c->end -= static_cast<std::uint32_t>(used);
    const BodyReader::State state = c->body.state();
    const bool malformed = state == BodyReader::State::malformed;
    const bool tooBig = c->body.read() > limit;
    if (state == BodyReader::State::more && !tooBig) return;

    restoreRequest(c);
    // A malformed body leaves unread input behind, as a body too large does:
    // half-closed first, so the answer isn't lost to a reset.
    bool closeAfter = respond(c->optionsBody ? Answer::options : Answer::routed, malformed, tooBig);
    finishResponse(c, closeAfter, tooBig || malformed);
}

// Phase::drain: the answer is out; reads up to the body limit, then closes.
void ConnectionEngine::consumeDrain(Conn* c) {
    const char* data = c->in != nullptr ? c->in->data + c->start : nullptr;
    c->start += static_cast<std::uint32_t>(c->body.feed(std::string_view(data, c->end - c->start)));
    switch (c->body.state()) {
        case BodyReader::State::malformed:
            c->after = After::linger;  // input is left unread: half-close first
            break;
        case BodyReader::State::done:
            c->after = After::close;
            break;
        case BodyReader::State::more:
            if (c->body.read() >= bodyReadLimit) c->after = After::linger;
            break;
    }
}

namespace {

// `v` moved along with the header block it points into, from `from` to `to`.
std::string_view moved(std::string_view v, std::uintptr_t from, std::size_t length, const char* to) {
    const auto at = reinterpret_cast<std::uintptr_t>(v.data());
    if (at < from || at > from + length) return v;
    return {to + (at - from), v.size()};
}

}  // namespace

// The request's body is read before it is answered. Other connections use the
// loop's scratch request meanwhile, so this one is kept with the connection,
// and its header block stays at the start of the input.
void ConnectionEngine::holdRequest(Conn* c) {
    if (spareHeld_.empty()) {
        c->held = new HeldRequest;
    } else {
        c->held = spareHeld_.back();
        spareHeld_.pop_back();
    }
    HeldRequest& h = *c->held;
    h.req = req_;
    h.facts = facts_;
    h.block = reinterpret_cast<std::uintptr_t>(c->in->data + c->start);
    // A decoded path is in the loop's scratch, not in the block.
    h.pathDecoded = req_.path.data() == pathScratch_.data() && !pathScratch_.empty();
    if (h.pathDecoded) h.path.assign(req_.path);
    c->phase = Phase::body;
}

// Puts the held request back as the loop's scratch request, its views moved
// to where the header block is now: the buffer may have been compacted or
// grown while the body was read.
void ConnectionEngine::restoreRequest(Conn* c) {
    HeldRequest& h = *c->held;
    const char* to = c->in->data + c->start;
    const std::size_t length = c->headerLen;
    req_ = h.req;
    facts_ = h.facts;
    for (std::string_view* v : {&req_.method, &req_.target, &req_.proto, &req_.scheme, &req_.authority, &req_.path,
                                &req_.rawQuery, &facts_.expect}) {
        *v = moved(*v, h.block, length, to);
    }
    for (HeaderField& f : req_.headers) {
        f.name = moved(f.name, h.block, length, to);
        f.value = moved(f.value, h.block, length, to);
    }
    if (h.pathDecoded) req_.path = h.path;
}

void ConnectionEngine::dropHeld(Conn* c) {
    if (c->held == nullptr) return;
    if (spareHeld_.size() < keptConns) {
        spareHeld_.push_back(c->held);
    } else {
        delete c->held;
    }
    c->held = nullptr;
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
    dropHeld(c);
    c->start += c->headerLen;
    c->headerLen = 0;
    c->phase = Phase::headers;
    if (closeAfter) c->after = lingerOnClose ? After::linger : After::close;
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
    bool closeAfter = respond(c->optionsBody ? Answer::options : Answer::routed, true, false);
    finishResponse(c, closeAfter, false);
    return true;
}

}  // namespace http::detail

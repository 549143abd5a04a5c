// SPDX-License-Identifier: MIT
#include "http/detail/request_flow.hpp"

#include <cstdint>

#include "http/detail/ascii.hpp"
#include "http/detail/router.hpp"
#include "http/detail/texts.hpp"

namespace http::detail {

namespace {

// Scratch strings grown past this for one answer are freed after it.
constexpr std::size_t keptScratch = 64 * 1024;

void shrink(std::string& s, std::size_t keep) {
    if (s.capacity() > keep) std::string().swap(s);
}

// The decision of how the connection goes on after `r` (RFC 9112, 9.3): a
// version 1.1 connection persists unless "close" is sent, a version 1.0 one
// only with "keep-alive".
void decide(Connection* c, const Request& r, const parser::Controls& f, router::Target target) {
    using Asked = Persistence::Asked;
    const bool v11 = r.versionAtLeast(1, 1);
    Asked asked;
    if (v11) {
        // A version 2 preface, or "*" with a method other than OPTIONS, ends it too.
        const bool ends = f.connectionClose || f.preface || target == router::Target::star;
        asked = ends ? Asked::close : Asked::keepAlive;
    } else {
        asked = f.connectionKeepAlive ? Asked::keepAlive10 : Asked::close;
    }
    c->persistence = Persistence(v11, asked);
    // RFC 9112, 6.1: what follows ambiguous framing can't be trusted, and
    // may still be a body: half-closed first.
    const Outcome asks = asked == Asked::close ? Outcome::close : Outcome::keep;
    c->ending.decide(stricter(asks, f.ambiguousFraming ? Outcome::linger : Outcome::keep));
}

}  // namespace

RequestFlow::RequestFlow(const Router& routes, MemoryShare& share, Shedder& shedder)
    : routes_(routes), share_(share), shedder_(shedder) {
    out_.reserve(outputKept);
}

RequestFlow::Stop RequestFlow::processInput(Connection* c) {
    if (c->inputEnded) return endOfInput(c);
    while (c->ending.due() == Outcome::keep) {
        if (out_.size() >= outputBatchLimit) return Stop::batchFull;
        switch (c->phase) {
            case Phase::headers: {
                const std::string_view buf = c->in.live();
                if (buf.empty()) return Stop::input;
                std::size_t scanned = c->in.scanned;  // a header block fits in 32 bits
                parser::Result r = parser::parse(buf, scanned, req_, controls_, pathScratch_);
                c->in.scanned = static_cast<std::uint32_t>(scanned);
                if (r.status == parser::Status::needMore) return Stop::input;
                if (r.status == parser::Status::refused) {
                    refuse(c, r.refusal);
                    return Stop::input;
                }
                c->in.keepHeader(r.length);
                if (!reserveScratch(c)) return Stop::input;
                dispatch(c);
                // A streamed answer's rest goes before any later one.
                if (stream_ != nullptr) return Stop::stream;
                if (c->in.empty() && c->phase == Phase::headers) return Stop::input;
                break;
            }
            case Phase::body:
                consumeBody(c);
                if (stream_ != nullptr) return Stop::stream;
                if (c->phase == Phase::body) return Stop::input;
                break;
            case Phase::drain:
                consumeDrain(c);
                if (c->phase == Phase::drain) return Stop::input;
                break;
            case Phase::linger:
            case Phase::closed: return Stop::input;
        }
    }
    return Stop::input;
}

// A 431 lingers: the client reads it before its unread headers cause a reset.
std::string_view RequestFlow::refusal(Connection* c, parser::Refusal r) {
    c->ending.afterOutput(r == parser::Refusal::headersTooLarge ? Outcome::linger : Outcome::close);
    return texts::refusal(r);
}

void RequestFlow::refuse(Connection* c, parser::Refusal r) { out_.append(refusal(c, r)); }

// Almost every answer needs no scratch. A huge redirect's is charged first;
// without it the request is refused as a header block too large.
bool RequestFlow::reserveScratch(Connection* c) {
    const std::size_t bytes = router::answerScratch(req_);
    if (bytes == 0) return true;
    // It fills its socket's buffers too.
    if (share_.holdScratch(c, bytes + share_.kernelShare(), shedder_) == MemoryShare::Verdict::ok) return true;
    refuse(c, parser::Refusal::headersTooLarge);
    return false;
}

void RequestFlow::shrinkScratch() {
    if (out_.capacity() > outputKept) {
        OutputBuffer fresh;
        fresh.reserve(outputKept);
        out_.swap(fresh);
    }
    shrink(pathScratch_, keptScratch);
    shrink(routeScratch_, keptScratch);
    Exchange::shrinkScratch(writer_, keptScratch);
}

// How the connection goes on is decided here, once, with the body's fate.
void RequestFlow::dispatch(Connection* c) {
    const Request& r = req_;
    const router::Target target = target_ = router::classify(r);
    const bool hasBody = r.chunked || r.contentLength > 0;
    decide(c, r, controls_, target);
    c->body.start(r.chunked, static_cast<std::uint64_t>(r.contentLength));
    // The server reads a bounded "OPTIONS *" body itself before answering.
    c->optionsBody = target == router::Target::options && hasBody;
    if (!controls_.expect.empty() && !ascii::hasToken(controls_.expect, "100-continue")) {
        refuseExpectation(c, hasBody);
    } else if (c->optionsBody) {
        beginOptionsBody(c);
    } else if (!hasBody) {
        answer(c, target == router::Target::options ? Answer::options : Answer::routed);
    } else {
        beginBody(c);
    }
}

// RFC 9110, 10.1.1: an expectation other than 100-continue is answered 417,
// and the connection ends.
void RequestFlow::refuseExpectation(Connection* c, bool hasBody) {
    if (hasBody) {
        answerThenDrain(c, Answer::expectationFailed);
    } else {
        c->ending.tighten(Outcome::close);
        answer(c, Answer::expectationFailed);
    }
}

void RequestFlow::beginOptionsBody(Connection* c) {
    if (controls_.ambiguousFraming) {
        // The body's end can't be trusted: answered at once, then half-closed.
        answer(c, Answer::options);
    } else if (BodyLimits::tooLargeForOptions(c->body.declaredLeft())) {
        refuseBody(c, Answer::options);
    } else {
        c->phase = Phase::body;
    }
}

void RequestFlow::beginBody(Connection* c) {
    if (req_.versionAtLeast(1, 1) && !controls_.expect.empty()) {
        // "100 Continue" is never sent, as handlers don't read bodies: the body
        // may or may not follow, so the connection can't be reused.
        answerThenDrain(c, Answer::routed);
    } else if (c->ending.closes()) {
        // Closed after the answer anyway: the body isn't read, and may still come.
        c->ending.tighten(Outcome::linger);
        answer(c, Answer::routed);
    } else if (BodyLimits::tooLargeToRead(c->body.declaredLeft())) {
        refuseBody(c, Answer::routed);
    } else {
        c->phase = Phase::body;
    }
}

void RequestFlow::refuseBody(Connection* c, Answer a) {
    bodyNotRead(c);
    answer(c, a);
}

// The answer says "Connection: close", and the connection half-closes after it.
void RequestFlow::bodyNotRead(Connection* c) {
    c->persistence.markBodyUnread();
    c->ending.tighten(Outcome::linger);
}

// The answer ends the connection while the client may still be sending its
// body: a bounded part is read and dropped first, unless the connection was
// to end anyway or more is declared; then it half-closes at once.
void RequestFlow::answerThenDrain(Connection* c, Answer a) {
    const bool closing = c->ending.closes();
    c->ending.tighten(Outcome::close);
    respond(c, a);
    if (closing || BodyLimits::tooLargeToDrain(c->body.declaredLeft())) {
        c->ending.tighten(Outcome::linger);
        moveToNextRequest(c);
        return;
    }
    c->in.dropHeader();
    c->phase = Phase::drain;
}

void RequestFlow::consumeBody(Connection* c) {
    c->in.eraseBody(c->body.feed(c->in.body()));
    const BodyReader::State state = c->body.state();
    const bool malformed = state == BodyReader::State::malformed;
    const bool tooBig =
        c->optionsBody ? BodyLimits::tooLargeForOptions(c->body.read()) : BodyLimits::tooLargeToRead(c->body.read());
    if (state == BodyReader::State::more && !tooBig) return;

    restoreRequest(c);
    if (!malformed && !tooBig && !reserveScratch(c)) return;
    // A malformed body leaves unread input behind, as one too large does.
    if (malformed) c->ending.tighten(Outcome::linger);
    if (tooBig) bodyNotRead(c);
    answer(c, c->optionsBody ? Answer::options : Answer::routed);
}

void RequestFlow::consumeDrain(Connection* c) {
    c->in.consume(c->body.feed(c->in.live()));
    switch (c->body.state()) {
        case BodyReader::State::malformed:
            c->ending.afterOutput(Outcome::linger);  // input is left unread
            break;
        case BodyReader::State::done: c->ending.afterOutput(Outcome::close); break;
        case BodyReader::State::more:
            if (BodyLimits::drainedEnough(c->body.read())) c->ending.afterOutput(Outcome::linger);
            break;
    }
}

// Parsed again where the block now is: the buffer may have moved, and others
// used the scratch request meanwhile. A valid block parses the same.
void RequestFlow::restoreRequest(Connection* c) {
    std::size_t scanned = 0;
    parser::parse(c->in.header(), scanned, req_, controls_, pathScratch_);
    target_ = router::classify(req_);
}

// The serializer may make the ending stricter for what the answer needs.
void RequestFlow::respond(Connection* c, Answer a) {
    exchange_.begin(req_, c->persistence, c->ending);
    switch (a) {
        case Answer::routed:
            if (target_ == router::Target::star) {
                router::answerStar(writer_, req_);
            } else {
                router::route(routes_, writer_, req_, routeScratch_, stream_);
            }
            break;
        case Answer::options: router::answerOptions(writer_); break;
        case Answer::expectationFailed: router::answerExpectationFailed(writer_); break;
    }
    if (stream_ != nullptr) {
        finishStreamed();
        return;
    }
    exchange_.finish();
}

// The head the serializer completes goes first; the stream takes it over.
void RequestFlow::finishStreamed() {
    const std::size_t headAt = out_.size();
    if (!stream_->anchor()) {
        exchange_.finish();
        stream_->takeHead(out_, headAt, false);
        return;
    }
    stream_->takeHead(out_, headAt, exchange_.finishHead());
}

void RequestFlow::answer(Connection* c, Answer a) {
    respond(c, a);
    moveToNextRequest(c);
}

// Drops the answered header block; what was decided is due once the answer is sent.
void RequestFlow::moveToNextRequest(Connection* c) {
    c->in.dropHeader();
    c->phase = Phase::headers;
    c->ending.answered();
}

// A body cut short is answered, then the connection ends; else it ends now.
RequestFlow::Stop RequestFlow::endOfInput(Connection* c) {
    if (c->phase != Phase::body) {
        c->ending.endNow();
        return Stop::input;
    }
    restoreRequest(c);
    if (!reserveScratch(c)) return Stop::input;
    c->ending.tighten(Outcome::close);
    answer(c, c->optionsBody ? Answer::options : Answer::routed);
    return stream_ != nullptr ? Stop::stream : Stop::input;
}

}  // namespace http::detail

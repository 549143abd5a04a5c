// SPDX-License-Identifier: MIT
// Whether a connection outlives the request being answered (RFC 9112, 9.3):
// what the request says of it, and how the connection ends. The request flow
// decides the ending once per request, where the request is dispatched; the
// later phases and the serializer may only make it stricter, for what they
// alone learn: a body that can't be read, an answer of the handler's that
// must end the connection (its own "Connection: close", a body it can't
// frame).
#pragma once

#include <cstdint>

namespace http::detail {

// What becomes of a connection once the output it has is sent: the one
// vocabulary of the engine, its memory driver and the answers' framing.
// Listed from the least strict to the strictest.
enum class Outcome : std::uint8_t {
    keep,    // open for the next request
    close,   // closed
    linger,  // half-closed, then closed after a delay (RFC 9112, 9.6), so the peer reads the answer
};

// The stricter of two outcomes: lingering ends the connection too, and also
// lets the peer read the answer before any reset its unread input causes.
constexpr Outcome stricter(Outcome a, Outcome b) { return a < b ? b : a; }
static_assert(stricter(Outcome::close, Outcome::linger) == Outcome::linger &&
              stricter(Outcome::keep, Outcome::close) == Outcome::close);

// What a request says of its connection's future, for the answer's header
// to word it: its version's default, its Connection field, and whether its
// body is left unread.
class Persistence {
public:
    enum class Asked : std::uint8_t {
        keepAlive,    // version 1.1 without "close"
        keepAlive10,  // version 1.0 with "keep-alive": kept when the answer's length is known
        close,        // "close", version 1.0 without "keep-alive", or a request that ends the connection
    };

    Persistence() = default;
    Persistence(bool persistentByDefault, Asked asked) : persistentByDefault_(persistentByDefault), asked_(asked) {}

    bool persistentByDefault() const { return persistentByDefault_; }  // version 1.1: ending it must be said
    Asked asked() const { return asked_; }
    // The body isn't read: the answer says "Connection: close", whatever the handler's says.
    bool bodyTooBig() const { return bodyTooBig_; }
    void bodyNotRead() { bodyTooBig_ = true; }

private:
    bool persistentByDefault_ = true;
    Asked asked_ = Asked::keepAlive;
    bool bodyTooBig_ = false;
};

// How the connection ends: the one place that says it. Each request's
// dispatch decides it from what the request says; the request's later
// phases, its answer and the engine only make it stricter. The engine
// carries it out once it is due: when the answer is complete (or the
// connection is refused or shed) and its output is sent.
class Ending {
public:
    // A new request's decision. The connection kept open for it had nothing due.
    void decide(Outcome o) { decided_ = o; }
    void tighten(Outcome o) { decided_ = stricter(decided_, o); }
    // The answer is complete: what was decided is carried out once it is sent.
    void answered() { due_ = decided_; }
    // Stricter, and due once the output is sent: a refusal, a shed, the end of a drain.
    void afterOutput(Outcome o) {
        tighten(o);
        answered();
    }
    // As decided so far, due or not.
    Outcome decided() const { return decided_; }
    bool closes() const { return decided_ != Outcome::keep; }
    // What the engine does once the output is sent: keep until it is due.
    Outcome due() const { return due_; }
    // The engine has carried it out: the phase (linger or closed) says it now.
    void carriedOut() { decided_ = due_ = Outcome::keep; }

private:
    Outcome decided_ = Outcome::keep;
    Outcome due_ = Outcome::keep;
};

}  // namespace http::detail

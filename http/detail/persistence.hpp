// SPDX-License-Identifier: MIT
// Whether a connection outlives the request being answered (RFC 9112, 9.3).
#pragma once

#include <cstdint>

namespace http::detail {

// What becomes of a connection once its output is sent, from the least
// strict to the strictest.
enum class Outcome : std::uint8_t {
    keep,  // open for the next request
    close,
    // Half-closed, closed after a delay (RFC 9112, 9.6): the peer reads the
    // answer before its unread input causes a reset.
    linger,
};

constexpr Outcome stricter(Outcome a, Outcome b) { return a < b ? b : a; }
static_assert(stricter(Outcome::close, Outcome::linger) == Outcome::linger &&
              stricter(Outcome::keep, Outcome::close) == Outcome::close);

// What a request says about keeping its connection, for the answer's header:
// its version's default, its Connection field, an unread body.
class Persistence {
public:
    enum class Asked : std::uint8_t {
        keepAlive,    // version 1.1 without "close"
        keepAlive10,  // version 1.0 with "keep-alive": kept if the answer's length is known
        close,        // "close", version 1.0 without "keep-alive", or a request that ends the connection
    };

    Persistence() = default;
    Persistence(bool persistentByDefault, Asked asked) : persistentByDefault_(persistentByDefault), asked_(asked) {}

    bool persistentByDefault() const { return persistentByDefault_; }  // version 1.1: closing must be said
    Asked asked() const { return asked_; }
    // The body isn't read: the answer says "Connection: close", whatever the handler's says.
    bool bodyUnread() const { return bodyUnread_; }
    void markBodyUnread() { bodyUnread_ = true; }

private:
    bool persistentByDefault_ = true;
    Asked asked_ = Asked::keepAlive;
    bool bodyUnread_ = false;
};

// How the connection ends, held here alone. Each request's dispatch decides
// it; later steps only make it stricter, for what they alone learn (an unread
// body, the handler's "Connection: close", a body it can't frame), or end it
// now. The engine carries it out once it is due and the output is sent.
class Ending {
public:
    void decide(Outcome o) { decided_ = o; }
    void tighten(Outcome o) { decided_ = stricter(decided_, o); }
    // The answer is complete: what is decided becomes due.
    void answered() { due_ = decided_; }
    // Stricter, and due now: a refusal, a shed, the end of a drain.
    void afterOutput(Outcome o) {
        tighten(o);
        answered();
    }
    // The transport failed, or its input ended with nothing to answer.
    void endNow() { decided_ = due_ = Outcome::close; }
    Outcome decided() const { return decided_; }
    bool closes() const { return decided_ != Outcome::keep; }
    // What the engine does once the output is sent; keep until something is due.
    Outcome due() const { return due_; }
    // Carried out: the phase (linger or closed) says it from now on.
    void carriedOut() { decided_ = due_ = Outcome::keep; }

private:
    Outcome decided_ = Outcome::keep;
    Outcome due_ = Outcome::keep;
};

}  // namespace http::detail

// SPDX-License-Identifier: MIT
// Whether a connection outlives the request being answered (RFC 9112, 9.3).
// The request flow decides it once per request, where the request is
// dispatched and its facts are known; the later phases and the serializer
// read the decision and may only make it stricter, through tighten, for what
// they alone learn: a body that can't be read, an answer of the handler's
// that must end the connection (its own "Connection: close", a body it
// can't frame).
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

class Persistence {
public:
    // What the request's version and Connection field ask for.
    enum class Asked : std::uint8_t {
        keepAlive,    // version 1.1 without "close"
        keepAlive10,  // version 1.0 with "keep-alive": kept when the answer's length is known
        close,        // "close", version 1.0 without "keep-alive", or a request that ends the connection
    };

    Persistence() = default;
    // The decision for a request: `asked` as above; `end` how it ends whatever
    // the answer says (close when its state is unknown after the request,
    // linger when input is left unread).
    Persistence(bool persistentByDefault, Asked asked, Outcome end)
        : persistentByDefault_(persistentByDefault),
          asked_(asked),
          end_(stricter(end, asked == Asked::close ? Outcome::close : Outcome::keep)) {}

    bool persistentByDefault() const { return persistentByDefault_; }  // version 1.1: ending it must be said
    Asked asked() const { return asked_; }
    // How the connection goes on once the answer is sent.
    Outcome end() const { return end_; }
    bool closes() const { return end_ != Outcome::keep; }
    // The body isn't read: the answer says "Connection: close", whatever the handler's says.
    bool bodyTooBig() const { return bodyTooBig_; }

    // The one way to change the decision: stricter only.
    void tighten(Outcome end) { end_ = stricter(end_, end); }
    void bodyNotRead() {
        bodyTooBig_ = true;
        tighten(Outcome::linger);
    }

private:
    bool persistentByDefault_ = true;
    Asked asked_ = Asked::keepAlive;
    Outcome end_ = Outcome::keep;
    bool bodyTooBig_ = false;
};

}  // namespace http::detail

// Whether a connection outlives the request being answered (RFC 9112, 9.3).
// The connection decides it once per request, before the handler runs, and
// hands the value to the router and the serializer; the serializer adds only
// what the handler's own answer requires (its own "Connection: close", a body
// it can't frame).
#pragma once

#include <cstdint>

namespace http::detail {

// What becomes of a connection once the output it has is sent: the one
// vocabulary of the engine, its memory driver and the answers' framing.
enum class Outcome : std::uint8_t {
    keep,    // open for the next request
    close,   // closed
    linger,  // half-closed, then closed after a delay (RFC 9112, 9.6), so the peer reads the answer
};

struct Persistence {
    // What the request's version and Connection field ask for.
    enum class Asked : std::uint8_t {
        keepAlive,    // version 1.1 without "close"
        keepAlive10,  // version 1.0 with "keep-alive": kept when the answer's length is known
        close,        // "close", version 1.0 without "keep-alive", or a request that ends the connection
    };

    bool persistentByDefault = true;  // version 1.1: ending the connection must be said
    Asked asked = Asked::keepAlive;
    // How the connection ends whatever the answer says: close when its state
    // is unknown after this request, linger when input is left unread.
    Outcome forced = Outcome::keep;
    bool bodyTooBig = false;  // the body isn't read: the answer says "Connection: close"

    bool closes() const { return asked == Asked::close || forced != Outcome::keep || bodyTooBig; }
};

}  // namespace http::detail

// The request parser: a header block in, a Request or a refusal out. It owns no
// bytes; the connection keeps the buffer and calls again when more arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace http::parser {

// Request line and headers may take this many bytes, blank line included.
constexpr std::size_t maxHeaderBytes = 1048576 + 4096;

// Why a request is refused before routing. Each has one fixed answer.
enum class Refusal : std::uint8_t {
    badRequest,          // 400, no reason
    unsupportedVersion,  // 400: "unsupported protocol version"
    missingHost,         // 400: "missing required Host header"
    tooManyHosts,        // 400: "too many Host headers"
    malformedHost,       // 400: "malformed Host header"
    invalidHeaderName,   // 400: "invalid header name"
    invalidHeaderValue,  // 400: "invalid header value"
    headersTooLarge,     // 431
    notImplemented,      // 501: a transfer coding other than chunked
};

// The exact bytes written for a refusal, from status line to body.
std::string_view refusalText(Refusal r);

// What the request says about its connection and its framing, beyond the
// Request itself: the connection engine acts on it.
struct Controls {
    bool connectionClose = false;      // "close" among the Connection tokens
    bool connectionKeepAlive = false;  // "keep-alive" among them
    bool preface = false;              // the HTTP/2 connection preface, "PRI * HTTP/2.0"
    // Framing that a proxy in front could read differently (RFC 9112, 6.1):
    // chunked beside Content-Length, any Transfer-Encoding on version 1.0, or
    // a coding list other than one "chunked". The request is answered, then
    // the connection ends, since what follows it can't be trusted.
    bool ambiguousFraming = false;
    std::string_view expect;           // the first Expect value
};

enum class Status : std::uint8_t { complete, needMore, refused };

struct Result {
    Status status = Status::needMore;
    Refusal refusal = Refusal::badRequest;
    std::size_t length = 0;  // bytes of the header block, when complete
};

// Parses the header block at the start of `buf`. `scanned` carries progress
// between calls on the same request (start it at 0): bytes before it hold no
// end of the block, so a slow client costs one look at each new byte. The
// request line is checked as soon as it is whole. On `complete`, `req`, `controls`
// and `scratch` (the decoded path) describe the request.
Result parse(std::string_view buf, std::size_t& scanned, Request& req, Controls& controls, std::string& scratch);

}  // namespace http::parser

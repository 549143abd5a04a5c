// SPDX-License-Identifier: MIT
// What parsing a header block comes to: a refusal, or the request's
// controls beside the Request, and how far the block goes. Shared by the
// parser's files and the chunked decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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
    std::string_view expect;  // the first Expect value
};

enum class Status : std::uint8_t { complete, needMore, refused };

struct Result {
    Status status = Status::needMore;
    Refusal refusal = Refusal::badRequest;
    std::size_t length = 0;  // bytes of the header block, when complete
};

}  // namespace http::parser

// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http::parser {

constexpr std::size_t maxHeaderBytes = 1048576 + 4096;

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

struct Controls {
    bool connectionClose = false;
    bool connectionKeepAlive = false;
    bool preface = false;  // "PRI * HTTP/2.0"
    // Framing a proxy in front could read differently (RFC 9112, 6.1): chunked
    // beside Content-Length, Transfer-Encoding on 1.0, or codings other than
    // one "chunked". Answered, then the connection ends: what follows can't
    // be trusted.
    bool ambiguousFraming = false;
    std::string_view expect;
};

enum class Status : std::uint8_t { complete, needMore, refused };

struct Result {
    Status status = Status::needMore;
    Refusal refusal = Refusal::badRequest;
    std::size_t length = 0;  // of the header block, when complete
};

}  // namespace http::parser

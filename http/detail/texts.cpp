// SPDX-License-Identifier: MIT
// The library's fixed texts that need a table.
#include "http/detail/texts.hpp"

namespace http::detail::texts {

// Maps a refusal to a complete HTTP answer and a status code to its reason phrase, both through
// plain switches over string literals. The returned views point at static storage, so callers may
// keep them and nothing is allocated. A value outside either switch gives an empty view.
std::string_view refusal(parser::Refusal r) {
    using parser::Refusal;
// A refusal's answer; its body is the status line's text unless given.
#define HTTP_REFUSAL_WITH_BODY(status, body) \
    "HTTP/1.1 " status "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" body
// The argument is pasted in twice as adjacent literals, so the text after "HTTP/1.1 " is also the
// body. For missingHost, both read "400 Bad Request: missing required Host header". No
// Content-Length is written, so the client finds the body's end when the connection closes.
#define HTTP_REFUSAL(status) HTTP_REFUSAL_WITH_BODY(status, status)
    switch (r) {
        case Refusal::badRequest: return HTTP_REFUSAL("400 Bad Request");
        case Refusal::unsupportedVersion: return HTTP_REFUSAL("400 Bad Request: unsupported protocol version");
        case Refusal::missingHost: return HTTP_REFUSAL("400 Bad Request: missing required Host header");
        case Refusal::tooManyHosts: return HTTP_REFUSAL("400 Bad Request: too many Host headers");
        case Refusal::malformedHost: return HTTP_REFUSAL("400 Bad Request: malformed Host header");
        case Refusal::invalidHeaderName: return HTTP_REFUSAL("400 Bad Request: invalid header name");
        case Refusal::invalidHeaderValue: return HTTP_REFUSAL("400 Bad Request: invalid header value");
        case Refusal::headersTooLarge: return HTTP_REFUSAL("431 Request Header Fields Too Large");
        // The one refusal whose body differs from its status line: the line keeps the standard
        // phrase and the body tells what wasn't supported.
        case Refusal::notImplemented:
            return HTTP_REFUSAL_WITH_BODY("501 Not Implemented", "Unsupported transfer encoding");
    }
#undef HTTP_REFUSAL
#undef HTTP_REFUSAL_WITH_BODY
    // Reached only by a value that names no enumerator, since the cases above return.
    return {};
}

std::string_view status(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 417: return "Expectation Failed";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        // An unlisted code, such as 299, yields an empty phrase, which a caller has to expect.
        default: return {};
    }
}

}  // namespace http::detail::texts

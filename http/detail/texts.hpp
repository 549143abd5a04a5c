// SPDX-License-Identifier: MIT
// Every fixed text the library writes, once, exactly as it goes out.
#pragma once

#include <string_view>

#include "http/detail/parse_result.hpp"

namespace http::detail::texts {

// The whole answer, status line to body.
std::string_view refusal(parser::Refusal r);
// Empty for a code without a reason phrase.
std::string_view status(int status);

// Media types.
inline constexpr std::string_view textPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view textHtml = "text/html; charset=utf-8";
inline constexpr std::string_view textXml = "text/xml; charset=utf-8";
inline constexpr std::string_view octetStream = "application/octet-stream";

// The router's own answers.
inline constexpr std::string_view notFoundBody = "404 page not found\n";
inline constexpr std::string_view redirectAnchorStart = "<a href=\"";
inline constexpr std::string_view redirectAnchorEnd = "\">Moved Permanently</a>.\n\n";

// Errors returned to a caller.
inline constexpr std::string_view bodyNotAllowed = "http: request method or response status code does not allow body";
inline constexpr std::string_view responseFinished = "http: response already finished";
inline constexpr std::string_view threadsUnavailable = "pthread_create: resource temporarily unavailable";
inline constexpr std::string_view alreadyListening = "already listening";
inline constexpr std::string_view notListening = "not listening";
inline constexpr std::string_view missingPort = ": missing port in address";
inline constexpr std::string_view invalidPort = ": invalid port";
inline constexpr std::string_view noSuchHost = ": no such host";
inline constexpr std::string_view addressWord = "address ";
inline constexpr std::string_view lookupWord = "lookup ";

// The operations and system calls that errors name: "listen tcp :8080: bind: ...".
inline constexpr std::string_view opListen = "listen";
inline constexpr std::string_view opServe = "serve";
inline constexpr std::string_view opAccept = "accept";
inline constexpr std::string_view callSocket = "socket";
inline constexpr std::string_view callSetsockopt = "setsockopt";
inline constexpr std::string_view callBind = "bind";
inline constexpr std::string_view callListen = "listen";
inline constexpr std::string_view callAccept4 = "accept4";

// acceptErrorStart + error + acceptRetrying + delay
inline constexpr std::string_view acceptErrorStart = "http: Accept error: ";
inline constexpr std::string_view acceptRetrying = "; retrying in ";
inline constexpr std::string_view longestDelay = "1s";
inline constexpr std::string_view milliseconds = "ms";

}  // namespace http::detail::texts

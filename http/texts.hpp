// SPDX-License-Identifier: MIT
// Every fixed text the library writes, once, exactly as it goes out.
#pragma once

#include <string_view>

#include "http/parse_result.hpp"

namespace http::detail::texts {

// The whole answer, status line to body.
std::string_view refusal(parser::Refusal r);
// Empty for a code without a reason phrase.
std::string_view status(int status);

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

// acceptErrorStart + error + acceptRetrying + delay
inline constexpr std::string_view acceptErrorStart = "http: Accept error: ";
inline constexpr std::string_view acceptRetrying = "; retrying in ";

}  // namespace http::detail::texts

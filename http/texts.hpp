// SPDX-License-Identifier: MIT
// The library's fixed texts, in one place: the refusals' whole answers, the
// status lines' reason phrases, the router's own bodies and the error texts.
// Each is written once, exactly as it goes out.
#pragma once

#include <string_view>

#include "http/parse_result.hpp"

namespace http::detail::texts {

// The exact bytes written for a refusal, from status line to body.
std::string_view refusal(parser::Refusal r);
// The reason phrase of `status`, or empty for a code without one.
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

// The standard logger's line for an accept failure that is retried:
// acceptErrorStart, the error, acceptRetrying, the delay.
inline constexpr std::string_view acceptErrorStart = "http: Accept error: ";
inline constexpr std::string_view acceptRetrying = "; retrying in ";

}  // namespace http::detail::texts

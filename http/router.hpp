// SPDX-License-Identifier: MIT
// Routing a validated request to its answer: the pattern table's handler, or
// one of the answers the router gives itself (redirect to the clean path, 404,
// and the answers for the target "*").
#pragma once

#include <cstddef>
#include <string>

#include "http/http.hpp"

namespace http::router {

// What a request's target asks for, known before any handler runs, because the
// engine must decide about the request body first.
enum class Target : unsigned char {
    options,  // "OPTIONS *": answered by the server itself
    star,     // "*" with any other method: 400
    path,     // everything else: cleaned and matched
};

Target classify(const Request& r);

// The answer to "OPTIONS *". A body too long to read is the connection's
// business: its "Connection: close" is added with the other connection headers.
void answerOptions(ResponseWriter& w);

// Runs the answer for a request of Target::path. `scratch` holds the Location
// and the anchor while they are needed.
void serve(const Router& routes, ResponseWriter& w, const Request& r, std::string& scratch);

// The answer for a request of Target::star: 400, and the connection ends.
void answerStar(ResponseWriter& w, const Request& r);

// The bytes of scratch memory the answer to `r` may take beyond a loop's plain
// buffers, for the engine to charge to the client memory budget before it
// runs: 0 but for the redirect of a long target not in clean form, whose
// Location, escaped anchor and response are each copies of it, counted from
// the target as the answer will be made.
std::size_t answerScratch(const Request& r);

// The answer to an Expect other than 100-continue.
void answerExpectationFailed(ResponseWriter& w);

}  // namespace http::router

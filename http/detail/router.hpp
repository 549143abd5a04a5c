// SPDX-License-Identifier: MIT
// Routing: the pattern table's handler, or the router's own answers (the
// redirect to the clean path, 404, the answers to "*").
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "http/http.hpp"

namespace http::detail {
class RedirectStream;
}

namespace http::router {

// What the target asks for, known before any handler runs: the engine must
// decide about the body first.
enum class Target : unsigned char {
    options,  // "OPTIONS *": answered by the server itself
    star,     // "*" with any other method: 400
    path,     // everything else: cleaned and matched
};

Target classify(const Request& r);

// The answer to "OPTIONS *"; the serializer adds "Connection: close" when its
// body is too long to read.
void answerOptions(ResponseWriter& w);

// For Target::path. A redirect too long to make at once is left in `stream`,
// its Location empty for the stream to write.
void route(const Router& routes, ResponseWriter& w, const Request& r, std::string& scratch,
           std::unique_ptr<detail::RedirectStream>& stream);

// The answer for a request of Target::star: 400, and the connection ends.
void answerStar(ResponseWriter& w, const Request& r);

// Scratch bytes the answer to `r` needs beyond a loop's plain buffers: 0 but
// for the redirect of a long unclean target.
std::size_t answerScratch(const Request& r);

void answerExpectationFailed(ResponseWriter& w);

}  // namespace http::router

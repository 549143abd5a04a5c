// SPDX-License-Identifier: MIT
// What the engine and URL harnesses share: driving a memory connection, and
// reading back the responses it produced, failing loudly on any malformed one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "answers.hpp"
#include "http/detail/memory_driver.hpp"
#include "http/http.hpp"
#include "requests.hpp"

namespace fuzzcheck {

// Prints what broke and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

// Read sizes summing to at least in.size(), from a small generator seeded by the
// input and `salt`: mostly reads of 1 to smallRead bytes, now and then one of
// 1 to largeRead bytes.
std::vector<std::size_t> splitSizes(std::string_view in, std::uint64_t salt, std::size_t largeRead,
                                    std::size_t smallRead);

// The program's greeting handler, except that a failed write is a broken
// invariant here: it stops the run, so that libFuzzer keeps the input.
void sayHello(http::ResponseWriter& w, const http::Request& r);
// A router with only that greeting on "/".
const http::Router& greetingRouter();

using Outcome = http::detail::Outcome;

struct Run {
    std::string output;
    Outcome fed = Outcome::keep;   // after the last read, before the end of input
    Outcome fate = Outcome::keep;  // after the end of input
    std::size_t fedOutput = 0;     // output bytes produced before the end of input
};

// Feeds `input` to a fresh memory connection of `engine` in reads of the given
// sizes (the last size repeats until the input is used up), then ends the input.
Run runSplit(http::detail::MemoryDriver& engine, std::string_view input, std::span<const std::size_t> sizes);

// Ends the input of `c` (unless it has ended already), closes it, and checks
// that the engine keeps no output meant for it.
void endInput(http::detail::MemoryDriver& engine, http::detail::Connection* c, Run& run);

struct Response {
    int minor = 1;  // HTTP/1.x
    int status = 0;
    std::string_view head;  // status line and header lines
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    std::string body;             // decoded when chunked
    bool refusal = false;         // one of the fixed refusals: ends the output
    bool closeDelimited = false;  // a version 1.0 body ended by closing
    bool bodiless = false;        // a length was declared but no body sent: the answer to HEAD

    std::string_view header(std::string_view name) const;  // the first value, or ""
    bool has(std::string_view name) const;
    bool closes() const;  // the connection must end after it
};

// Splits `output` into responses and checks each one's syntax, framing and the
// answers this server can give. `headAllowed`: the input may hold a HEAD
// request, so a declared length may come without its body.
std::vector<Response> readResponses(std::string_view output, bool headAllowed);

// Checks a run's responses against its fate: a response that ends the
// connection is the last one, and the connection isn't open after it unless
// the input may have asked for the bounded read of a body that follows (Expect).
void checkFate(const std::vector<Response>& responses, const Run& run, std::string_view input);

// The requests in `input` whose header block is complete, as a client's
// stream is split: each body skipped by its Content-Length or its chunks
// (every chunk line ending in CRLF); after framing the server refuses or ends
// the connection for, every further header block end counts, as the most the
// server could answer.
std::size_t completeRequests(std::string_view input);
// No connection gets more answers than the requests it sent: the answers
// (refusals aside) in `responses` are at most completeRequests(input), and with
// a refusal, at most one more.
void checkAnswerCount(const std::vector<Response>& responses, std::string_view input, std::string_view output);

using testkit::escaped;  // C-escaped, for messages

}  // namespace fuzzcheck

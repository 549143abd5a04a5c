// SPDX-License-Identifier: MIT
// The whole connection engine on arbitrary byte streams, through its memory
// connections. For every input:
//  - the output is a sequence of complete, well-formed responses, each one an
//    answer this server gives, and nothing follows one that ends the connection;
//  - the same input fed whole, one byte at a time, and in reads whose sizes come
//    from the input (on a connection interleaved with another one of the same
//    engine) gives the same bytes, Date values aside, and the same fate;
//  - no more responses come than there are header blocks to answer, plus one
//    refusal, and no more than the complete requests the input holds (bodies
//    skipped by their framing), plus one refusal, on any connection;
//  - a request is never taken from a body: the input sent as the body of a
//    valid request, followed by a marker request, gives exactly two answers,
//    or one that ends the connection when its framing is ambiguous;
//  - on an engine with a small budget for unfinished requests, the budget is
//    never exceeded and is given back when the connections end;
//  - fed in event batches to several connections of an engine with a tiny
//    budget, where one connection's turn often ends another whose event is
//    still to come in the batch, every connection is ended once;
//  - the input as a target not in clean form, long enough for its 301 to be
//    made a piece at a time, gets the same bytes as the short target with the
//    same clean form, whose 301 is made whole, whether or not its peer reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"

namespace {

using namespace fuzzcheck;
using Engine = http::detail::MemoryDriver;

bool contains(std::string_view in, std::string_view word) { return in.find(word) != std::string_view::npos; }

// Positions that end a header block: an empty line after a line feed. Each
// answer but a refusal needs a header block of its own.
std::size_t headerBlockEnds(std::string_view in) {
    std::size_t n = 0;
    for (std::size_t i = 1; i < in.size(); ++i) {
        if (in[i] != '\n') continue;
        if (in[i - 1] == '\n' || (i >= 2 && in[i - 1] == '\r' && in[i - 2] == '\n')) ++n;
    }
    return n;
}

// Two connections of one engine fed in turns: `a` in the given read sizes,
// `b` one byte at a time, so each read of one comes between reads of the other
// and the engine's shared scratch is used by both in between.
void runInterleaved(Engine& engine, std::string_view a, const std::vector<std::size_t>& sizes, std::string_view b,
                    Run& runA, Run& runB) {
    http::detail::Connection* ca = engine.open();
    http::detail::Connection* cb = engine.open();
    std::size_t k = 0;
    while ((!a.empty() && runA.fed == Outcome::keep) || (!b.empty() && runB.fed == Outcome::keep)) {
        if (!a.empty() && runA.fed == Outcome::keep) {
            std::size_t n = std::min(a.size(), sizes[std::min(k++, sizes.size() - 1)]);
            runA.fed = engine.feed(ca, a.substr(0, n), runA.output);
            a.remove_prefix(n);
        }
        if (!b.empty() && runB.fed == Outcome::keep) {
            runB.fed = engine.feed(cb, b.substr(0, 1), runB.output);
            b.remove_prefix(1);
        }
    }
    endInput(engine, ca, runA);
    endInput(engine, cb, runB);
}

void sameRun(const Run& expected, const Run& got, const char* how) {
    if (expected.fed != got.fed || expected.fate != got.fate) fail(how, "the connection's fate differs");
    if (testkit::maskDate(expected.output) != testkit::maskDate(got.output)) {
        std::fprintf(stderr, "whole:\n  %s\n", escaped(expected.output.substr(0, 2048)).c_str());
        fail(how, got.output.substr(0, 2048));
    }
}

void checkStream(std::string_view in) {
    Engine engine(greetingRouter());
    const Run whole = runSplit(engine, in, {});
    const bool headAllowed = contains(in, "HEAD");
    const auto responses = readResponses(whole.output, headAllowed);
    checkFate(responses, whole, in);
    std::size_t refusals = responses.empty() || !responses.back().refusal ? 0 : 1;
    if (responses.size() - refusals > headerBlockEnds(in)) fail("more answers than header blocks", whole.output);
    checkAnswerCount(responses, in, whole.output);

    const std::size_t one = 1;
    if (in.size() <= 2048) sameRun(whole, runSplit(engine, in, std::span(&one, 1)), "fed one byte at a time");
    Run split, bytewise;
    const std::vector<std::size_t> sizes = fuzzcheck::splitSizes(in, 0, 4096, 13);
    runInterleaved(engine, in, sizes, in.substr(0, 2048), split, bytewise);
    sameRun(whole, split, "fed in reads of sizes taken from the input, interleaved with another connection");
    if (in.size() <= 2048) sameRun(whole, bytewise, "fed one byte at a time, interleaved with another connection");
}

constexpr std::string_view marker = "GET /marker HTTP/1.1\r\nHost: marker\r\n\r\n";

std::string chunked(std::string_view body) {
    std::string out;
    std::uint64_t h = body.size() * 0x9e3779b97f4a7c15ull + 1;
    while (!body.empty()) {
        h = h * 6364136223846793005ull + 1442695040888963407ull;
        std::size_t n = std::min<std::size_t>(body.size(), 1 + (h >> 33) % 700);
        char size[20];
        // Chunk sizes in either case, now and then with an extension.
        std::snprintf(size, sizeof size, (h & 1) ? "%zx" : "%zX", n);
        out.append(size).append((h & 6) == 0 ? ";ext=1\r\n" : "\r\n").append(body.substr(0, n)).append("\r\n");
        body.remove_prefix(n);
    }
    return out.append("0\r\n\r\n");
}

// The input as the body of a valid request, then a marker request: exactly two
// answers, the second the greeting, and the connection still open. Framing a
// proxy could read differently gets one answer, and the connection ends.
void checkBodyIsNotARequest(std::string_view body) {
    const std::string length = std::to_string(body.size());
    struct Shape {
        std::string request;
        int status;
        bool ends = false;  // answered, then the connection ends
    };
    const Shape shapes[] = {
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + length + "\r\n\r\n" + std::string(body), 200},
        {"PUT /x HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: " + length + "\r\n\r\n" + std::string(body),
         200},
        {"POST /a/../b HTTP/1.1\r\nHost: a\r\ncontent-length: " + length + "\r\n\r\n" + std::string(body), 301},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body), 200},
        {"DELETE / HTTP/1.1\r\nTransfer-Encoding: identity, chunked\r\nHost: a\r\n\r\n" + chunked(body), 200, true},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(body),
         200, true},
        {"PUT /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: " + length +
             "\r\n\r\n" + std::string(body),
         200, true},
        {"OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: " +
             std::to_string(std::min<std::size_t>(body.size(), 4096)) + "\r\n\r\n" + std::string(body.substr(0, 4096)),
         200},
    };
    Engine engine(greetingRouter());
    const std::vector<std::size_t> sizes = fuzzcheck::splitSizes(body, 1, 4096, 13);
    // Each shape is fed whole; one of them, picked by the input, also in reads.
    const std::size_t splitShape = sizes.size() % std::size(shapes);
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
        const Shape& shape = shapes[i];
        const std::string input = shape.request + std::string(marker);
        std::vector<Run> runs{runSplit(engine, input, {})};
        if (i == splitShape) runs.push_back(runSplit(engine, input, sizes));
        for (const Run& run : runs) {
            auto responses = readResponses(run.output, false);
            if (shape.ends) {
                if (responses.size() != 1 || run.fed == Outcome::keep || !responses[0].closes()) {
                    fail("ambiguous framing did not end the connection after one answer", run.output);
                }
                if (responses[0].status != shape.status) fail("ambiguous framing got a wrong answer", run.output);
                continue;
            }
            if (responses.size() != 2 || run.fed != Outcome::keep) fail("a body read as requests", input);
            if (responses[0].status != shape.status) fail("the request before the body got a wrong answer", run.output);
            if (responses[1].status != 200 || responses[1].body != testkit::greetingBody) {
                fail("the marker after the body got a wrong answer", run.output);
            }
        }
    }
}

// The input on three connections of an engine whose budget for unfinished
// requests is small: however the input holds memory, the engine never takes
// more than its budget, every answer is still well formed, and once the
// connections end the budget is given back but for the engine's one spare grant.
void checkBudget(std::string_view in) {
    // Three plain buffers fit; a header block grown past one plain buffer
    // does not, beside two others.
    http::detail::ClientMemory memory(56 * 1024, 1);
    Engine engine(greetingRouter(), &memory, 0);
    http::detail::Connection* conns[3] = {engine.open(), engine.open(), engine.open()};
    Run runs[3];
    const std::vector<std::size_t> sizes = fuzzcheck::splitSizes(in, 2, 8192, 512);
    std::string_view rest[3] = {in, in, in};
    std::size_t k = 0;
    for (bool more = true; more;) {
        more = false;
        for (int i = 0; i < 3; ++i) {
            if (rest[i].empty() || runs[i].fed != Outcome::keep) continue;
            std::size_t n = std::min(rest[i].size(), sizes[std::min(k++, sizes.size() - 1)]);
            runs[i].fed = engine.feed(conns[i], rest[i].substr(0, n), runs[i].output);
            rest[i].remove_prefix(n);
            if (memory.used() > memory.limit()) fail("the budget for unfinished requests was exceeded", in);
            more = true;
        }
    }
    for (int i = 0; i < 3; ++i) {
        endInput(engine, conns[i], runs[i]);
        const auto responses = readResponses(runs[i].output, in.find("HEAD") != std::string_view::npos);
        checkAnswerCount(responses, in, runs[i].output);
    }
    if (memory.used() > 2 * memory.chunk()) fail("the budget was not given back", in);
}

// What the batches reached over a campaign, printed when the fuzzer exits.
struct BatchCounts {
    std::uint64_t batches = 0, staleEvents = 0, closed = 0, refused = 0, halfClosed = 0;
    BatchCounts() {
        std::atexit([] {
            const BatchCounts& c = counts();
            std::fprintf(stderr,
                         "engine batches: %llu, events naming a connection ended earlier in the batch: %llu; "
                         "sheds: %llu closed, %llu refused, %llu half-closed\n",
                         static_cast<unsigned long long>(c.batches), static_cast<unsigned long long>(c.staleEvents),
                         static_cast<unsigned long long>(c.closed), static_cast<unsigned long long>(c.refused),
                         static_cast<unsigned long long>(c.halfClosed));
        });
    }
    static BatchCounts& counts() {
        static BatchCounts c;
        return c;
    }
};

// The input on four connections of an engine whose budget is about three
// plain buffers, fed in event batches: each batch brings every open
// connection a read of its own, and whether its peer reads its answers, both
// taken from the input, in an order that turns with each batch. After every
// batch the engine counts as open exactly the connections not closed, which a
// connection ended twice would break, and holds no more than its budget.
void checkBatches(std::string_view in) {
    using http::detail::Connection;
    using http::detail::Phase;
    if (in.empty()) return;
    constexpr int conns = 4;
    http::detail::ClientMemory memory(64 * 1024, 1);
    Engine engine(greetingRouter(), &memory, 0);
    BatchCounts& counts = BatchCounts::counts();
    const auto before = engine.engine().sheds();
    Connection* c[conns];
    Run runs[conns];
    std::string_view rest[conns];
    for (int i = 0; i < conns; ++i) {
        c[i] = engine.open();
        rest[i] = in.substr(in.size() * static_cast<std::size_t>(i) / (2 * conns));
    }
    const std::vector<std::size_t> sizes = fuzzcheck::splitSizes(in, 7, 16384, 4096);
    std::size_t k = 0;
    for (int round = 0; round < 64; ++round) {
        std::vector<Engine::Delivery> batch;
        for (int j = 0; j < conns; ++j) {
            const int i = (j + round) % conns;
            if (c[i]->phase == Phase::closed) continue;
            const std::size_t size = sizes[std::min(k++, sizes.size() - 1)];
            const std::size_t n = std::min(rest[i].size(), size);
            // An odd size: this peer reads nothing in this batch.
            batch.push_back({c[i], rest[i].substr(0, n), (size & 1) ? nullptr : &runs[i].output});
            rest[i].remove_prefix(n);
        }
        if (batch.empty()) break;
        counts.batches++;
        counts.staleEvents += static_cast<std::uint64_t>(engine.batch(batch));
        int open = 0;
        for (Connection* x : c) open += x->phase != Phase::closed;
        if (engine.engine().load().load() != open) fail("a connection was ended twice, or not counted", in);
        if (memory.used() > memory.limit()) fail("the budget was exceeded in a batch", in);
        bool more = false;
        for (int i = 0; i < conns; ++i) more = more || (!rest[i].empty() && c[i]->phase != Phase::closed);
        if (!more) break;
    }
    const auto& after = engine.engine().sheds();
    counts.closed += after.closed - before.closed;
    counts.refused += after.refused - before.refused;
    counts.halfClosed += after.halfClosed - before.halfClosed;
    for (int i = 0; i < conns; ++i) {
        runs[i].fed = c[i]->phase == Phase::closed   ? Outcome::close
                      : c[i]->phase == Phase::linger ? Outcome::linger
                                                     : Outcome::keep;
        endInput(engine, c[i], runs[i]);
        readResponses(runs[i].output, in.find("HEAD") != std::string_view::npos);
    }
    if (memory.used() > 2 * memory.chunk()) fail("the budget was not given back after the batches", in);
}

// The input as the path and query of a target whose clean form is long, so
// its 301 has a long body; then the same target behind enough "./" segments
// that it is made a piece at a time. Cleaning drops the "./", so both
// answers must be the same bytes. The long one's request ends while its peer
// reads nothing, so the answer waits half made; then its peer reads it all
// and sends the next request (the memory driver drops what a turn left
// unread, where a socket would keep it).
void checkLongRedirect(std::string_view in) {
    if (in.empty()) return;
    const auto bits = static_cast<unsigned char>(in[0]);
    std::string target = "/";
    for (char c : in.substr(1)) target.push_back(c == ' ' || c == '\r' || c == '\n' ? '_' : c);
    const std::size_t query = target.find('?');
    // Now and then longer than a turn makes, so that making it yields.
    const std::size_t segment = (bits & 0xe0) == 0xe0 ? 300000 : 2100;
    std::string pad = "/";
    pad.append(segment, 'a').append("/.");
    target.insert(query == std::string::npos ? target.size() : query, pad);
    static constexpr std::string_view methods[] = {"GET", "HEAD", "POST"};
    static constexpr std::string_view tails[] = {" HTTP/1.1\r\nHost: x\r\n\r\n", " HTTP/1.0\r\n\r\n",
                                                 " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"};
    constexpr std::string_view next = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string_view method = methods[bits % 3], tail = tails[(bits / 3) % 3];
    auto request = [&](std::string_view dots) {
        std::string r(method);
        return r.append(" ").append(dots).append(target).append(tail);
    };
    std::string dots;
    while (dots.size() < 16 * 1024) dots += "/.";
    Engine engine(greetingRouter());
    const Run whole = runSplit(engine, request("").append(next), {});

    const std::string longRequest = request(dots);
    const std::size_t last = 1 + bits % 32;
    std::string_view head = std::string_view(longRequest).substr(0, longRequest.size() - last);
    Run streamed;
    http::detail::Connection* c = engine.open();
    const std::vector<std::size_t> sizes = fuzzcheck::splitSizes(in, 3, 8192, 1024);
    for (std::size_t k = 0; !head.empty() && streamed.fed == Outcome::keep; ++k) {
        const std::size_t n = std::min(head.size(), sizes[std::min(k, sizes.size() - 1)]);
        streamed.fed = engine.feed(c, head.substr(0, n), streamed.output);
        head.remove_prefix(n);
    }
    if (streamed.fed == Outcome::keep)
        streamed.fed = engine.feedUnread(c, std::string_view(longRequest).substr(longRequest.size() - last));
    if (streamed.fed == Outcome::keep) streamed.fed = engine.feed(c, next, streamed.output);
    endInput(engine, c, streamed);
    sameRun(whole, streamed, "a long target with the same clean form, its 301 made in pieces");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    checkStream(in);
    checkBodyIsNotARequest(in);
    checkBudget(in);
    checkBatches(in);
    checkLongRedirect(in);
    return 0;
}

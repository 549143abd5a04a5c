// SPDX-License-Identifier: MIT
#include "engine_table.hpp"
#include "requests.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "http/http.hpp"

namespace enginetable {
namespace {

using Engine = http::detail::MemoryDriver;
using Outcome = http::detail::Outcome;

// A request sent after the row's bytes to show that the connection still serves.
constexpr std::string_view probe = "GET /probe HTTP/1.1\r\nHost: probe\r\n\r\n";

// Rows larger than this are fed in pieces instead of byte by byte, and split in
// two at sampled points only.
constexpr std::size_t exhaustiveLimit = 4096;

const char* outcomeName(Outcome f) {
    switch (f) {
        case Outcome::keep: return "keep";
        case Outcome::close: return "close";
        case Outcome::linger: return "linger";
    }
    return "?";
}

// keep and waiting look alike to the engine. runCase treats them differently afterwards: only for
// keep does it require an answer to the probe.
Outcome outcomeOf(End e) {
    switch (e) {
        case End::keep:
        case End::waiting: return Outcome::keep;
        case End::close: return Outcome::close;
        case End::linger: return Outcome::linger;
    }
    return Outcome::keep;
}

// Feeds `c.request` cut at `cuts` (ascending offsets) into a fresh connection of
// `engine`, then checks the output, the fate and what the connection does next.
// With `neighbour`, a second connection gets a whole request after every piece
// and must answer it exactly.
void runCase(Engine& engine, const Case& c, const std::vector<std::size_t>& cuts, bool neighbour) {
    const std::string& request = c.request.str();
    http::detail::Connection* conn = engine.open();
    http::detail::Connection* other = neighbour ? engine.open() : nullptr;
    std::string output;
    Outcome fate = Outcome::keep;
    std::size_t fedWhenAnswered = std::string::npos;  // bytes in when the first answer byte came
    std::size_t at = 0;
    bool neighbourFailed = false;
    auto feedTo = [&](std::size_t to) {
        fate = engine.feed(conn, std::string_view(request).substr(at, to - at), output);
        if (fedWhenAnswered == std::string::npos && !output.empty()) fedWhenAnswered = to;
        at = to;
        if (other != nullptr && !neighbourFailed) {
            std::string answer;
            Outcome f = engine.feed(other, probe, answer);
            if (f != Outcome::keep || maskDates(answer) != hello11) {
                neighbourFailed = true;
                ADD_FAILURE() << "the neighbouring connection, after " << to << " bytes of this row, answered "
                              << printable(answer) << " and is " << outcomeName(f);
            }
        }
    };
    for (std::size_t cut : cuts) feedTo(cut);
    feedTo(request.size());
    if (c.flags & peerEnds) {
        fate = engine.end(conn, output);
        if (fedWhenAnswered == std::string::npos && !output.empty()) fedWhenAnswered = at;
    }

    EXPECT_TRUE(sameBytes(c.response.str(), maskDates(output)));
    EXPECT_EQ(outcomeName(outcomeOf(c.end)), std::string(outcomeName(fate)));
    if ((c.flags & answerLast) && !output.empty()) {
        EXPECT_EQ(request.size(), fedWhenAnswered) << "bytes in when the first answer byte went out";
    }

    if (!(c.flags & peerEnds)) {
        std::string next;
        Outcome after = engine.feed(conn, probe, next);
        switch (c.end) {
            case End::keep:
                EXPECT_EQ("keep", std::string(outcomeName(after))) << "after a further request";
                EXPECT_TRUE(sameBytes(hello11, maskDates(next))) << "the answer to a further request";
                break;
            case End::waiting: break;
            case End::close:
            case End::linger:
                EXPECT_EQ(outcomeName(outcomeOf(c.end)), std::string(outcomeName(after))) << "after a further request";
                EXPECT_TRUE(next.empty()) << "an ended connection answered a further request: " << printable(next);
                break;
        }
    }
    engine.close(conn);
    if (other != nullptr) engine.close(other);

    // Nothing of this row may reach the next connection the engine serves.
    http::detail::Connection* fresh = engine.open();
    std::string answer;
    Outcome f = engine.feed(fresh, probe, answer);
    EXPECT_TRUE(sameBytes(hello11, maskDates(answer))) << "the next connection's answer";
    EXPECT_EQ("keep", std::string(outcomeName(f))) << "the next connection";
    engine.close(fresh);
}

// Offsets at which a row is split in two: every one for a short row, else
// the first and last bytes, the bytes around the end of the header block and a
// spread in between.
std::vector<std::size_t> splitPoints(const std::string& request) {
    const std::size_t n = request.size();
    // Offsets 0 and n are left out, as they would give an empty piece. The set removes duplicates
    // and yields the rest in the ascending order that runCase needs.
    std::set<std::size_t> points;
    if (n <= exhaustiveLimit) {
        for (std::size_t i = 1; i < n; ++i) points.insert(i);
    } else {
        for (std::size_t i = 1; i < 64; ++i) {
            points.insert(i);
            points.insert(n - i);
        }
        for (std::size_t i = 1; i < 64; ++i) points.insert(n * i / 64);
        std::size_t blockEnd = request.find("\r\n\r\n");
        if (blockEnd != std::string::npos) {
            // Eight cuts, from before the four-byte terminator to three bytes past it. Offset 0
            // becomes 1 so that the first part is not empty.
            for (std::size_t i = blockEnd; i < blockEnd + 8 && i < n; ++i) points.insert(i > 0 ? i : 1);
        }
    }
    return {points.begin(), points.end()};
}

// pieces(10, 4) gives 4 and 8, so parts of 4, 4 and 2 bytes; a step of n or more gives no cut.
// step must not be 0, or the loop would not advance.
std::vector<std::size_t> pieces(std::size_t n, std::size_t step) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = step; i < n; i += step) cuts.push_back(i);
    return cuts;
}

}  // namespace

std::string printable(std::string_view bytes) {
    std::string s = "\"";
    s.append(testkit::escaped(bytes)).push_back('"');
    return s;
}

testing::AssertionResult sameBytes(std::string_view expected, std::string_view actual) {
    if (expected == actual) return testing::AssertionSuccess();
    constexpr std::size_t shown = 400;
    if (expected.size() <= shown && actual.size() <= shown) {
        return testing::AssertionFailure()
               << "\n  expected " << printable(expected) << "\n       got " << printable(actual);
    }
    std::size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
    // Starts 80 bytes before the difference, or at 0. With i at 1000 both excerpts cover bytes 920
    // to 1159. from never exceeds i, which is at most the shorter length, so substr cannot throw
    // even when one string is a prefix of the other.
    const std::size_t from = i > 80 ? i - 80 : 0;
    return testing::AssertionFailure() << "\n  " << expected.size() << " bytes expected, " << actual.size()
                                       << " got; first difference at byte " << i << "\n  expected ..."
                                       << printable(expected.substr(from, 240)) << "\n       got ..."
                                       << printable(actual.substr(from, 240));
}

const http::Router& greetingRouter() { return testkit::greetingRouter(); }

TEST_P(EngineTable, Whole) {
    Engine engine(greetingRouter());
    runCase(engine, GetParam(), {}, false);
}

TEST_P(EngineTable, ByteByByte) {
    const Case& c = GetParam();
    Engine engine(greetingRouter());
    const std::size_t size = c.request.str().size();
    runCase(engine, c, pieces(size, size <= exhaustiveLimit ? 1 : 997), false);
}

TEST_P(EngineTable, SplitInTwo) {
    const Case& c = GetParam();
    Engine engine(greetingRouter());
    for (std::size_t cut : splitPoints(c.request.str())) {
        SCOPED_TRACE("split after byte " + std::to_string(cut));
        runCase(engine, c, {cut}, false);
        if (HasFailure()) return;  // one split's report is enough
    }
}

TEST_P(EngineTable, BesideAnotherConnection) {
    const Case& c = GetParam();
    Engine engine(greetingRouter());
    const std::size_t size = c.request.str().size();
    runCase(engine, c, pieces(size, size <= exhaustiveLimit ? 1 : 4093), true);
}

}  // namespace enginetable

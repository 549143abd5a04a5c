// SPDX-License-Identifier: MIT
// What becomes of a connection after an answer that ends it: closed at once,
// or half-closed so that the client can read the answer, then closed after
// 500 ms on the event loop's timer. Told apart from the client's side: after
// the end of input, a byte sent to a closed socket is answered with a reset,
// while a half-closed one still reads and drops it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "answers.hpp"
#include "in_process_server.hpp"
#include "raw_client.hpp"

namespace {

using testkit::connectLoopback;
using testkit::End;
using testkit::greeting;
using testkit::maskDate;
using testkit::Millis;
using Clock = std::chrono::steady_clock;

enum class Fate {
    closed,  // ends after the answer, with or without a delay
    closedAtOnce,
    halfClosedThenClosed,
};

// A closed socket resets the first byte it gets; this allows for a loaded machine.
constexpr Millis atOnceLimit{350};
// The delayed close comes 500 ms after the half-close: allow for clock steps
// and a loaded machine on both sides.
constexpr Millis delayAtLeast{400};
constexpr Millis delayAtMost{3000};

std::string refusal400(const std::string& reason = "") {
    return testkit::refusal("400 Bad Request" + (reason.empty() ? "" : ": " + reason));
}

std::string oversizedHeaderBlock() {
    // One header line past the limit on request line and headers (1 MiB + 4 KiB).
    return "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1048576 + 8192, 'a') + "\r\n\r\n";
}

// "Connection: close" is set by the answer itself here, so it goes with the
// answer's own headers, in name order, before Date.
const std::string optionsStarTooLarge = testkit::optionsStar("1.1", "close");

struct Case {
    const char* name;
    std::string request;
    std::string response;  // Date masked
    Fate fate;
};

const std::vector<Case>& endingCases() {
    static const std::vector<Case> table = {
        {"missingHost", "GET / HTTP/1.1\r\n\r\n", refusal400("missing required Host header"), Fate::closedAtOnce},
        {"answeredThenRefused", "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         greeting() + refusal400("missing required Host header"), Fate::closedAtOnce},
        {"malformedRequestLine", "GET /\r\nHost: a\r\n\r\n", refusal400(), Fate::closedAtOnce},
        {"unsupportedVersion", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", refusal400("unsupported protocol version"),
         Fate::closedAtOnce},
        {"twoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", refusal400("too many Host headers"),
         Fate::closedAtOnce},
        {"conflictingLengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         refusal400(), Fate::closedAtOnce},
        {"gzipCoding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
         testkit::refusal("501 Not Implemented", "Unsupported transfer encoding"), Fate::closedAtOnce},
        {"headersTooLarge", oversizedHeaderBlock(), testkit::refusal("431 Request Header Fields Too Large"),
         Fate::halfClosedThenClosed},
        // Refused as soon as the limit is passed, without waiting for the end of the block.
        {"headersTooLargeUnterminated", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1048576 + 8192, 'a'),
         testkit::refusal("431 Request Header Fields Too Large"), Fate::halfClosedThenClosed},
        {"declaredBodyAtLimit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 262144\r\n\r\n" + std::string(100, 'b'),
         greeting("1.1", "close"), Fate::halfClosedThenClosed},
        {"declaredBodyHuge", "PUT /up HTTP/1.1\r\nHost: a\r\nContent-Length: 10000000000\r\n\r\n",
         greeting("1.1", "close"), Fate::halfClosedThenClosed},
        {"declaredBodyAtLimitV10KeepAlive",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 262144\r\n\r\n", greeting("1.0", "close"),
         Fate::halfClosedThenClosed},
        {"chunkedBodyFoundTooLarge",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n40000\r\n" + std::string(262144, 'c') +
             "\r\n0\r\n\r\n",
         greeting("1.1", "close"), Fate::halfClosedThenClosed},
        // Nothing after broken chunking can be trusted to be a request.
        {"malformedChunkSize", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         greeting("1.1", "close"), Fate::closed},
        {"chunkWithoutItsLineEnd", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY",
         greeting("1.1", "close"), Fate::closed},
        {"optionsStarDeclaredBodyOverLimit",
         "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'o'), optionsStarTooLarge,
         Fate::halfClosedThenClosed},
        {"optionsStarChunkedBodyOverLimit",
         "OPTIONS * HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1001\r\n" + std::string(4097, 'o') +
             "\r\n0\r\n\r\n",
         optionsStarTooLarge, Fate::halfClosedThenClosed},
    };
    return table;
}

// Sends the request, reads the answer up to the end of input, and checks how
// long the socket goes on reading after that.
void expectFate(int port, const Case& k) {
    SCOPED_TRACE(k.name);
    auto c = connectLoopback(port);
    ASSERT_TRUE(c.connected()) << c.error();
    ASSERT_TRUE(c.send(k.request));
    testkit::ReadResult r = c.readToEnd();
    EXPECT_EQ(maskDate(r.bytes), k.response);
    ASSERT_EQ(r.end, End::eof) << "the answer must end with a clean end of input, not " << testkit::endName(r.end);
    std::optional<Millis> closedAfter = c.timeUntilClosed(delayAtMost);
    ASSERT_TRUE(closedAfter.has_value()) << "still reading " << delayAtMost.count() << " ms after the end of input";
    if (k.fate == Fate::closed) return;
    if (k.fate == Fate::closedAtOnce) {
        EXPECT_LT(*closedAfter, atOnceLimit) << "closed " << closedAfter->count() << " ms after the end of input";
    } else {
        EXPECT_GE(*closedAfter, delayAtLeast) << "closed " << closedAfter->count() << " ms after the half-close";
    }
}

TEST(ConnectionFate, RefusalsAndOversizedRequests) {
    for (const Case& k : endingCases()) expectFate(testkit::loopbackPort(), k);
}

TEST(ConnectionFate, DelayedCloseDoesNotHoldUpTheLoop) {
    // One loop serves everything here, so a delay that blocked it would hold
    // up the other connections' answers until the delayed closes were done.
    const int port = testkit::singleLoopPort();
    auto kept = connectLoopback(port);
    ASSERT_TRUE(kept.connected()) << kept.error();
    struct Lingering {
        testkit::RawClient client;
        Clock::time_point endOfInput;
    };
    std::vector<Lingering> lingering;
    for (int i = 0; i < 4; ++i) {
        auto c = connectLoopback(port);
        ASSERT_TRUE(c.connected()) << c.error();
        ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n"));
        testkit::ReadResult r = c.readToEnd();
        ASSERT_EQ(maskDate(r.bytes), greeting("1.1", "close"));
        ASSERT_EQ(r.end, End::eof);
        lingering.push_back({std::move(c), Clock::now()});
    }
    // A connection opened before the delays and one opened during them.
    auto fresh = connectLoopback(port);
    ASSERT_TRUE(fresh.connected()) << fresh.error();
    for (auto* c : {&kept, &fresh}) {
        ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        testkit::ReadResult r = c->readAtLeast(testkit::wireSize(greeting()));
        ASSERT_EQ(maskDate(r.bytes), greeting());
    }
    // Had a delay blocked the loop, these answers would have waited out at
    // least the last one.
    const auto answered = Clock::now();
    EXPECT_LT(answered - lingering.back().endOfInput, delayAtLeast)
        << "the other connections were answered only after a delayed close";
    for (auto& l : lingering) {
        std::optional<Millis> closedAfter = l.client.timeUntilClosed(delayAtMost);
        ASSERT_TRUE(closedAfter.has_value());
        EXPECT_GE(Clock::now() - l.endOfInput, delayAtLeast);
    }
}

TEST(ConnectionFate, IdleConnectionsStayOpen) {
    // Nothing is timed out: neither a connection that never sent a byte nor
    // one kept alive after an answer.
    const int port = testkit::loopbackPort();
    auto silent = connectLoopback(port);
    auto kept = connectLoopback(port);
    ASSERT_TRUE(silent.connected()) << silent.error();
    ASSERT_TRUE(kept.connected()) << kept.error();
    ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_EQ(maskDate(kept.readAtLeast(testkit::wireSize(greeting())).bytes), greeting());

    testkit::ReadResult quiet = silent.readFor(Millis(3000));
    EXPECT_EQ(quiet.end, End::open);
    EXPECT_EQ(quiet.bytes, "");
    quiet = kept.readFor(Millis(10));
    EXPECT_EQ(quiet.end, End::open);
    EXPECT_EQ(quiet.bytes, "");

    for (auto* c : {&silent, &kept}) {
        ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        testkit::ReadResult r = c->readAtLeast(testkit::wireSize(greeting()));
        EXPECT_EQ(maskDate(r.bytes), greeting());
        EXPECT_EQ(r.end, End::open);
    }
}

}  // namespace

// SPDX-License-Identifier: MIT
// Requests and answers on one connection over a real socket: keep-alive across
// many requests, pipelining, and the version and Connection rules that decide
// whether the connection outlives the answer.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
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

// The answer to a HEAD request: the greeting's header block with no body after it.
const std::string head11 = testkit::greetingHead();
const std::string optionsStar = testkit::optionsStar();
// The body length of 37 is 13 for the opening tag, 17 for the words, 4 for the closing tag, 1 for
// the full stop and 2 for the newlines. Changing the link or the text means changing the count
// too.
const std::string redirectToB =
    "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b\r\n"
    "Date: <date>\r\nContent-Length: 37\r\n\r\n<a href=\"/b\">Moved Permanently</a>.\n\n";

// Used for both tables, the requests that keep a connection open and those that end it. The table
// a row stands in says what must happen to the connection; the row itself only gives the bytes.
struct Exchange {
    const char* name;
    std::string request;
    std::string response;  // Date masked
};

// Requests that leave the connection open, each with its exact answer.
const std::vector<Exchange>& keptOpen() {
    // Built on the first call and then shared, so callers may hold the reference. Rows are sent
    // back to back on one connection, so a row whose answer ends the connection would cut off
    // those after it and belongs in the `ConnectionRules` table instead.
    static const std::vector<Exchange> table = {
        {"get", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", greeting()},
        {"head", "HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n", head11},
        {"postWithBody", "POST /any/path?q=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", greeting()},
        {"chunkedBody", "PUT / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         greeting()},
        {"madeUpMethod", "FROB /z HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n", greeting()},
        {"redirect", "GET /a/../b HTTP/1.1\r\nHost: a\r\n\r\n", redirectToB},
        {"optionsStar", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", optionsStar},
        {"v10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", greeting("1.0", "keep-alive")},
        {"v10KeepAliveAnyCase", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", greeting("1.0", "keep-alive")},
        {"v11KeepAliveNeedsNoHeader", "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", greeting()},
        {"v10KeepAliveWithBody", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc",
         greeting("1.0", "keep-alive")},
        {"v12CountsAs11", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", greeting()},
    };
    return table;
}

// Expects `c` to hold no answer and no end for a short while.
void expectIdleAndOpen(testkit::RawClient& c, const std::string& context) {
    // An exact comparison of the expected answers can't show that something extra is still on its
    // way, so the tests call this last to catch a surplus answer or a late close.
    testkit::ReadResult extra = c.readFor(Millis(100));
    EXPECT_EQ(extra.end, End::open) << context << ": " << testkit::endName(extra.end);
    EXPECT_EQ(extra.bytes, "") << context;
}

// Twenty rounds over twelve rows put 240 requests on one connection, each sent only after the
// previous answer was read. State left behind by one kind of request, such as a body or an
// HTTP/1.0 version, would show in the answer to the next.
TEST(KeepAlive, ManyRequestsOneAtATimeOnOneConnection) {
    auto c = connectLoopback(testkit::loopbackPort());
    ASSERT_TRUE(c.connected()) << c.error();
    const auto& table = keptOpen();
    for (int round = 0; round < 20; ++round) {
        for (const Exchange& x : table) {
            const std::string context = std::string(x.name) + " in round " + std::to_string(round);
            ASSERT_TRUE(c.send(x.request)) << context;
            testkit::ReadResult r = c.readAtLeast(testkit::wireSize(x.response));
            // These checks stop the test at once, since after one wrong or short answer the
            // leftover bytes would spoil each later comparison.
            ASSERT_EQ(maskDate(r.bytes), x.response) << context;
            ASSERT_EQ(r.end, End::open) << context;
        }
    }
    expectIdleAndOpen(c, "after the last answer");
}

// The same rows as above, but 36 requests go out before anything is read. Neighbouring rows often
// differ in their answers, so a swapped or missing one changes the joined text.
TEST(Pipelining, MixedRequestsInOneWriteAreAnsweredInOrder) {
    std::string requests, expected;
    for (int round = 0; round < 3; ++round) {
        for (const Exchange& x : keptOpen()) {
            requests += x.request;
            expected += x.response;
        }
    }
    auto c = connectLoopback(testkit::loopbackPort());
    ASSERT_TRUE(c.connected()) << c.error();
    ASSERT_TRUE(c.send(requests));
    testkit::ReadResult r = c.readAtLeast(testkit::wireSize(expected));
    EXPECT_EQ(maskDate(r.bytes), expected);
    expectIdleAndOpen(c, "after the last answer");
}

TEST(Pipelining, ThousandsOfRequestsInOneWrite) {
    // Far more answers than one batch of output, so the answers leave in
    // several sends while the rest of the requests wait in the buffer.
    constexpr int count = 4000;
    // The paths differ but the answers are the same, so this test checks that the number of
    // answers and their bytes are right; the mixed test above is the one that checks order.
    std::string requests, expected;
    for (int i = 0; i < count; ++i) {
        requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
        expected += greeting();
    }
    const std::size_t wireSize = testkit::wireSize(expected);
    auto c = connectLoopback(testkit::loopbackPort());
    ASSERT_TRUE(c.connected()) << c.error();
    ASSERT_TRUE(c.send(requests, Millis(10000)));
    testkit::ReadResult r = c.readAtLeast(wireSize, Millis(10000));
    // The size is checked first, so a short read reports how the connection stood instead of a
    // mismatch in the text. The full comparison then uses `EXPECT_TRUE` with `==`, which keeps
    // thousands of answers out of the failure message.
    ASSERT_EQ(r.bytes.size(), wireSize) << testkit::endName(r.end);
    EXPECT_TRUE(maskDate(r.bytes) == expected);
    expectIdleAndOpen(c, "after the last answer");
}

TEST(Pipelining, BodiesLargerThanOneReadBetweenRequests) {
    // Body bytes must never be taken for the next request, wherever a read
    // happens to end.
    const std::string requests = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 200000\r\n\r\n" +
                                 std::string(200000, 'G') + "GET / HTTP/1.1\r\nHost: a\r\n\r\n" +
                                 "PUT / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + "186a0\r\n" +
                                 std::string(100000, 'P') + "\r\n0\r\n\r\n" + "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n";
    // One group is a body with a length, a plain GET, a chunked body of 0x186a0 = 100000 bytes,
    // and a HEAD, hence three greetings and one bare header block.
    const std::string expected = greeting() + greeting() + greeting() + head11;
    auto c = connectLoopback(testkit::loopbackPort());
    ASSERT_TRUE(c.connected()) << c.error();
    // All three groups are sent before any answer is read, so the HEAD that ends one group is
    // followed directly by the POST that starts the next.
    for (int round = 0; round < 3; ++round) ASSERT_TRUE(c.send(requests));
    testkit::ReadResult r = c.readAtLeast(testkit::wireSize(expected + expected + expected));
    EXPECT_EQ(maskDate(r.bytes), expected + expected + expected);
    expectIdleAndOpen(c, "after the last answer");
}

// End of input can reach the server while many answers are still unsent. It must not be taken as a
// reason to drop them: all 3000 have to arrive before the connection ends.
TEST(Pipelining, AClientThatHalfClosesAfterManyRequestsGetsEveryAnswer) {
    constexpr int count = 3000;
    std::string requests, expected;
    for (int i = 0; i < count; ++i) {
        requests += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
        expected += greeting();
    }
    auto c = connectLoopback(testkit::loopbackPort());
    ASSERT_TRUE(c.connected()) << c.error();
    ASSERT_TRUE(c.send(requests, Millis(10000)));
    c.shutdownWrite();
    testkit::ReadResult r = c.readToEnd(Millis(10000));
    EXPECT_EQ(r.end, End::eof) << testkit::endName(r.end);
    ASSERT_EQ(r.bytes.size(), testkit::wireSize(expected));
    EXPECT_TRUE(maskDate(r.bytes) == expected);
}

TEST(Pipelining, AClientThatDoesNotReadHoldsUpOnlyItself) {
    // One loop serves both connections. The first sends far more requests
    // than its answers can fit in the socket buffers while it reads nothing:
    // the loop must keep what it couldn't send, stop reading that connection,
    // and go on serving the other one.
    const int port = testkit::singleLoopPort();
    constexpr int count = 60000;
    std::string requests, expected;
    for (int i = 0; i < count; ++i) {
        requests += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
        expected += greeting();
    }
    auto slow = testkit::RawClient::connectTo(testkit::loopback4, port, 4096);
    auto other = connectLoopback(port);
    ASSERT_TRUE(slow.connected()) << slow.error();
    ASSERT_TRUE(other.connected()) << other.error();
    bool sent = false;
    // The send needs its own thread. The requests come to 60000 × 27 = 1620000 bytes, and once the
    // server stops reading this connection, the call can't finish until someone reads the answers,
    // which the main thread does only later.
    std::thread sender([&] { sent = slow.send(requests, Millis(20000)); });
    // Gives the unread answers time to fill the buffers, so the other connection is tried while
    // the first one is already held up.
    std::this_thread::sleep_for(Millis(300));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        testkit::ReadResult r = other.readAtLeast(testkit::wireSize(greeting()));
        EXPECT_EQ(maskDate(r.bytes), greeting()) << "request " << i << " of the other connection";
    }
    // Reading must come before the join: it makes room for more answers, which lets the server
    // take in the remaining requests and the sender finish. `sent` is looked at only after the
    // join, which is what makes the other thread's write to it visible here.
    testkit::ReadResult r = slow.readAtLeast(testkit::wireSize(expected), Millis(20000));
    sender.join();
    EXPECT_TRUE(sent);
    ASSERT_EQ(r.bytes.size(), testkit::wireSize(expected)) << testkit::endName(r.end);
    EXPECT_TRUE(maskDate(r.bytes) == expected);
    expectIdleAndOpen(slow, "after the last answer");
}

TEST(Pipelining, NothingIsAnsweredAfterTheRequestThatEndsTheConnection) {
    struct Case {
        const char* name;
        std::string last;      // the request that ends the connection
        std::string response;  // its answer
    };
    // Two ways to end a connection: an explicit close in HTTP/1.1, and HTTP/1.0 without
    // keep-alive.
    const std::vector<Case> cases = {
        {"v11Close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", greeting("1.1", "close")},
        {"v10", "GET / HTTP/1.0\r\n\r\n", greeting("1.0")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = connectLoopback(testkit::loopbackPort());
        ASSERT_TRUE(c.connected()) << c.error();
        // The ending request sits between two ordinary ones in one write, so the third is probably
        // already in the server's buffer when it decides to close, and must still go unanswered.
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n" + k.last + "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        testkit::ReadResult r = c.readToEnd();
        EXPECT_EQ(maskDate(r.bytes), greeting() + k.response);
        // The unread third request may turn the close into a reset; either way
        // nothing follows the answer.
        EXPECT_NE(r.end, End::open);
    }
}

TEST(KeepAlive, ManyConnectionsAtOnce) {
    const int port = testkit::loopbackPort();
    std::vector<testkit::RawClient> clients;
    for (int i = 0; i < 300; ++i) {
        clients.push_back(connectLoopback(port));
        ASSERT_TRUE(clients.back().connected()) << "connection " << i << ": " << clients.back().error();
    }
    for (int round = 0; round < 2; ++round) {
        // Every client sends before any answer is read, so 300 requests are outstanding together.
        // The second round shows that the connections outlived the first.
        for (auto& c : clients) ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        for (std::size_t i = 0; i < clients.size(); ++i) {
            testkit::ReadResult r = clients[i].readAtLeast(testkit::wireSize(greeting()));
            ASSERT_EQ(maskDate(r.bytes), greeting()) << "connection " << i << " in round " << round;
        }
    }
}

TEST(KeepAlive, BurstsOfConnectionsFromManyClientsAtOnce) {
    // New connections arrive on every loop at the same moment, and the loops
    // may hand them to one another: every one must be served.
    const int port = testkit::loopbackPort();
    constexpr int clients = 6;
    constexpr int perClient = 60;
    // One slot per thread, sized before the threads start. Each thread writes only its own slot
    // and the main thread reads them after the joins, so no lock is needed. An empty string means
    // that the client had no failure.
    std::vector<std::string> failures(clients);
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run. A
        // fatal assertion would only leave the lambda, so failures are recorded as text and
        // reported from the main thread.
        threads.emplace_back([&failures, port, t] {
            // Keeps all 60 connections of this thread open until its last answer is read, so up to
            // 360 are open across the six threads.
            std::vector<testkit::RawClient> open;
            for (int i = 0; i < perClient; ++i) {
                open.push_back(connectLoopback(port));
                if (!open.back().connected() || !open.back().send("GET / HTTP/1.1\r\nHost: a\r\n\r\n")) {
                    failures[t] = "connection " + std::to_string(i) + " failed: " + open.back().error();
                    return;
                }
            }
            // Reading starts only once all of this thread's connections have sent, so the
            // accepting side gets its burst without waiting for answers in between.
            for (int i = 0; i < perClient; ++i) {
                testkit::ReadResult r = open[i].readAtLeast(testkit::wireSize(greeting()));
                if (maskDate(r.bytes) != greeting()) {
                    failures[t] =
                        "connection " + std::to_string(i) + " got \"" + r.bytes + "\", " + testkit::endName(r.end);
                    return;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < clients; ++t) EXPECT_EQ(failures[t], "") << "client " << t;
}

TEST(KeepAlive, LargeHeaderBlockWithinTheLimit) {
    // Far more than one input buffer, well under the header limit: the block
    // is gathered across many reads and the connection goes on afterwards.
    const std::string big = "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1000000, 'h') + "\r\n" +
                            "X-Many: " + std::string(30000, 'm') + "\r\n\r\n";
    auto c = connectLoopback(testkit::loopbackPort());
    ASSERT_TRUE(c.connected()) << c.error();
    // The second pass sends the same block on the same connection, which shows that the space and
    // the byte count used for the first one were released or reset.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(c.send(big));
        testkit::ReadResult r = c.readAtLeast(testkit::wireSize(greeting()));
        EXPECT_EQ(maskDate(r.bytes), greeting());
        EXPECT_EQ(r.end, End::open);
    }
    expectIdleAndOpen(c, "after the last answer");
}

// Parses an IMF-fixdate ("Mon, 21 Dec 2026 10:01:42 GMT") as UTC.
std::time_t parseDate(const std::string& value) {
    // Zeroed because `strptime` sets only the fields named in the format.
    std::tm tm{};
    const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // Text after the date counts as a failure too, not just a bad format. The -1 lies far below
    // any current time, so the caller's lower bound rejects it.
    if (end == nullptr || *end != '\0') return -1;
    // `timegm` reads the fields as UTC; `mktime` would shift the result by the machine's time
    // zone.
    return timegm(&tm);
}

std::string dateOf(const std::string& response) {
    // The search includes the line break before the name, so a header that merely ends in `Date`
    // can't match. The 8 added below is the length of that pattern: two for the break, four
    // letters, the colon and the space. A missing header gives an empty string, which `parseDate`
    // turns into -1.
    std::size_t at = response.find("\r\nDate: ");
    if (at == std::string::npos) return "";
    at += 8;
    return response.substr(at, response.find("\r\n", at) - at);
}

TEST(KeepAlive, EachAnswerIsDatedWhenItIsSent) {
    // The loop sat idle in between: its Date must not be left over from before.
    auto c = connectLoopback(testkit::loopbackPort());
    ASSERT_TRUE(c.connected()) << c.error();
    // Lower than any real date, so the first answer passes the comparison with its predecessor.
    std::time_t previous = -1;
    for (int i = 0; i < 2; ++i) {
        // Dates have whole seconds, so the pause must be longer than one for the next date to be
        // sure to differ: an answer at 10.0 s shows 10, and one at 11.5 s shows 11.
        if (i > 0) std::this_thread::sleep_for(Millis(1500));
        const std::time_t before = std::time(nullptr);
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        testkit::ReadResult r = c.readAtLeast(testkit::wireSize(greeting()));
        const std::time_t after = std::time(nullptr);
        ASSERT_EQ(maskDate(r.bytes), greeting());
        const std::time_t dated = parseDate(dateOf(r.bytes));
        // One second of slack on each side allows for clock readings that fall just across a
        // second. That slack alone could let a stale date through: with 100 left from the first
        // answer and the second request at 101, 100 still passes here, and only the comparison
        // with `previous` rejects it.
        EXPECT_GE(dated, before - 1) << dateOf(r.bytes);
        EXPECT_LE(dated, after + 1) << dateOf(r.bytes);
        EXPECT_GT(dated, previous) << dateOf(r.bytes);
        previous = dated;
    }
}

TEST(ConnectionRules, TheConnectionEndsAfterTheAnswer) {
    // The close is recognised in any case and as one token of a list, as in `upgrade, Close`.
    // HTTP/1.0 needs no header to end, and asking for close there gives the same answer as saying
    // nothing.
    const std::vector<Exchange> cases = {
        {"v10", "GET / HTTP/1.0\r\n\r\n", greeting("1.0")},
        {"v10WithHost", "GET /x HTTP/1.0\r\nHost: a\r\nAccept: */*\r\n\r\n", greeting("1.0")},
        {"v10Head", "HEAD / HTTP/1.0\r\n\r\n", testkit::greetingHead("1.0")},
        {"v11Close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", greeting("1.1", "close")},
        {"v11CloseAnyCase", "GET / HTTP/1.1\r\nHost: a\r\nConnection: CLOSE\r\n\r\n", greeting("1.1", "close")},
        {"v11CloseAmongTokens", "GET / HTTP/1.1\r\nHost: a\r\nConnection: upgrade, Close\r\n\r\n",
         greeting("1.1", "close")},
        {"v10WithClose", "GET / HTTP/1.0\r\nConnection: close\r\n\r\n", greeting("1.0")},
        // A body that would only be thrown away isn't waited for.
        {"v10WithUnsentBody", "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\n", greeting("1.0")},
        {"v11CloseWithUnsentBody", "POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 5\r\n\r\n",
         greeting("1.1", "close")},
        {"starTarget", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", testkit::closingEmpty("400 Bad Request")},
        {"http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", testkit::closingEmpty("400 Bad Request")},
        {"expectationFailed", "GET / HTTP/1.1\r\nHost: a\r\nExpect: something-else\r\n\r\n",
         testkit::closingEmpty("417 Expectation Failed")},
    };
    for (const Exchange& x : cases) {
        SCOPED_TRACE(x.name);
        // Each row needs a fresh connection, since its answer ends the one it used.
        auto c = connectLoopback(testkit::loopbackPort());
        ASSERT_TRUE(c.connected()) << c.error();
        ASSERT_TRUE(c.send(x.request));
        testkit::ReadResult r = c.readToEnd();
        EXPECT_EQ(maskDate(r.bytes), x.response);
        EXPECT_EQ(r.end, End::eof) << testkit::endName(r.end);
        // End of file alone would also appear if the server had shut down only its sending side.
        // This waits up to three seconds for the socket to be closed altogether.
        EXPECT_TRUE(c.timeUntilClosed(Millis(3000)).has_value()) << "the socket still reads after the end";
    }
}

}  // namespace

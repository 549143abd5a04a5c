// SPDX-License-Identifier: MIT
// Requests that arrive in pieces over time, and clients that half-close their
// side once the request is out.
#include <gtest/gtest.h>

#include <chrono>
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

// Cuts `bytes` into pieces of `size` bytes.
std::vector<std::string> pieces(const std::string& bytes, std::size_t size) {
    // Each piece is `size` bytes but the last, which holds what is left, because `substr` stops at
    // the end of the string: ten bytes cut by four give 4, 4 and 2. An empty string gives no
    // pieces at all. `size` must not be zero, or `at` would never move past the first byte.
    std::vector<std::string> out;
    for (std::size_t at = 0; at < bytes.size(); at += size) out.push_back(bytes.substr(at, size));
    return out;
}

// One request and the way it is cut up. `pieceSize` also decides how much is held back at the end,
// since the test withholds exactly the last piece until it has checked that no answer came.
struct SlowCase {
    const char* name;
    std::string request;
    std::size_t pieceSize;
    std::string response;  // Date masked
};

// Each request is sent up to its last piece, the connection is checked for silence, and only then
// does the rest go out. A server that answers from the headers alone, or drops a body still on its
// way, fails at one of these steps.
TEST(SlowRequests, AnsweredOnlyOnceTheLastPieceArrives) {
    std::string chunkedBody;
    // The size `a` is hexadecimal for the ten digits that follow. Chunks 0 to 9 take 21 bytes each
    // and the later ones 22, so cuts every 7 bytes shift by one per chunk in the second half and
    // fall inside size lines, extensions, data and line ends.
    for (int i = 0; i < 20; ++i) chunkedBody += "a;ext=" + std::to_string(i) + "\r\n0123456789\r\n";
    // The two rows just under the limit carry 262143 body bytes each. The chunked one gets there
    // as 0x20000 + 0x1ffff, that is 131072 + 131071, so the count has to run across chunks.
    const std::vector<SlowCase> cases = {
        {"lengthBodyByteByByte", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'x'), 1,
         greeting()},
        {"lengthBodyInPieces",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'y'), 5000, greeting()},
        {"lengthBodyJustUnderTheReadLimit",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 262143\r\n\r\n" + std::string(262143, 'z'), 65536, greeting()},
        {"chunkedBodyJustUnderTheReadLimit",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n20000\r\n" + std::string(131072, 'z') +
             "\r\n1ffff\r\n" + std::string(131071, 'z') + "\r\n0\r\n\r\n",
         65536, greeting()},
        {"chunkedBodyCutAnywhere",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody + "0\r\nX-T: 1\r\n\r\n", 7,
         greeting()},
        {"headerBlockByteByByte", "GET /slow HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n", 1, greeting()},
        {"optionsStarBodyInPieces",
         "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'o'), 512,
         testkit::optionsStar()},
    };
    const int port = testkit::loopbackPort();
    for (const SlowCase& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = connectLoopback(port);
        ASSERT_TRUE(c.connected()) << c.error();
        std::vector<std::string> parts = pieces(k.request, k.pieceSize);
        // Stops one short to keep the last piece back. Writing it as `i + 1 < size` also avoids
        // the unsigned wraparound that `size - 1` would have on an empty list.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            ASSERT_TRUE(c.send(parts[i]));
            // A pause after every eighth piece lets the server read what it has so far, so the
            // request really is spread over several reads. The 88-byte request sent byte by byte
            // pauses 11 times, about 55 ms in all.
            std::this_thread::sleep_for(Millis(i % 8 == 0 ? 5 : 0));
        }
        testkit::ReadResult early = c.readFor(Millis(100));
        ASSERT_EQ(early.bytes, "") << "answered before the request was complete";
        ASSERT_EQ(early.end, End::open);
        ASSERT_TRUE(c.send(parts.back()));
        // The expected text holds a masked date, so its own length is not what arrives. `wireSize`
        // gives the length with a real date in place, and `maskDate` then makes the received bytes
        // comparable.
        testkit::ReadResult r = c.readAtLeast(testkit::wireSize(k.response));
        EXPECT_EQ(maskDate(r.bytes), k.response);
        // The body was read to its end: the connection serves the next request.
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        r = c.readAtLeast(testkit::wireSize(greeting()));
        EXPECT_EQ(maskDate(r.bytes), greeting());
        EXPECT_EQ(r.end, End::open);
    }
}

TEST(ExpectContinue, AnsweredWithoutWaitingThenTheBodyIsReadBeforeClosing) {
    struct Case {
        const char* name;
        std::string head;
        std::string body;  // sent after the answer came; the connection ends once it is read
    };
    // A length of 262144 is the largest that is still waited for; the next test sends one more.
    // The chunked row spells the expectation `100-Continue`, so the match must ignore case.
    const std::vector<Case> cases = {
        {"length", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", "0123456789"},
        {"lengthAtTheReadLimit", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 262144\r\n\r\n",
         std::string(262144, 'b')},
        {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n",
         "5\r\nhello\r\n0\r\n\r\n"},
    };
    const int port = testkit::loopbackPort();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = connectLoopback(port);
        ASSERT_TRUE(c.connected()) << c.error();
        ASSERT_TRUE(c.send(k.head));
        // No "100 Continue": the answer itself comes, and the connection waits for the body.
        testkit::ReadResult r = c.readAtLeast(testkit::wireSize(greeting("1.1", "close")));
        EXPECT_EQ(maskDate(r.bytes), greeting("1.1", "close"));
        ASSERT_EQ(r.end, End::open);
        // Silence here shows two things: no second answer follows the first, and the announced
        // close is put off while the body is outstanding.
        r = c.readFor(Millis(100));
        EXPECT_EQ(r.bytes, "");
        ASSERT_EQ(r.end, End::open) << "closed before the body came";
        ASSERT_TRUE(c.send(k.body));
        // The end must be an orderly one. Closing a TCP socket with unread input can send a reset
        // instead, so a plain end of file goes with the body having been consumed first.
        r = c.readToEnd();
        EXPECT_EQ(r.bytes, "");
        EXPECT_EQ(r.end, End::eof) << testkit::endName(r.end);
    }
}

TEST(ExpectContinue, ABodyOverTheReadLimitIsNotWaitedFor) {
    auto c = connectLoopback(testkit::loopbackPort());
    ASSERT_TRUE(c.connected()) << c.error();
    // One byte over the limit, and no body byte is ever sent, so the decision must come from the
    // declared length. A server that waited would leave `readToEnd` without its end of file.
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 262145\r\n\r\n"));
    testkit::ReadResult r = c.readToEnd();
    EXPECT_EQ(maskDate(r.bytes), greeting("1.1", "close"));
    EXPECT_EQ(r.end, End::eof) << testkit::endName(r.end);
}

TEST(HalfClosingClient, StillGetsTheAnswersToCompleteRequests) {
    struct Case {
        const char* name;
        std::string requests;
        std::string responses;  // Date masked
    };
    // In `pipelined`, the HTTP/1.0 request comes last because it would end the connection anyway.
    // In `v10KeepAlive` the answer still says keep-alive, as the request asked, though the
    // client's end of input closes the connection afterwards.
    const std::vector<Case> cases = {
        {"get", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", greeting()},
        {"postWithBody", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", greeting()},
        {"chunkedBody", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         greeting()},
        {"pipelined", "GET / HTTP/1.1\r\nHost: a\r\n\r\nHEAD / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.0\r\n\r\n",
         greeting() + testkit::greetingHead() + greeting("1.0")},
        {"v10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", greeting("1.0", "keep-alive")},
        // End of input in the middle of a header block gets no answer.
        {"incompleteHeaderBlock", "GET / HTTP/1.1\r\nHost: a\r\n", ""},
        {"completeThenIncomplete", "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTT", greeting()},
    };
    const int port = testkit::loopbackPort();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = connectLoopback(port);
        ASSERT_TRUE(c.connected()) << c.error();
        ASSERT_TRUE(c.send(k.requests));
        // Only the sending direction is shut, after all the requests are queued, so the server
        // reads them first and then meets end of input while the client can still receive.
        c.shutdownWrite();
        testkit::ReadResult r = c.readToEnd();
        EXPECT_EQ(maskDate(r.bytes), k.responses);
        EXPECT_EQ(r.end, End::eof) << testkit::endName(r.end);
    }
}

}  // namespace

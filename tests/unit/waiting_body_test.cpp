// SPDX-License-Identifier: MIT
// A connection waiting for the rest of its body keeps only its header block;
// the engine's request scratch serves every other connection meanwhile. When
// the body is in, the answer must come from the waiting request's own header
// block, whatever the other connections sent.
#include <string>

#include "engine_table.hpp"

namespace enginetable {
namespace {

using Engine = http::detail::MemoryDriver;
using Outcome = http::detail::Outcome;

struct Waiting {
    const char* name;
    const char* head;  // header block and the body's first bytes
    const char* rest;  // the rest of the body
    std::string answer;
};

TEST(WaitingBody, AnswersFromItsOwnHeaderBlock) {
    const Waiting rows[] = {
        {"Redirect", "POST /a//b%20c?q=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc", "def",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b%20c?q=1\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        {"Version10KeepAlive", "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\nab", "cd",
         hello10KeepAlive},
        {"Chunked", "PUT /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", "c\r\n0\r\n\r\n",
         hello11},
        {"OptionsStar", "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n", "abc", testkit::optionsStar()},
    };
    // What the other connections send meanwhile: requests that fill the
    // scratch with other paths, versions, headers and answers.
    const char* others[] = {
        "GET /%41%42//c?z HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
        "HEAD http://example.com/../other HTTP/1.1\r\nHost: y\r\nConnection: close\r\n\r\n",
        "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
        "POST /p HTTP/1.1\r\nHost: z\r\nContent-Length: 3\r\nX-A: 1\r\nX-B: 2\r\n\r\nxyz",
        "GET / HTTP/1.1\r\n\r\n",
    };
    for (const Waiting& row : rows) {
        SCOPED_TRACE(row.name);
        Engine engine(greetingRouter());
        http::detail::Connection* waiting = engine.open();
        std::string out;
        ASSERT_EQ(Outcome::keep, engine.feed(waiting, row.head, out));
        ASSERT_EQ("", out) << "answered before the body was in";
        for (const char* other : others) {
            http::detail::Connection* c = engine.open();
            std::string ignored;
            engine.feed(c, other, ignored);
            engine.close(c);
        }
        Outcome f = engine.feed(waiting, row.rest, out);
        EXPECT_TRUE(sameBytes(row.answer, maskDates(out)));
        EXPECT_EQ(Outcome::keep, f);
        engine.close(waiting);
    }
}

// A header block that ends exactly at the end of the input buffer: the next
// read first moves the block to the buffer's start (when a request came before
// it) or into a larger buffer (when it fills the buffer alone). The answer is
// still that of the block, decoded path and all.
TEST(WaitingBody, AnswersFromItsOwnHeaderBlockAfterTheBufferMoves) {
    constexpr std::size_t bufferBytes = 16384 - 8;
    const std::string before = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string redirect =
        "HTTP/1.1 301 Moved Permanently\r\nLocation: /mA/x?q\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
    // A POST header block of exactly `size` bytes.
    auto block = [](std::size_t size) {
        const std::string head = "POST /m%41//x?q HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nX-Pad: ";
        return head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
    };
    struct Row {
        const char* name;
        std::string head;
        std::string answeredFirst;
    };
    const Row rows[] = {
        {"Compacted", before + block(bufferBytes - before.size()), hello11},
        {"Grown", block(bufferBytes), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Engine engine(greetingRouter());
        http::detail::Connection* waiting = engine.open();
        std::string out;
        ASSERT_EQ(Outcome::keep, engine.feed(waiting, row.head, out));
        ASSERT_TRUE(sameBytes(row.answeredFirst, maskDates(out)));
        http::detail::Connection* other = engine.open();
        std::string ignored;
        engine.feed(other, "GET /%41%42//c?z HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", ignored);
        engine.close(other);
        out.clear();
        EXPECT_EQ(Outcome::keep, engine.feed(waiting, "a", out));
        EXPECT_EQ("", out);
        EXPECT_EQ(Outcome::keep, engine.feed(waiting, "bc", out));
        EXPECT_TRUE(sameBytes(redirect, maskDates(out)));
        engine.close(waiting);
    }
}

}  // namespace
}  // namespace enginetable

// SPDX-License-Identifier: MIT
// Clients that misbehave at the socket level: they reset, half-close, trickle,
// send huge header blocks, vanish, or pipeline without reading. The server
// answers each as far as it is owed an answer, and goes on serving others.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "answers.hpp"
#include "http/detail/parser.hpp"
#include "in_process_server.hpp"
#include "raw_client.hpp"

namespace faults {
namespace {

using testkit::End;
using testkit::endName;
using testkit::greeting;
using testkit::maskDate;
using testkit::Millis;
using testkit::RawClient;
using testkit::ReadResult;
using testkit::wireSize;

const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

class Abuse : public ::testing::Test {
protected:
    int port = testkit::loopbackPort();

    // A new, well-behaved client still gets the greeting.
    void expectServesFreshClient() {
        RawClient c = testkit::connectLoopback(port);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(get));
        ReadResult got = c.readAtLeast(wireSize(greeting()));
        EXPECT_EQ(maskDate(got.bytes), greeting()) << "stream " << endName(got.end);
    }
};

// Resets while the server is reading a request, a body, or writing its answer.
TEST_F(Abuse, ResetMidRequest) {
    const std::string prefixes[] = {
        "G",
        "GET / HTTP/1.1\r\nHo",
        "GET / HTTP/1.1\r\nHost: x\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nTrailer: a",
        "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\nabc",
        get,  // whole, but the answer is never read
    };
    for (const std::string& prefix : prefixes) {
        SCOPED_TRACE(prefix);
        for (int pause = 0; pause < 2; ++pause) {
            RawClient c = testkit::connectLoopback(port);
            ASSERT_TRUE(c.connected());
            ASSERT_TRUE(c.send(prefix));
            // With a pause the server has read the bytes before the reset;
            // without one the reset may come in the same read.
            if (pause) std::this_thread::sleep_for(Millis(20));
            c.reset();
        }
        expectServesFreshClient();
    }
}

TEST_F(Abuse, ResetMidResponse) {
    // Enough pipelined requests that the answers overflow the socket buffers,
    // so the server still has output queued when the reset arrives.
    std::string burst;
    for (int i = 0; i < 20000; ++i) burst += get;
    for (int round = 0; round < 4; ++round) {
        RawClient c = testkit::connectLoopback(port);
        ASSERT_TRUE(c.connected());
        ASSERT_GT(c.sendSome(burst), 0u);
        ReadResult some = c.readAtLeast(round * 50000 + 1);
        ASSERT_FALSE(some.bytes.empty());
        EXPECT_EQ(maskDate(some.bytes.substr(0, wireSize(greeting()))), greeting());
        c.reset();
    }
    // A reset while the server lingers after refusing an over-large header block.
    {
        RawClient c = testkit::connectLoopback(port);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nX: " + std::string(http::parser::maxHeaderBytes, 'a')));
        c.readAtLeast(1);
        c.reset();
    }
    expectServesFreshClient();
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

struct HalfClose {
    const char* name;
    std::string sent;
    std::string answer;  // Date masked; then end of stream
};

TEST_F(Abuse, HalfCloseRightAfterSending) {
    const std::string g = greeting(), gc = greeting("1.1", "close");
    const HalfClose cases[] = {
        {"one_request", get, g},
        {"three_pipelined", get + get + get, g + g + g},
        // More answers than the socket buffers hold: all are sent before the close.
        {"many_pipelined", repeat(get, 20000), repeat(g, 20000)},
        {"with_body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", g},
        {"chunked_body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", g},
        {"closing_request", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", gc},
        // The header block never ended: no answer.
        {"headers_cut_short", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
        {"request_line_cut_short", "GET / HTT", ""},
        {"answered_then_cut_short", get + "GET / HTTP/1.1\r\n", g},
        // The body ended early: answered on this connection, then it ends.
        {"body_cut_short", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", gc},
        {"chunked_body_cut_short", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", gc},
        {"options_body_cut_short", "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
         testkit::optionsStar("1.1", "close")},
    };
    for (const HalfClose& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client = testkit::connectLoopback(port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.sent));
        client.shutdownWrite();
        ReadResult got = client.readToEnd();
        EXPECT_EQ(maskDate(got.bytes), c.answer);
        EXPECT_EQ(got.end, End::eof);
    }
    expectServesFreshClient();
}

TEST_F(Abuse, OneByteAtATime) {
    const std::string g = greeting();
    const std::string chunked =
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3;ext=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: t\r\n\r\n";
    const std::string moved =
        "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /a/b\r\n"
        "Date: <date>\r\nContent-Length: 39\r\n\r\n<a href=\"/a/b\">Moved Permanently</a>.\n\n";
    const HalfClose cases[] = {
        {"get", get, g},
        {"body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", g},
        {"chunked_body", chunked, g},
        {"pipelined", get + chunked + get, g + g + g},
        {"redirect", "GET /a/./b HTTP/1.1\r\nHost: x\r\n\r\n", moved},
        {"refused", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", testkit::refusal("400 Bad Request")},
    };
    for (const HalfClose& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client = testkit::connectLoopback(port);
        ASSERT_TRUE(client.connected());
        // A refusal may come, and the connection close, as soon as the faulty
        // line is whole: the bytes after it may find no one to take them.
        const bool sent = client.sendSlowly(c.sent, 1, Millis(1));
        ReadResult got = client.readAtLeast(wireSize(c.answer));
        EXPECT_EQ(maskDate(got.bytes), c.answer);
        // Bytes it didn't take: the server must have ended the stream.
        if (!sent && got.end == End::open) {
            EXPECT_NE(client.readToEnd().end, End::open);
        }
    }
    expectServesFreshClient();
}

// A header block of exactly `size` bytes, blank line included, in lines of about 1 KiB.
std::string headerBlock(std::size_t size) {
    std::string block = "GET / HTTP/1.1\r\nHost: x\r\n";
    const std::string line = "X-Fill: " + std::string(1000, 'v') + "\r\n";
    const std::string_view last = "X-Last: ";
    // Whole lines while one more still leaves room for the last, which takes the rest.
    while (block.size() + line.size() + last.size() + 4 <= size) block += line;
    const std::size_t rest = size - block.size() - last.size() - 4;
    block.append(last).append(rest, 'v').append("\r\n\r\n");
    return block;
}

TEST_F(Abuse, MegabyteOfHeadersSentSlowly) {
    const std::size_t limit = 1048576 + 4096;
    const std::string tooLarge = testkit::refusal("431 Request Header Fields Too Large");
    // One field, or a request line, long enough that the block is `size` bytes.
    auto oneField = [](std::size_t size) {
        std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
        return head + std::string(size - head.size() - 4, 'v') + "\r\n\r\n";
    };
    auto longTarget = [](std::size_t size) {
        const std::string_view tail = " HTTP/1.1\r\nHost: x\r\n\r\n";
        std::string block = "GET /";
        block.append(size - tail.size() - block.size(), 'p').append(tail);
        return block;
    };
    struct Block {
        const char* name;
        std::string bytes;
        std::string answer;  // Date masked
    };
    const Block blocks[] = {
        {"fields_at_limit", headerBlock(limit), greeting()},
        {"fields_over_limit", headerBlock(limit + 1), tooLarge},
        {"one_field_at_limit", oneField(limit), greeting()},
        {"one_field_over_limit", oneField(limit + 1), tooLarge},
        {"request_line_at_limit", longTarget(limit), greeting()},
        {"request_line_over_limit", longTarget(limit + 1), tooLarge},
        {"request_line_never_ends", "GET /" + std::string(limit, 'p'), tooLarge},
    };
    for (const Block& b : blocks) {
        SCOPED_TRACE(b.name);
        if (b.answer == greeting()) {
            ASSERT_EQ(b.bytes.size(), limit);
        }
        RawClient c = testkit::connectLoopback(port);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.sendSlowly(b.bytes, 8192, Millis(1)));
        if (b.answer == greeting()) {
            EXPECT_EQ(maskDate(c.readAtLeast(wireSize(greeting())).bytes), greeting());
        } else {
            ReadResult got = c.readToEnd();
            EXPECT_EQ(got.bytes, tooLarge);
            EXPECT_EQ(got.end, End::eof);
        }
    }
    expectServesFreshClient();
}

TEST_F(Abuse, ClientsThatVanish) {
    std::string burst;
    for (int i = 0; i < 20000; ++i) burst += get;
    const std::string stalls[] = {
        "",
        "GET / HTTP/1.1\r\nHost",
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab",
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100\r\nab",
        "GET / HTTP/1.1\r\nX: " + std::string(100000, 'a'),
        get,    // answered, then idle, the answer never read
        burst,  // the answers fill the buffers and the server waits to write
    };
    // Several of each, so that every event loop holds some. Half of them finally
    // go with a reset, the others with their end of input.
    std::vector<std::pair<RawClient, bool>> gone;
    for (int round = 0; round < 8; ++round) {
        for (const std::string& s : stalls) {
            RawClient c = testkit::connectLoopback(port);
            ASSERT_TRUE(c.connected());
            int small = 4096;
            setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            if (!s.empty()) c.sendSome(s);
            gone.emplace_back(std::move(c), round % 2 == 0);
        }
    }
    std::this_thread::sleep_for(Millis(100));
    for (int i = 0; i < 32; ++i) expectServesFreshClient();
    for (auto& [c, resetToLeave] : gone) {
        if (resetToLeave) c.reset();
    }
    gone.clear();
    std::this_thread::sleep_for(Millis(100));
    for (int i = 0; i < 32; ++i) expectServesFreshClient();
}

// Under AddressSanitizer or ThreadSanitizer, quarantine and shadow memory make
// the resident set say nothing about what the server keeps, and everything runs
// several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FAULTS_INSTRUMENTED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FAULTS_INSTRUMENTED 1
#endif
#endif
#ifndef FAULTS_INSTRUMENTED
#define FAULTS_INSTRUMENTED 0
#endif
constexpr bool instrumented = FAULTS_INSTRUMENTED;

// The resident set of this process, which is the server's too.
std::size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

// Checks the answers in order as they arrive: request i asks for /p/i/. and is
// redirected to /p/i, except every fourth, which is greeted.
class AnswerChecker {
public:
    static std::string request(std::size_t i) {
        if (i % 4 == 3) return "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        return "GET /p/" + std::to_string(i) + "/. HTTP/1.1\r\nHost: x\r\n\r\n";
    }

    // Consumes every complete answer in `in`. False at the first wrong one.
    bool consume(std::string& in) {
        std::size_t at = 0;
        for (;;) {
            std::size_t end = in.find("\r\n\r\n", at);
            if (end == std::string::npos) break;
            std::string_view head(in.data() + at, end + 4 - at);
            std::size_t cl = head.find("\r\nContent-Length: ");
            if (cl == std::string_view::npos) return fail("no Content-Length", head);
            std::size_t length = 0;
            std::from_chars(head.data() + cl + 18, head.data() + head.size(), length);
            if (in.size() < end + 4 + length) break;
            std::string answer = maskDate(std::string_view(in.data() + at, end + 4 + length - at));
            std::string want = expected(checked_);
            if (answer != want) return fail("answer " + std::to_string(checked_) + " differs", answer);
            ++checked_;
            at = end + 4 + length;
        }
        in.erase(0, at);
        return true;
    }
    std::size_t checked() const { return checked_; }
    const std::string& error() const { return error_; }

private:
    static std::string expected(std::size_t i) {
        if (i % 4 == 3) return greeting();
        std::string path = "/p/" + std::to_string(i);
        std::string body = "<a href=\"" + path + "\">Moved Permanently</a>.\n\n";
        return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + path +
               "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    bool fail(const std::string& why, std::string_view answer) {
        error_ = why + ": " + std::string(answer.substr(0, 400));
        return false;
    }
    std::size_t checked_ = 0;
    std::string error_;
};

TEST_F(Abuse, PipelinerThatDoesNotRead) {
    // Bytes of requests: many times what the socket buffers hold either way.
    constexpr std::size_t total = (instrumented ? 4 : 20) * 1024 * 1024;
    constexpr std::size_t rssBound = 48 * 1024 * 1024;
    expectServesFreshClient();
    const std::size_t rssBefore = residentBytes();

    RawClient c = testkit::connectLoopback(port);
    ASSERT_TRUE(c.connected());
    // Small client buffers, so that what piles up is on the server's side.
    int small = 65536;
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    std::size_t next = 0;  // the next request to queue
    std::size_t sent = 0;
    std::string queued;
    auto refill = [&] {
        while (queued.size() < 65536 && sent + queued.size() < total) queued += AnswerChecker::request(next++);
    };
    auto sendSome = [&] {
        refill();
        std::size_t n = c.sendSome(queued);
        queued.erase(0, n);
        sent += n;
        return n;
    };

    // Without reading: the writes stall once the buffers are full.
    using Clock = std::chrono::steady_clock;
    auto quietSince = Clock::now();
    while (sent < total && Clock::now() - quietSince < Millis(500)) {
        if (sendSome() > 0) {
            quietSince = Clock::now();
        } else {
            pollfd p{c.fd(), POLLOUT, 0};
            poll(&p, 1, 50);
        }
    }
    const std::size_t sentWhileStalled = sent;
    const std::size_t rssStalled = residentBytes();
    EXPECT_LT(sentWhileStalled, total) << "the server kept reading while its answers were not drained";
    if (!instrumented) {
        EXPECT_LT(rssStalled, rssBefore + rssBound);
    }

    // Now read as well: every answer comes, complete and in order.
    AnswerChecker checker;
    std::string in;
    std::size_t rssPeak = rssStalled;
    const auto deadline = Clock::now() + std::chrono::seconds(40);
    bool ok = true;
    while (Clock::now() < deadline) {
        if (sent < total) sendSome();
        End end = c.readAvailable(in);
        ok = checker.consume(in);
        if (!ok || end != End::open) break;
        if (sent >= total && queued.empty() && checker.checked() == next) break;
        if (checker.checked() % 4096 == 0) rssPeak = std::max(rssPeak, residentBytes());
        pollfd p{c.fd(), static_cast<short>(POLLIN | (sent < total ? POLLOUT : 0)), 0};
        poll(&p, 1, 100);
    }
    rssPeak = std::max(rssPeak, residentBytes());
    ASSERT_TRUE(ok) << checker.error();
    EXPECT_GE(sent, total);
    EXPECT_EQ(checker.checked(), next) << "answers missing";
    if (!instrumented) {
        EXPECT_LT(rssPeak, rssBefore + rssBound);
    }
    RecordProperty("requests", static_cast<int>(next));
    RecordProperty("bytes_sent_before_stall", static_cast<int>(sentWhileStalled));
    RecordProperty("rss_growth_kib", static_cast<int>((rssPeak - std::min(rssPeak, rssBefore)) / 1024));
    expectServesFreshClient();
}

}  // namespace
}  // namespace faults

// SPDX-License-Identifier: MIT
// The client memory budget on one engine, driven in memory: when a read, an
// answer's scratch or output a client doesn't read would take the total over
// it, the connection holding the most is ended, whichever connection needed
// the room: an unfinished request with the fixed 431 answer and the
// half-close, a connection holding only output closed. A request that
// completes gives its bytes back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine_table.hpp"
#include "http/detail/client_memory.hpp"
#include "http/detail/memory_driver.hpp"
#include "http/detail/pod_memory.hpp"

namespace enginetable {
namespace {

using Outcome = http::detail::Outcome;

const std::string tooLarge = refusal("431 Request Header Fields Too Large");
// An unfinished header block that outgrows a plain input buffer.
const std::string bigUnfinished = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b');
const std::string smallUnfinished = "GET / HTTP/1.1\r\nHost: x\r\n";

class Budget : public testing::Test {
protected:
    // Room for three plain buffers (16 KiB each) and a little more.
    http::detail::ClientMemory memory_{56 * 1024, 1};
    http::detail::MemoryDriver engine_{greetingRouter(), &memory_, 0};
};

TEST_F(Budget, TheLargestHolderIsRefusedWhenAnotherNeedsRoom) {
    auto* big = engine_.open();
    auto* small = engine_.open();
    auto* newcomer = engine_.open();
    std::string outBig, outSmall, outNew;
    ASSERT_EQ(Outcome::keep, engine_.feed(big, bigUnfinished, outBig));
    ASSERT_EQ(Outcome::keep, engine_.feed(small, smallUnfinished, outSmall));
    // The newcomer's first buffer doesn't fit: the big block is refused for it.
    EXPECT_EQ(Outcome::keep, engine_.feed(newcomer, smallUnfinished, outNew));
    EXPECT_EQ(Outcome::linger, engine_.feed(big, "", outBig));
    EXPECT_TRUE(sameBytes(tooLarge, outBig));
    EXPECT_LE(memory_.used(), memory_.limit());
    // The others go on as if nothing had happened.
    EXPECT_EQ(Outcome::keep, engine_.feed(small, "\r\n", outSmall));
    EXPECT_TRUE(sameBytes(hello11, maskDates(outSmall)));
    EXPECT_EQ(Outcome::keep, engine_.feed(newcomer, "\r\n", outNew));
    EXPECT_TRUE(sameBytes(hello11, maskDates(outNew)));
    for (auto* c : {big, small, newcomer}) engine_.close(c);
    EXPECT_LE(memory_.used(), 2 * memory_.chunk()) << "the budget is given back, but for one spare grant";
}

TEST_F(Budget, TheReaderIsRefusedWhenItHoldsTheMost) {
    auto* a = engine_.open();
    auto* b = engine_.open();
    std::string outA, outB;
    ASSERT_EQ(Outcome::keep, engine_.feed(a, smallUnfinished, outA));
    ASSERT_EQ(Outcome::keep, engine_.feed(b, smallUnfinished, outB));
    // `a` grows past what is left: nobody holds more than it, so it is refused.
    EXPECT_EQ(Outcome::linger, engine_.feed(a, "X-Big: " + std::string(40000, 'b'), outA));
    EXPECT_TRUE(sameBytes(tooLarge, outA));
    EXPECT_EQ(Outcome::keep, engine_.feed(b, "\r\n", outB));
    EXPECT_TRUE(sameBytes(hello11, maskDates(outB)));
    engine_.close(a);
    engine_.close(b);
}

TEST_F(Budget, CompletedRequestsGiveTheirBytesBack) {
    // Ten big requests one after the other, each in a buffer grown past the
    // plain size: each completes, so none counts against the next.
    auto* c = engine_.open();
    std::string out, expected;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(Outcome::keep, engine_.feed(c, bigUnfinished + "\r\n\r\n", out));
        expected += hello11;
    }
    EXPECT_TRUE(sameBytes(expected, maskDates(out)));
    engine_.close(c);
    EXPECT_LE(memory_.used(), 2 * memory_.chunk());
}

// Another loop asks this one to end its largest holder, as it saw it. By the
// time this loop looks, that holder may have finished on its own: a small
// unfinished request, now the largest here, is not refused for a view out of
// date. A holder as large as the one seen still is.
TEST(BudgetAcrossLoops, AShedAskedForAHolderNowGoneEndsNoSmallerOne) {
    http::detail::ClientMemory memory(256 * 1024, 2);
    http::detail::MemoryDriver loop{greetingRouter(), &memory, 1};
    auto* big = loop.open();
    auto* trickler = loop.open();
    std::string outBig, outTrickler;
    ASSERT_EQ(Outcome::keep, loop.feed(big, bigUnfinished, outBig));
    ASSERT_EQ(Outcome::keep, loop.feed(trickler, smallUnfinished, outTrickler));
    std::uint32_t seen = 0;
    ASSERT_EQ(1, memory.largestLoop(seen));
    memory.requestShed(1, seen);
    ASSERT_EQ(Outcome::keep, loop.feed(big, "\r\n\r\n", outBig));
    loop.engine().shedLargest(memory.takeShedRequest(1));
    EXPECT_EQ(Outcome::keep, loop.feed(trickler, "\r\n", outTrickler));
    EXPECT_TRUE(sameBytes(hello11, maskDates(outTrickler)));

    outBig.clear();
    ASSERT_EQ(Outcome::keep, loop.feed(big, bigUnfinished, outBig));
    ASSERT_EQ(1, memory.largestLoop(seen));
    memory.requestShed(1, seen);
    loop.engine().shedLargest(memory.takeShedRequest(1));
    EXPECT_EQ(Outcome::linger, loop.feed(big, "", outBig));
    EXPECT_TRUE(sameBytes(tooLarge, outBig));
    for (auto* c : {big, trickler}) loop.close(c);
}

// A GET whose target is not in clean form: its answer is a 301 whose body
// escapes every '&' of the query, five bytes for one.
std::string dirtyGet(std::size_t queryBytes, std::size_t padBytes = 0) {
    std::string r = "GET /a/../b?" + std::string(queryBytes, '&') + " HTTP/1.1\r\nHost: x\r\n";
    if (padBytes > 0) r += "X-Pad: " + std::string(padBytes, 'p') + "\r\n";
    return r + "\r\n";
}

bool startsWithRedirect(const std::string& out) { return out.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0) == 0; }

// A connection whose request has been answered is never sent a refusal for a
// request it didn't make. Its header block grew its input buffer; its answer
// waits unread. When another connection needs room, the answered one may
// lose its connection, but its output is the 301 and nothing after it.
TEST_F(Budget, AnAnsweredConnectionIsNeverRefused) {
    auto* answered = engine_.open();
    auto* grower = engine_.open();
    ASSERT_EQ(Outcome::keep, engine_.feedUnread(answered, dirtyGet(10, 20000)));
    std::string outGrower;
    EXPECT_EQ(Outcome::linger, engine_.feed(grower, bigUnfinished + std::string(20000, 'b'), outGrower));
    EXPECT_TRUE(sameBytes(tooLarge, outGrower)) << "the unfinished request holds the most";
    std::string outAnswered;
    engine_.feed(answered, "", outAnswered);
    EXPECT_TRUE(startsWithRedirect(outAnswered));
    EXPECT_EQ(std::string::npos, outAnswered.find("431")) << outAnswered.substr(0, 200);
    for (auto* c : {answered, grower}) engine_.close(c);
    EXPECT_LE(memory_.used(), 2 * memory_.chunk());
}

class OutputBudget : public testing::Test {
protected:
    // Room for the buffer and the stream of one answer to a 120,000-byte
    // target not in clean form, but not for that and another one's unread answer.
    http::detail::ClientMemory memory_{600 * 1024, 1};
    http::detail::MemoryDriver engine_{greetingRouter(), &memory_, 0};
};

// Output a client doesn't read counts, and an answer not yet begun never
// costs another client the answer it is reading: a second redirect whose
// scratch doesn't fit beside the first one's unread answer is refused with
// the 431, and the first client still reads its whole answer.
TEST_F(OutputBudget, AnAnswerNotBegunNeverCutsAnotherOnesOutput) {
    auto* slow = engine_.open();
    ASSERT_EQ(Outcome::keep, engine_.feedUnread(slow, dirtyGet(120000)));
    EXPECT_GT(memory_.used(), 120000u) << "the unread answer is charged";
    auto* second = engine_.open();
    std::string out2;
    EXPECT_EQ(Outcome::linger, engine_.feed(second, dirtyGet(120000), out2));
    EXPECT_TRUE(sameBytes(tooLarge, out2));
    std::string out;
    EXPECT_EQ(Outcome::keep, engine_.feed(slow, std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), out));
    EXPECT_TRUE(startsWithRedirect(out));
    EXPECT_NE(std::string::npos, out.find("Moved Permanently</a>.\n\n\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n"));
    for (auto* c : {slow, second}) engine_.close(c);
    EXPECT_LE(memory_.used(), 2 * memory_.chunk());
}

// New requests' buffers are worth more than a client's unread output: once
// unfinished header blocks fill the budget, the connection holding the most
// output is closed for the next one (its answers were made), never sent a
// 431, and no header block is refused while it holds more than they do.
TEST_F(OutputBudget, UnreadOutputIsClosedForNewRequests) {
    auto* slow = engine_.open();
    ASSERT_EQ(Outcome::keep, engine_.feedUnread(slow, dirtyGet(22000)));
    std::vector<http::detail::Connection*> holders;
    std::string sink;
    for (int i = 0; i < 200; ++i) {
        holders.push_back(engine_.open());
        ASSERT_EQ(Outcome::keep, engine_.feed(holders.back(), smallUnfinished, sink)) << "holder " << i;
        if (engine_.feedUnread(slow, "") == Outcome::close) break;
    }
    EXPECT_EQ(std::string::npos, sink.find("431"));
    std::string slowOut;
    EXPECT_EQ(Outcome::close, engine_.feed(slow, "", slowOut));
    EXPECT_EQ(std::string::npos, slowOut.find("431"));
    auto* fresh = engine_.open();
    std::string out;
    EXPECT_EQ(Outcome::keep, engine_.feed(fresh, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", out));
    EXPECT_TRUE(sameBytes(hello11, maskDates(out)));
    for (auto* c : holders) engine_.close(c);
    for (auto* c : {slow, fresh}) engine_.close(c);
    EXPECT_LE(memory_.used(), 2 * memory_.chunk());
}

// A pipeliner that reads nothing and has begun one more request holds both
// unread answers and an unfinished request: shed for new requests, it is
// closed, its answers cut, never sent a 431 behind them, which would keep
// all of them held and grow what it holds past the budget.
TEST_F(OutputBudget, AnUnreadPipelinerWithARequestBegunIsClosed) {
    std::string burst;
    for (int i = 0; i < 400; ++i) burst += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    burst += "GET / HTTP/1.1\r\nHost:";
    auto* pipeliner = engine_.open();
    ASSERT_EQ(Outcome::keep, engine_.feedUnread(pipeliner, burst));
    std::vector<http::detail::Connection*> holders;
    std::string sink;
    for (int i = 0; i < 200; ++i) {
        holders.push_back(engine_.open());
        ASSERT_EQ(Outcome::keep, engine_.feed(holders.back(), smallUnfinished, sink)) << "holder " << i;
        EXPECT_LE(memory_.used(), memory_.limit()) << "holder " << i;
        if (engine_.feedUnread(pipeliner, "") == Outcome::close) break;
    }
    std::string out;
    EXPECT_EQ(Outcome::close, engine_.feed(pipeliner, "", out));
    EXPECT_EQ(std::string::npos, out.find("431"));
    EXPECT_EQ(std::string::npos, sink.find("431"));
    for (auto* c : holders) engine_.close(c);
    engine_.close(pipeliner);
    EXPECT_LE(memory_.used(), 2 * memory_.chunk());
}

// Pipelining clients that read nothing hold at most the budget in all: a
// pipeliner's answers wait unread (its further requests stay unread), and
// once they would take the total over the budget, the connection holding the
// most is closed. A fresh client is still served the greeting.
TEST_F(OutputBudget, PipelinersThatNeverReadHoldNoMoreThanTheBudget) {
    std::string burst;
    for (int i = 0; i < 3000; ++i) burst += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<http::detail::Connection*> pipeliners;
    int closed = 0;
    for (int i = 0; i < 40; ++i) {
        pipeliners.push_back(engine_.open());
        engine_.feedUnread(pipeliners.back(), burst);
        EXPECT_LE(memory_.used(), memory_.limit());
    }
    for (auto* c : pipeliners) {
        std::string out;
        if (engine_.feed(c, "", out) == Outcome::close) {
            ++closed;
            EXPECT_EQ(std::string::npos, out.find("431"));
        }
    }
    EXPECT_GT(closed, 0);
    auto* fresh = engine_.open();
    std::string out;
    EXPECT_EQ(Outcome::keep, engine_.feed(fresh, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", out));
    EXPECT_TRUE(sameBytes(hello11, maskDates(out)));
    for (auto* c : pipeliners) engine_.close(c);
    engine_.close(fresh);
    EXPECT_LE(memory_.used(), 2 * memory_.chunk());
}

// What making an answer to a huge target not in clean form holds is charged
// before it is made: the target's parts and a piece of the answer. Past the
// budget, beside the request's own buffer, the request is refused with the
// fixed 431 answer.
TEST_F(OutputBudget, AnAnswerTooLargeForTheBudgetIsRefused) {
    auto* c = engine_.open();
    std::string out;
    EXPECT_EQ(Outcome::linger, engine_.feed(c, dirtyGet(250000), out));
    EXPECT_TRUE(sameBytes(tooLarge, out));
    engine_.close(c);
    EXPECT_LE(memory_.used(), 2 * memory_.chunk());
}

// A redirect longer than the budget is made a piece at a time as the client
// reads it: unread, it holds a small part of its size; read, it comes whole,
// exactly as a redirect made at once.
TEST_F(OutputBudget, ARedirectLongerThanTheBudgetIsMadeAsItIsRead) {
    const std::string target = "/a/../" + std::string(100000, '\xff') + "?" + std::string(20000, '&');
    std::string location = "/";
    for (int i = 0; i < 100000; ++i) location += "%FF";
    std::string body = "<a href=\"" + location + "?";
    for (int i = 0; i < 20000; ++i) body += "&amp;";
    body += "\">Moved Permanently</a>.\n\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    const std::string expected =
        "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + location + "?" +
        std::string(20000, '&') + "\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body +
        "\r\n0\r\n\r\n";
    ASSERT_GT(expected.size(), memory_.limit());

    auto* c = engine_.open();
    ASSERT_EQ(Outcome::keep, engine_.feedUnread(c, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_LT(memory_.used(), memory_.limit() / 2) << "unread, it holds a part of its size";
    std::string out;
    EXPECT_EQ(Outcome::keep, engine_.feed(c, "", out));
    EXPECT_TRUE(sameBytes(expected, maskDates(out)));
    out.clear();
    EXPECT_EQ(Outcome::keep, engine_.feed(c, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", out));
    EXPECT_TRUE(sameBytes(hello11, maskDates(out)));
    engine_.close(c);
    EXPECT_LE(memory_.used(), 2 * memory_.chunk());
}

// Buffers growing past the plain size take at most seven eighths of the
// budget; the last eighth stays for plain buffers, so new requests aren't
// made to wait for a huge header block to be refused.
TEST(BudgetReserve, TheLastEighthIsForPlainBuffers) {
    http::detail::ClientMemory memory(64 * 1024, 1);
    EXPECT_TRUE(memory.reserve(56 * 1024, true));
    EXPECT_FALSE(memory.reserve(1, true));
    EXPECT_TRUE(memory.reserve(8 * 1024, false));
    EXPECT_FALSE(memory.reserve(1, false));
    EXPECT_EQ(64u * 1024, memory.used());
    memory.release(64 * 1024);
    EXPECT_EQ(0u, memory.used());
}

// The default budget from the memory the process may use: a quarter of it,
// the rest left for what no client decides (the kernel's socket buffers
// among it); 32 MiB when nothing is known.
TEST(BudgetFromMemory, IsAQuarterOfWhatTheProcessMayUse) {
    constexpr std::uint64_t mib = 1 << 20;
    const struct {
        std::uint64_t memory;
        std::uint64_t budget;
    } rows[] = {
        {24 * 1024 * mib, 6 * 1024 * mib},  // a 24 GiB machine
        {4096 * mib, 1024 * mib},
        {256 * mib, 64 * mib},
        {128 * mib, 32 * mib},
        {100 * mib, 25 * mib},
        {64 * mib, 16 * mib},
        {32 * mib, 8 * mib},  // a 32 MiB container
        {0, 32 * mib},        // nothing known
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.budget, http::detail::ClientMemory::limitFor(row.memory)) << row.memory / mib << " MiB";
    }
}

}  // namespace
}  // namespace enginetable

namespace {

// The process's whole use as its memory cgroup counts it, beside the
// budget's part not yet taken: accepting pauses once a sixteenth of the limit
// is all that is left beyond the budget's rest, and holders are ended once
// half of that is gone, for the bytes past it.
TEST(PodMemory, LevelsKeepTheBudgetsRestAndAMarginFree) {
    using Level = http::detail::PodMemory::Level;
    constexpr std::uint64_t mib = 1 << 20, limit = 32 * mib;
    struct Row {
        std::uint64_t usage, budgetFree;
        Level level;
        std::uint64_t excess;
    } rows[] = {
        {4 * mib, 8 * mib, Level::clear, 0},        {22 * mib, 8 * mib, Level::clear, 0},
        {22 * mib + 1, 8 * mib, Level::full, 0},    {23 * mib, 8 * mib, Level::full, 0},
        {23 * mib + 1, 8 * mib, Level::over, 1},    {30 * mib, 0, Level::clear, 0},
        {30 * mib + 1, 0, Level::full, 0},          {31 * mib + 4096, 0, Level::over, 4096},
        {40 * mib, 8 * mib, Level::over, 17 * mib},
    };
    for (const Row& r : rows) {
        std::uint64_t excess = 99;
        EXPECT_EQ(r.level, http::detail::PodMemory::levelFor(r.usage, r.budgetFree, limit, excess)) << r.usage;
        EXPECT_EQ(r.excess, excess) << r.usage;
    }
}

}  // namespace

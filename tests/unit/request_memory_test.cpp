// The budget for unfinished requests on one engine, driven in memory: when a
// read would take the total over it, the request holding the most bytes is
// refused with the fixed 431 answer and half-closed, whichever connection's
// read needed the room; a request that completes gives its bytes back.
#include <gtest/gtest.h>

#include <string>

#include "engine_table.hpp"
#include "http/connection.hpp"
#include "http/request_memory.hpp"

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
    http::detail::RequestMemory memory_{56 * 1024, 1};
    http::detail::ConnectionEngine engine_{-1, greetingRouter(), &memory_, 0};
};

TEST_F(Budget, TheLargestHolderIsRefusedWhenAnotherNeedsRoom) {
    auto* big = engine_.openMemory();
    auto* small = engine_.openMemory();
    auto* newcomer = engine_.openMemory();
    std::string outBig, outSmall, outNew;
    ASSERT_EQ(Outcome::keep, engine_.feedMemory(big, bigUnfinished, outBig));
    ASSERT_EQ(Outcome::keep, engine_.feedMemory(small, smallUnfinished, outSmall));
    // The newcomer's first buffer doesn't fit: the big block is refused for it.
    EXPECT_EQ(Outcome::keep, engine_.feedMemory(newcomer, smallUnfinished, outNew));
    EXPECT_EQ(Outcome::linger, engine_.feedMemory(big, "", outBig));
    EXPECT_TRUE(sameBytes(tooLarge, outBig));
    EXPECT_LE(memory_.used(), memory_.limit());
    // The others go on as if nothing had happened.
    EXPECT_EQ(Outcome::keep, engine_.feedMemory(small, "\r\n", outSmall));
    EXPECT_TRUE(sameBytes(hello11, maskDates(outSmall)));
    EXPECT_EQ(Outcome::keep, engine_.feedMemory(newcomer, "\r\n", outNew));
    EXPECT_TRUE(sameBytes(hello11, maskDates(outNew)));
    for (auto* c : {big, small, newcomer}) engine_.closeMemory(c);
    EXPECT_LE(memory_.used(), 2 * memory_.chunk()) << "the budget is given back, but for one spare grant";
}

TEST_F(Budget, TheReaderIsRefusedWhenItHoldsTheMost) {
    auto* a = engine_.openMemory();
    auto* b = engine_.openMemory();
    std::string outA, outB;
    ASSERT_EQ(Outcome::keep, engine_.feedMemory(a, smallUnfinished, outA));
    ASSERT_EQ(Outcome::keep, engine_.feedMemory(b, smallUnfinished, outB));
    // `a` grows past what is left: nobody holds more than it, so it is refused.
    EXPECT_EQ(Outcome::linger, engine_.feedMemory(a, "X-Big: " + std::string(40000, 'b'), outA));
    EXPECT_TRUE(sameBytes(tooLarge, outA));
    EXPECT_EQ(Outcome::keep, engine_.feedMemory(b, "\r\n", outB));
    EXPECT_TRUE(sameBytes(hello11, maskDates(outB)));
    engine_.closeMemory(a);
    engine_.closeMemory(b);
}

TEST_F(Budget, CompletedRequestsGiveTheirBytesBack) {
    // Ten big requests one after the other, each in a buffer grown past the
    // plain size: each completes, so none counts against the next.
    auto* c = engine_.openMemory();
    std::string out, expected;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(Outcome::keep, engine_.feedMemory(c, bigUnfinished + "\r\n\r\n", out));
        expected += hello11;
    }
    EXPECT_TRUE(sameBytes(expected, maskDates(out)));
    engine_.closeMemory(c);
    EXPECT_LE(memory_.used(), 2 * memory_.chunk());
}

// Buffers growing past the plain size take at most seven eighths of the
// budget; the last eighth stays for plain buffers, so new requests aren't
// made to wait for a huge header block to be refused.
TEST(BudgetReserve, TheLastEighthIsForPlainBuffers) {
    http::detail::RequestMemory memory(64 * 1024, 1);
    EXPECT_TRUE(memory.reserve(56 * 1024, true));
    EXPECT_FALSE(memory.reserve(1, true));
    EXPECT_TRUE(memory.reserve(8 * 1024, false));
    EXPECT_FALSE(memory.reserve(1, false));
    EXPECT_EQ(64u * 1024, memory.used());
    memory.release(64 * 1024);
    EXPECT_EQ(0u, memory.used());
}

// The default budget from the memory the process may use: a quarter of it,
// never under 32 MiB, and never over half of a small container's memory.
TEST(BudgetFromMemory, IsAQuarterWithAFloorThatFitsSmallContainers) {
    constexpr std::uint64_t mib = 1 << 20;
    const struct {
        std::uint64_t memory;
        std::uint64_t budget;
    } rows[] = {
        {24 * 1024 * mib, 6 * 1024 * mib},  // a 24 GiB machine
        {4096 * mib, 1024 * mib},
        {256 * mib, 64 * mib},
        {128 * mib, 32 * mib},  // a quarter is the floor
        {100 * mib, 32 * mib},  // the floor
        {64 * mib, 32 * mib},   // half: the floor still fits
        {32 * mib, 16 * mib},   // a 32 MiB container: half of it
        {0, 32 * mib},          // nothing known: the floor
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.budget, http::detail::RequestMemory::limitFor(row.memory)) << row.memory / mib << " MiB";
    }
}

}  // namespace
}  // namespace enginetable

// SPDX-License-Identifier: MIT
// The budget for bytes held by unfinished requests, on a server whose budget
// is 8 MiB: clients that each hold an unfinished header block of about 1 MiB
// take it up; past it, the request holding the most is refused with the fixed
// 431 answer and its connection half-closed, the process's memory stays
// bounded, well-behaved clients are still served, and the memory comes back
// when the holders leave.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "answers.hpp"
#include "in_process_server.hpp"
#include "raw_client.hpp"

namespace {

constexpr std::size_t budget = 8u << 20;

// Under AddressSanitizer or ThreadSanitizer, shadow memory and quarantine make
// the resident set say nothing about what the server keeps.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool instrumented = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool instrumented = true;
#else
constexpr bool instrumented = false;
#endif
#else
constexpr bool instrumented = false;
#endif
const std::string refused431 = testkit::refusal("431 Request Header Fields Too Large");

int budgetPort() {
    static const int port = testkit::startServer({.clientMemory = budget});
    return port;
}

// The resident memory of this process, server and clients together.
std::size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            std::size_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

TEST(ClientMemory, HoldersPastTheBudgetAreRefusedAndTheRestServed) {
    const int port = budgetPort();
    // The server's loops, buffers and pools are in place before the baseline.
    {
        auto warm = testkit::connectLoopback(port);
        ASSERT_TRUE(warm.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_EQ(testkit::greeting(),
                  testkit::maskDate(warm.readAtLeast(testkit::wireSize(testkit::greeting())).bytes));
    }
    const std::size_t before = residentBytes();

    // Each holder's block is 1 MB and never ends: no blank line, no line feed.
    const std::string block = "GET / HTTP/1.1\r\nHost: x\r\nX-Hold: " + std::string(1000000, 'h');
    constexpr int holders = 16;
    std::vector<testkit::RawClient> clients;
    for (int i = 0; i < holders; ++i) {
        clients.push_back(testkit::connectLoopback(port));
        ASSERT_TRUE(clients.back().connected()) << clients.back().error();
        // A refused holder may be closed before all of its block is sent.
        clients.back().send(block, std::chrono::seconds(5));
    }
    // A well-behaved client is served while the budget is taken up.
    auto polite = testkit::connectLoopback(port);
    ASSERT_TRUE(polite.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(testkit::greeting(), testkit::maskDate(polite.readAtLeast(testkit::wireSize(testkit::greeting())).bytes));
    const std::size_t during = residentBytes();

    // A holder whose last bytes still wait in the server's socket buffer isn't
    // charged in full yet: each pass reads what came, and the open ones are
    // looked at again until the budget has settled (a slow, instrumented
    // server takes longer to read 16 MB).
    int refused = 0, open = 0;
    std::vector<bool> answered(holders, false);
    const auto settleBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        open = 0;
        for (int i = 0; i < holders; ++i) {
            if (answered[i]) continue;
            testkit::ReadResult r = clients[i].readFor(std::chrono::milliseconds(200));
            if (r.bytes.empty() && r.end == testkit::End::open) {
                ++open;
                continue;
            }
            answered[i] = true;
            ++refused;
            EXPECT_EQ(refused431, r.bytes) << "holder " << i;
            EXPECT_EQ(testkit::End::eof, r.end) << "holder " << i << ": half-closed after the answer";
        }
    } while (open > 8 && std::chrono::steady_clock::now() < settleBy);
    EXPECT_EQ(holders, refused + open);
    // Each open holder holds a buffer of at least 1 MB: at most 8 fit.
    EXPECT_LE(open, 8);
    EXPECT_GE(refused, holders - 8);
    EXPECT_GE(open, 1) << "the budget took no holder at all";
    clients.clear();
    if (instrumented) return;
    // The server's share of resident memory grew by no more than the budget,
    // with room for the clients' own block and the loops' spare buffers.
    EXPECT_LE(during, before + budget + (6u << 20)) << "before " << before << ", during " << during;

    // When the holders leave, their memory goes back to the system.
    std::size_t after = residentBytes();
    for (int i = 0; i < 50 && after > before + (4u << 20); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = residentBytes();
    }
    EXPECT_LE(after, before + (4u << 20)) << "before " << before << ", after " << after;
}

}  // namespace

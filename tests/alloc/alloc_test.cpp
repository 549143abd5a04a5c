// SPDX-License-Identifier: MIT
// Steady state allocates nothing: once a connection and its event loop have
// served a few requests, thousands more go through without a heap allocation.
// Every allocation made while counting is counted, and the first few print a
// backtrace on standard error to show where they come from.
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "answers.hpp"
#include "http/detail/memory_driver.hpp"
#include "http/http.hpp"

extern "C" {
// The linker's --wrap option binds these names to the real C library functions and sends calls to
// malloc, calloc and realloc to the __wrap_ functions below. Without that option the __real_ names
// stay undefined and the test doesn't link.
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* p, std::size_t size);
}

namespace {

// True only around the code being measured. The hooks also run for set-up, gtest and clean-up, and
// return at once while this is false.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
std::atomic<long> tracedAllocations{3};  // how many of them print a backtrace
// snprintf and backtrace may allocate themselves. The flag lets such nested calls through
// uncounted; without it the hook would count its own work and could call itself without end. It is
// per thread, so one thread's report doesn't hide another's allocations.
thread_local bool inHook = false;

void noteAllocation(const char* what, std::size_t size) {
    if (!counting.load(std::memory_order_relaxed) || inHook) return;
    inHook = true;
    // fetch_add returns the value before the addition, so the first allocation gets n = 1. With
    // the limit at 3, numbers 1 to 3 print a backtrace and number 4 is only counted.
    const long n = allocations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= tracedAllocations) {
        // Large enough for the longest line: a one-digit n, "operator new[]" and a 20-digit size
        // make 71 characters.
        char line[96];
        int len = std::snprintf(line, sizeof line, "allocation %ld while counting: %s(%zu) from\n", n, what, size);
        if (len > 0) (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(len));
        void* frames[32];
        // Writes straight to the descriptor, whereas backtrace_symbols would return its strings in
        // malloc'd memory.
        backtrace_symbols_fd(frames, backtrace(frames, 32), STDERR_FILENO);
    }
    inHook = false;
}

// Goes to __real_malloc rather than malloc, so that one operator new counts once and not a second
// time in __wrap_malloc.
void* allocate(std::size_t size, const char* what) {
    noteAllocation(what, size);
    // operator new must give a non-null pointer even for zero bytes, but malloc(0) may return
    // null, which the throwing forms would take for exhausted memory.
    if (size == 0) size = 1;
    return __real_malloc(size);
}

// Out of line, so the compiler doesn't pair an inlined free with operator new.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

void* allocateAligned(std::size_t size, std::align_val_t align, const char* what) {
    noteAllocation(what, size);
    const auto a = static_cast<std::size_t>(align);
    void* p = nullptr;
    // posix_memalign wants a power of two that is a multiple of the pointer size: with 8-byte
    // pointers an alignment of 4 is raised to 8, and 64 stays 64. It reports failure through its
    // return value, turned here into the null that callers test for.
    if (posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, size == 0 ? 1 : size) != 0) return nullptr;
    return p;
}

}  // namespace

extern "C" {
void* __wrap_malloc(std::size_t size) {
    noteAllocation("malloc", size);
    return __real_malloc(size);
}
void* __wrap_calloc(std::size_t count, std::size_t size) {
    // The product only feeds the printed line; __real_calloc gets both factors and does its own
    // overflow check.
    noteAllocation("calloc", count * size);
    return __real_calloc(count, size);
}
void* __wrap_realloc(void* p, std::size_t size) {
    // A realloc counts as one allocation even if the block could be resized in place, since the
    // hook runs before the outcome is known.
    noteAllocation("realloc", size);
    return __real_realloc(p, size);
}
}

// The throwing forms may not return null, so they turn a null from allocate into bad_alloc; the
// nothrow forms below pass the null on.
void* operator new(std::size_t size) {
    if (void* p = allocate(size, "operator new")) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = allocate(size, "operator new[]")) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, "operator new"); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, "operator new[]"); }
void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = allocateAligned(size, align, "operator new")) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
    if (void* p = allocateAligned(size, align, "operator new[]")) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocateAligned(size, align, "operator new");
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocateAligned(size, align, "operator new[]");
}
// All the delete forms end in the same free, which takes memory from malloc and posix_memalign
// alike, so size and alignment can be ignored. Releases aren't counted.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

constexpr std::string_view browserGet =
    "GET /index.html?lang=en HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en-US;q=0.9,en;q=0.8\r\n"
    "Cookie: session=3f2a9c1e7b; theme=dark\r\n"
    "\r\n";

struct Case {
    const char* name;
    // The test joins perFeed copies with nothing between them, so this must be one complete
    // request, with its closing empty line and any body.
    std::string_view request;
    std::string_view statusLine;  // what every answer starts with
    std::string_view lastBytes;   // what every answer ends with
    int perFeed;                  // pipelined requests handed over as one read
    std::size_t chunk;            // when not 0, the read is cut into pieces of this size
    int connections;              // connections taking turns on one engine
};

constexpr std::string_view ok11 = "HTTP/1.1 200 OK\r\n";
// The table below keeps views into this string and the next, so both must stay above it: objects
// within one file are initialized from top to bottom.
const std::string greeting = std::string("\r\n\r\n").append(testkit::greetingBody);
const std::string keepAliveGreeting = std::string("\r\nConnection: keep-alive\r\n\r\n").append(testkit::greetingBody);
constexpr std::string_view noBody = "text/plain; charset=utf-8\r\n\r\n";

// The numbers are perFeed, chunk and connections. In get_split_across_reads a request has 45
// bytes, so 16 of them make 720, handed over as 102 pieces of 7 and a last one of 6. As 45 isn't a
// multiple of 7, the cuts fall at different places in successive requests.
const Case cases[] = {
    {"get_one_per_read", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", ok11, greeting, 1, 0, 1},
    {"get_pipelined", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", ok11, greeting, 16, 0, 1},
    {"get_split_across_reads", "GET /some/where HTTP/1.1\r\nHost: localhost\r\n\r\n", ok11, greeting, 16, 7, 1},
    {"get_many_connections", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", ok11, greeting, 4, 0, 8},
    {"head", "HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n", ok11, noBody, 16, 0, 1},
    {"short_post_body",
     "POST /any/path?q=1 HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 11\r\n\r\nname=value1",
     ok11, greeting, 16, 0, 1},
    {"short_post_body_split", "POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello", ok11,
     greeting, 8, 13, 1},
    {"chunked_post_body",
     "POST /upload HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", ok11,
     greeting, 16, 0, 1},
    {"browser_headers", browserGet, ok11, greeting, 4, 0, 1},
    {"percent_encoded_path", "GET /caf%C3%A9/men%C3%BC?x=%20 HTTP/1.1\r\nHost: localhost\r\n\r\n", ok11, greeting, 16,
     0, 1},
    {"http10_keep_alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK\r\n", keepAliveGreeting,
     16, 0, 1},
};

std::size_t count(std::string_view haystack, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

class SteadyState : public testing::TestWithParam<Case> {};

TEST_P(SteadyState, ServesThousandsOfRequestsWithoutAllocating) {
    const Case& k = GetParam();
    http::Router routes;
    routes.handle("/", testkit::sayHello);
    http::detail::MemoryDriver engine(routes);
    std::vector<http::detail::Connection*> conns;
    for (int i = 0; i < k.connections; ++i) conns.push_back(engine.open());

    std::string input;
    for (int i = 0; i < k.perFeed; ++i) input.append(k.request);
    std::string output;
    // Reserved before counting, and clear() keeps the capacity, so collecting the answers doesn't
    // add allocations of the test's own.
    output.reserve(1 << 20);

    // Backtraces load their unwinder on first use; do that before counting.
    void* frames[4];
    (void)backtrace(frames, 4);

    struct Tally {
        std::size_t answers = 0;
        std::size_t wellFormed = 0;
        int notOpen = 0;
    };
    auto round = [&](int feeds) {
        Tally t;
        for (int f = 0; f < feeds; ++f) {
            // Connections take turns: with 8 of them, feeds 0 to 7 go to one each and feed 8 is
            // back at the first.
            http::detail::Connection* c = conns[static_cast<std::size_t>(f % k.connections)];
            output.clear();
            std::string_view rest = input;
            while (!rest.empty()) {
                const std::size_t take = k.chunk == 0 ? rest.size() : std::min(k.chunk, rest.size());
                if (engine.feed(c, rest.substr(0, take), output) != http::detail::Outcome::keep) {
                    // Counted rather than asserted on, so that gtest builds no failure message
                    // while allocations are being counted.
                    ++t.notOpen;
                }
                rest.remove_prefix(take);
            }
            // Done only after the whole input has gone in, since output gathers the answers across
            // all pieces of a feed.
            t.answers += count(output, k.statusLine);
            t.wellFormed += count(output, k.lastBytes);
        }
        return t;
    };

    // Each connection gets 64 feeds to warm up: 64 in all for one connection, 512 for eight.
    const int warmFeeds = 64 * k.connections;
    const Tally warm = round(warmFeeds);
    ASSERT_EQ(warm.notOpen, 0);
    ASSERT_EQ(warm.answers, static_cast<std::size_t>(warmFeeds * k.perFeed)) << output;

    // Rounds up to cover at least 4096 requests: 16 per feed gives (4096 + 15) / 16 = 256 feeds, 1
    // per feed gives 4096.
    const int feeds = (4096 + k.perFeed - 1) / k.perFeed;
    allocations = 0;
    counting = true;
    const Tally steady = round(feeds);
    // Must come before the expectations, which may allocate for their messages.
    counting = false;

    const std::size_t requests = static_cast<std::size_t>(feeds * k.perFeed);
    EXPECT_EQ(steady.notOpen, 0);
    EXPECT_EQ(steady.answers, requests);
    EXPECT_EQ(steady.wellFormed, requests) << output;
    EXPECT_EQ(allocations.load(), 0) << "heap allocations over " << requests
                                     << " requests; the first ones' backtraces are on standard error";

    for (http::detail::Connection* c : conns) engine.close(c);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, SteadyState, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// The counter itself: allocations made while counting are seen, through
// operator new and malloc alike, and so are the library's own, so the zeros
// above don't come from a counter that never counts.
class AllocationCounter : public testing::Test {
protected:
    void SetUp() override {
        // These tests allocate on purpose, so no backtraces are wanted. TearDown puts the limit
        // back for other tests in the same process.
        tracedAllocations = 0;
        allocations = 0;
    }
    void TearDown() override {
        counting = false;
        tracedAllocations = 3;
    }
};

TEST_F(AllocationCounter, SeesOperatorNewAndMalloc) {
    counting = true;
    auto* p = new std::string(100, 'x');
    void* q = std::malloc(64);
    void* r = std::calloc(4, 16);
    r = std::realloc(r, 128);
    counting = false;
    delete p;
    std::free(q);
    std::free(r);
    EXPECT_EQ(allocations.load(), 4);
}

TEST_F(AllocationCounter, SeesTheLibrarysFirstRequest) {
    http::Router routes;
    routes.handle("/", testkit::sayHello);
    http::detail::MemoryDriver engine(routes);
    std::string output;
    // Reserved before counting starts, so that growth of this string isn't mistaken for an
    // allocation by the library.
    output.reserve(4096);
    counting = true;
    http::detail::Connection* c = engine.open();
    // Reads and resets in one step, so the next count covers the first request alone.
    const long forConnection = allocations.exchange(0);
    engine.feed(c, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", output);
    const long forFirstRequest = allocations.load();
    counting = false;
    engine.close(c);
    EXPECT_GT(forConnection, 0) << "a new connection's state comes from the heap";
    EXPECT_GT(forFirstRequest, 0) << "the first request takes an input buffer from an empty pool";
    EXPECT_TRUE(output.starts_with("HTTP/1.1 200 OK\r\n")) << output;
}

}  // namespace

// SPDX-License-Identifier: MIT
// The in-process cost of one greeting: the request is parsed, routed to the
// program's greeting handler (the test kit's sayHello), and the response completed, all
// through the in-memory connection driver. No socket, no system call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "answers.hpp"
#include "http/detail/memory_driver.hpp"
#include "http/http.hpp"

namespace {

// What wrk sends.
constexpr std::string_view plainGet = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

// A page load as a desktop browser sends it.
constexpr std::string_view browserGet =
    "GET /index.html?lang=en HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: max-age=0\r\n"
    "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en-US;q=0.9,en;q=0.8\r\n"
    "Cookie: session=3f2a9c1e7b; theme=dark; _ga=GA1.1.1234567890.1700000000\r\n"
    "\r\n";

std::string repeat(std::string_view request, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s.append(request);
    return s;
}

std::size_t countAnswers(std::string_view output) {
    std::size_t n = 0;
    for (std::size_t at = output.find("HTTP/1.1 200 OK\r\n"); at != std::string_view::npos;
         at = output.find("HTTP/1.1 200 OK\r\n", at + 1)) {
        ++n;
    }
    return n;
}

// Feeds `perFeed` copies of `request` as one read, over and over, on one
// kept-alive connection. Time is reported per request.
void feedRequests(benchmark::State& state, std::string_view request, int perFeed) {
    http::Router routes;
    routes.handle("/", testkit::sayHello);
    http::detail::MemoryDriver engine(routes);
    http::detail::Connection* c = engine.open();
    const std::string input = repeat(request, perFeed);
    std::string output;
    output.reserve(64 * 1024);

    // One round outside the clock, to check the answers and warm the buffers.
    engine.feed(c, input, output);
    if (countAnswers(output) != static_cast<std::size_t>(perFeed) || !output.ends_with(testkit::greetingBody)) {
        state.SkipWithError("the greeting did not come back as expected");
        engine.close(c);
        return;
    }

    for (auto _ : state) {
        output.clear();
        auto fate = engine.feed(c, input, output);
        benchmark::DoNotOptimize(fate);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    engine.close(c);

    const double requests = static_cast<double>(state.iterations()) * perFeed;
    state.SetItemsProcessed(static_cast<std::int64_t>(requests));
    state.SetBytesProcessed(static_cast<std::int64_t>(requests * static_cast<double>(request.size())));
    // Seconds per request; the console shows it with an SI prefix ("52.1n" is 52.1 ns).
    state.counters["per_request"] =
        benchmark::Counter(requests, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// As a loop under `wrk -c256` on 4 loops sees it: 64 kept-alive connections
// taking turns, one GET per read each. With a non-zero argument, that many KiB
// of other memory are written between two reads, as the kernel's TCP path
// does between two requests, so the engine runs with its data out of the
// nearest caches; "evict_ns" is what the writing alone costs (measured first,
// with no request), "per_request" is the rest.
void BM_GetManyConns(benchmark::State& state) {
    constexpr int conns = 64;
    const std::size_t evictBytes = static_cast<std::size_t>(state.range(0)) * 1024;
    http::Router routes;
    routes.handle("/", testkit::sayHello);
    http::detail::MemoryDriver engine(routes);
    std::vector<http::detail::Connection*> cs;
    for (int i = 0; i < conns; ++i) cs.push_back(engine.open());
    std::string output;
    output.reserve(64 * 1024);
    std::vector<char> other(evictBytes + 64);
    unsigned char tick = 0;
    auto evict = [&] {
        ++tick;
        for (std::size_t i = 0; i < evictBytes; i += 64) other[i] = static_cast<char>(tick);
        benchmark::DoNotOptimize(other.data());
    };
    for (auto* c : cs) engine.feed(c, plainGet, output);
    if (countAnswers(output) != conns) {
        state.SkipWithError("the greeting did not come back as expected");
        return;
    }
    // The writing alone, timed the same way.
    double evictNs = 0;
    if (evictBytes > 0) {
        constexpr int rounds = 20000;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) evict();
        evictNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / rounds;
    }
    std::size_t next = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        output.clear();
        auto fate = engine.feed(cs[next], plainGet, output);
        next = (next + 1) % conns;
        benchmark::DoNotOptimize(fate);
        benchmark::DoNotOptimize(output.data());
        if (evictBytes > 0) evict();
        benchmark::ClobberMemory();
    }
    const double totalNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    for (auto* c : cs) engine.close(c);
    const double requests = static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(requests));
    state.counters["evict_ns"] = evictNs;
    // Seconds per request with the evicting writes taken out: the engine's own time.
    state.counters["per_request"] = requests > 0 ? (totalNs / requests - evictNs) * 1e-9 : 0;
}

void BM_GetOnePerRead(benchmark::State& state) { feedRequests(state, plainGet, 1); }
void BM_GetPipelined16(benchmark::State& state) { feedRequests(state, plainGet, 16); }
void BM_BrowserGet(benchmark::State& state) { feedRequests(state, browserGet, 1); }

// The redirect of a 1 MiB target not in clean form, of bytes that each
// become three in the answer ("%FF"), on a connection of its own each time:
// the longest a loop works for one answer, all of it within one turn.
void BM_RedirectHuge(benchmark::State& state) {
    http::Router routes;
    routes.handle("/", testkit::sayHello);
    http::detail::MemoryDriver engine(routes);
    const std::string request = "GET /a/../" + std::string(1040000, '\xff') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string output;
    for (auto _ : state) {
        output.clear();
        http::detail::Connection* c = engine.open();
        engine.feed(c, request, output);
        engine.close(c);
        if (!output.starts_with("HTTP/1.1 301 ")) {
            state.SkipWithError("no redirect came back");
            return;
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.counters["answer_bytes"] = static_cast<double>(output.size());
}

BENCHMARK(BM_GetOnePerRead);
BENCHMARK(BM_RedirectHuge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetPipelined16);
BENCHMARK(BM_BrowserGet);
BENCHMARK(BM_GetManyConns)->Arg(0)->Arg(64)->Arg(256);

}  // namespace

BENCHMARK_MAIN();

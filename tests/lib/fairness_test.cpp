// SPDX-License-Identifier: MIT
// No connection takes its event loop over. Clients that pipeline requests
// without pause always have input waiting, yet on a server with a single loop
// each of them is served in turn, and other clients are answered meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "answers.hpp"
#include "http/detail/engine.hpp"
#include "in_process_server.hpp"
#include "raw_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Pipelines greetings as fast as the socket takes them, for at most `limit`,
// and reads the answers on a second thread so the server never waits to send.
class Flooder {
public:
    Flooder(int port, Clock::duration limit) : client_(testkit::connectLoopback(port)) {
        // Long requests with short answers: the input, not the answers, is
        // what keeps the server busy, so every read it makes comes back full.
        std::string one = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(2000, 'p') + "\r\n\r\n";
        for (int i = 0; i < 256; ++i) batch_ += one;
        const int fd = client_.fd();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // both threads block in their calls
        reader_ = std::thread([this, fd] {
            std::string buf(1 << 20, '\0');
            for (;;) {
                ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                received_.fetch_add(static_cast<std::size_t>(n), std::memory_order_relaxed);
            }
        });
        writer_ = std::thread([this, fd, limit] {
            const Clock::time_point stop = Clock::now() + limit;
            while (Clock::now() < stop && !stop_.load(std::memory_order_relaxed)) {
                if (::send(fd, batch_.data(), batch_.size(), MSG_NOSIGNAL) <= 0) break;
            }
            flooding_.store(false, std::memory_order_release);
            ::shutdown(fd, SHUT_WR);
        });
    }
    ~Flooder() {
        stop_.store(true);
        writer_.join();
        reader_.join();
    }
    bool flooding() const { return flooding_.load(std::memory_order_acquire); }
    std::size_t received() const { return received_.load(std::memory_order_relaxed); }

private:
    testkit::RawClient client_;
    std::string batch_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> flooding_{true};
    std::atomic<std::size_t> received_{0};
    std::thread reader_;
    std::thread writer_;
};

TEST(Fairness, OthersAreAnsweredWhileClientsFloodTheLoop) {
    const int port = testkit::singleLoopPort();
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int i = 0; i < 6; ++i) flooders.push_back(std::make_unique<Flooder>(port, std::chrono::seconds(15)));
    // Each of them is served while the others flood: none holds the loop for
    // itself. (How evenly depends on when each one's threads get to run on a
    // busy machine; the turn-by-turn bound itself is shown below.)
    auto leastServed = [&] {
        std::size_t least = SIZE_MAX;
        for (auto& f : flooders) least = std::min(least, f->received());
        return least;
    };
    const Clock::time_point waitUntil = Clock::now() + std::chrono::seconds(10);
    while (leastServed() < (1u << 12) && Clock::now() < waitUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GE(leastServed(), 1u << 12) << "a flooder was starved by the others";
    ASSERT_TRUE(flooders[0]->flooding()) << "the flood ended before every flooder was served";

    // A fresh connection, and a request on it: answered while the flood goes on.
    for (int i = 0; i < 3; ++i) {
        auto c = testkit::connectLoopback(port);
        ASSERT_TRUE(c.connected()) << c.error();
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        testkit::ReadResult r = c.readAtLeast(testkit::wireSize(testkit::greeting()), std::chrono::seconds(2));
        EXPECT_EQ(testkit::greeting(), testkit::maskDate(r.bytes)) << "client " << i << " waited behind the flood";
        EXPECT_TRUE(flooders[0]->flooding()) << "the flood ended before client " << i << " was answered";
    }
}

// One turn of a connection reads a bounded amount, however much input waits:
// a megabyte of pipelined requests already in the socket is served over many
// turns of the ready queue, a few dozen requests each, not in one.
TEST(Fairness, OneTurnReadsABoundedAmount) {
    http::Router routes;
    routes.handle("/", testkit::sayHello);
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epollFd, 0);
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
    const int big = 8 << 20;
    for (int fd : fds) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    }
    // Long requests with short answers: 2 KiB in, 130 bytes out.
    const std::string one = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(2000, 'p') + "\r\n\r\n";
    std::string flood;
    for (int i = 0; i < 512; ++i) flood += one;
    std::size_t sent = 0;
    while (sent < flood.size()) {
        ssize_t n = ::send(fds[0], flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    const std::size_t requests = sent / one.size();
    ASSERT_GE(requests, 128u) << "the socket took too little of the flood to tell";

    auto answered = [&, buffered = std::string()]() mutable {
        char buf[65536];
        for (ssize_t n; (n = ::recv(fds[0], buf, sizeof buf, 0)) > 0;)
            buffered.append(buf, static_cast<std::size_t>(n));
        std::size_t count = 0;
        for (std::size_t at = buffered.find(testkit::greetingBody); at != std::string::npos;
             at = buffered.find(testkit::greetingBody, at + 1))
            ++count;
        return count;
    };
    {
        http::detail::Engine engine(epollFd, routes);
        engine.load().fetch_add(1);
        engine.adopt(fds[1]);
        // 64 KiB a turn and what was left in the buffer: about 40 requests.
        const std::size_t first = answered();
        EXPECT_GE(first, 1u);
        EXPECT_LE(first, 48u) << "one turn served " << first << " of " << requests << " waiting requests";
        EXPECT_TRUE(engine.hasReady()) << "the connection left with input waiting, and nothing to bring it back";
        int turns = 1;
        while (engine.hasReady() && turns < 1000) {
            engine.runReady();
            ++turns;
        }
        EXPECT_EQ(requests, answered()) << "after " << turns << " turns";
        EXPECT_GE(turns, static_cast<int>(requests / 48));
        // The client leaves; its end of input ends the connection.
        ::close(fds[0]);
        epoll_event ev{};
        ASSERT_EQ(1, epoll_wait(epollFd, &ev, 1, 1000));
        engine.onEvent(static_cast<http::detail::Connection*>(ev.data.ptr), ev.events);
    }
    ::close(epollFd);
}

}  // namespace

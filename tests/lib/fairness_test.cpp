// No connection takes its event loop over. Clients that pipeline requests
// without pause always have input waiting, yet on a server with a single loop
// each of them is served in turn, and other clients are answered meanwhile.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "date_mask.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Pipelines greetings as fast as the socket takes them, for at most `limit`,
// and reads the answers on a second thread so the server never waits to send.
class Flooder {
public:
    Flooder(int port, Clock::duration limit) : client_(libtest::connectLoopback(port)) {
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
    socktest::RawClient client_;
    std::string batch_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> flooding_{true};
    std::atomic<std::size_t> received_{0};
    std::thread reader_;
    std::thread writer_;
};

TEST(Fairness, OthersAreAnsweredWhileClientsFloodTheLoop) {
    const int port = libtest::singleLoopPort();
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int i = 0; i < 6; ++i) flooders.push_back(std::make_unique<Flooder>(port, std::chrono::seconds(10)));
    auto total = [&] {
        std::size_t sum = 0;
        for (auto& f : flooders) sum += f->received();
        return sum;
    };
    // Until the flooders together have had 2,000 answers or so.
    const Clock::time_point waitUntil = Clock::now() + std::chrono::seconds(5);
    while (total() < (1u << 18) && Clock::now() < waitUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Each of them has been served meanwhile: none held the loop for itself.
    for (std::size_t i = 0; i < flooders.size(); ++i) {
        EXPECT_GE(flooders[i]->received(), 1u << 12) << "flooder " << i << " was starved by the others";
    }

    // A fresh connection, and a request on it: answered while the flood goes on.
    for (int i = 0; i < 3; ++i) {
        auto c = libtest::connectLoopback(port);
        ASSERT_TRUE(c.connected()) << c.error();
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        socktest::ReadResult r = c.readAtLeast(socktest::wireSize(libtest::greeting()), std::chrono::seconds(2));
        EXPECT_EQ(libtest::greeting(), socktest::maskDate(r.bytes)) << "client " << i << " waited behind the flood";
        EXPECT_TRUE(flooders[0]->flooding()) << "the flood ended before client " << i << " was answered";
    }
}

}  // namespace

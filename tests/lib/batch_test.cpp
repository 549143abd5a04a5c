// SPDX-License-Identifier: MIT
// One engine over socket pairs, its event batches handed over by the test as
// the loop hands them: a connection ended for another's room while an event
// of the same batch, or the ready queue, still names it. The stale event must
// find the record closed, never drive it again, and the record must not be
// handed to a new connection before the batch is over: two sockets sharing one
// record would get each other's answers.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "answers.hpp"
#include "http/detail/client_memory.hpp"
#include "http/detail/engine.hpp"
#include "requests.hpp"

namespace {

using http::detail::Connection;

class Batch : public testing::Test {
protected:
    // Room for a pipeliner's unread answers and another's buffer, but not
    // also for the buffer and the stream of a redirect of a 20,000-byte target.
    http::detail::ClientMemory memory_{288 * 1024, 1};
    int epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    http::detail::Engine engine_{epollFd_, testkit::greetingRouter(), &memory_, 0};
    std::vector<int> clients_;

    // The clients leave, and the engine's batches close what they leave, so
    // that every record is back among the spares the engine frees.
    ~Batch() override {
        for (int fd : clients_) ::close(fd);
        for (int round = 0; round < 8 && engine_.load().load() > 0; ++round) runBatch();
        ::close(epollFd_);
    }

    void runBatch() {
        for (const epoll_event& e : poll()) engine_.onEvent(static_cast<Connection*>(e.data.ptr), e.events);
        engine_.runReady();
        engine_.endBatch();
    }

    // A new connection, served by the engine; returns its client's end.
    // `before` is what the client has sent when the engine takes it over.
    int connect(const std::string& before = "") {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv));
        // Small buffers, so that unread answers soon wait in the engine.
        const int small = 4096;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        if (!before.empty()) {
            EXPECT_EQ(static_cast<ssize_t>(before.size()), ::write(sv[1], before.data(), before.size()));
        }
        clients_.push_back(sv[1]);
        engine_.load().fetch_add(1);
        engine_.adopt(sv[0]);
        return sv[1];
    }

    // The engine's records of the connections the epoll set reports, by
    // their server-side descriptor's peer, read off one epoll_wait.
    std::vector<epoll_event> poll() {
        epoll_event events[16];
        const int n = epoll_wait(epollFd_, events, 16, 100);
        return std::vector<epoll_event>(events, events + (n > 0 ? n : 0));
    }

    static std::string readAll(int fd) {
        std::string got;
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        return got;
    }

    // After the batch: two new clients each get exactly their own greeting,
    // which a record handed out twice can't give both.
    void newcomersAreServed() {
        const int a = connect();
        const int b = connect();
        const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(static_cast<ssize_t>(get.size()), ::write(a, get.data(), get.size()));
        ASSERT_EQ(static_cast<ssize_t>(get.size()), ::write(b, get.data(), get.size()));
        for (int round = 0; round < 4; ++round) runBatch();
        EXPECT_EQ(testkit::greeting(), testkit::maskDate(readAll(a)));
        EXPECT_EQ(testkit::greeting(), testkit::maskDate(readAll(b)));
    }
};

// More requests than one read takes, their answers unread: the connection
// ends its turn still readable, with a request begun in its buffer, and is
// the one a redirect's scratch is taken from.
std::string unreadPipeline() {
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    return burst + "GET / HTTP/1.1\r\nHost:";
}

const std::string dirtyGet = "GET /a/../b?" + std::string(20000, '&') + " HTTP/1.1\r\nHost: x\r\n\r\n";

// The redirect's turn sheds the pipeliner; the pipeliner's event comes
// later in the same batch, or earlier (the pipeliner then had its turn
// already, and is shed after it).
class ShedInBatch : public Batch, public testing::WithParamInterface<bool> {};

TEST_P(ShedInBatch, TheShedRecordIsNeverDrivenAgainNorReused) {
    const bool victimFirst = GetParam();
    const int victimClient = connect(unreadPipeline());
    const int asker = connect();
    ASSERT_GT(memory_.used(), 64u * 1024) << "the pipeliner's answers wait unread";
    ASSERT_EQ(static_cast<ssize_t>(dirtyGet.size()), ::write(asker, dirtyGet.data(), dirtyGet.size()));
    // The pipeliner's client reads what has reached it: room to send, an
    // event for it.
    ASSERT_FALSE(readAll(victimClient).empty());
    std::vector<epoll_event> batch = poll();
    ASSERT_EQ(2u, batch.size());
    // The pipeliner's record is the one whose output is still pending.
    auto isVictim = [](const epoll_event& e) { return static_cast<Connection*>(e.data.ptr)->pending != nullptr; };
    if (isVictim(batch[0]) != victimFirst) std::swap(batch[0], batch[1]);
    ASSERT_EQ(victimFirst, isVictim(batch[0]));
    for (const epoll_event& e : batch) engine_.onEvent(static_cast<Connection*>(e.data.ptr), e.events);
    engine_.runReady();
    engine_.endBatch();

    EXPECT_EQ(1, engine_.load().load()) << "the pipeliner is closed once, the asker still open";
    EXPECT_LE(memory_.used(), memory_.limit());
    const std::string answer = readAll(asker);
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0)) << answer.substr(0, 100);
    std::string cut = readAll(victimClient);
    EXPECT_EQ(std::string::npos, cut.find("431")) << "its answers are cut, no refusal follows them";
    newcomersAreServed();
    EXPECT_EQ(3, engine_.load().load());
}

INSTANTIATE_TEST_SUITE_P(Order, ShedInBatch, testing::Values(false, true),
                         [](const auto& param) { return param.param ? "VictimFirst" : "VictimLater"; });

// Another loop asks this one to end its largest holder, in the same wake-up
// as an event of that holder's: the event finds it closed.
TEST_F(Batch, AShedForAnotherLoopLeavesTheVictimsEventStale) {
    const int victimClient = connect(unreadPipeline());
    ASSERT_FALSE(readAll(victimClient).empty());
    std::vector<epoll_event> batch = poll();
    ASSERT_EQ(1u, batch.size());
    auto* victim = static_cast<Connection*>(batch[0].data.ptr);
    engine_.shedLargest(victim->heldBytes);
    EXPECT_EQ(0, engine_.load().load());
    engine_.onEvent(victim, batch[0].events);
    engine_.runReady();
    engine_.endBatch();
    EXPECT_EQ(0, engine_.load().load()) << "closed once";
    EXPECT_LE(memory_.used(), 2 * memory_.chunk()) << "what it held is given back";
    newcomersAreServed();
    EXPECT_EQ(2, engine_.load().load());
}

}  // namespace

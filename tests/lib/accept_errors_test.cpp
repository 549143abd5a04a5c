// SPDX-License-Identifier: MIT
// How the accept loop treats each way accept4 can fail. The test build wraps
// accept4 at link time (-Wl,--wrap=accept4), so a row can make the next calls
// fail with chosen error numbers while the listener is otherwise real.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "answers.hpp"
#include "http/detail/listener.hpp"
#include "in_process_server.hpp"
#include "raw_client.hpp"

namespace {

std::mutex failuresLock;
std::deque<int> failures;  // error numbers the next accept4 calls return, in order
std::atomic<bool> armed{false};

}  // namespace

extern "C" int __real_accept4(int fd, sockaddr* addr, socklen_t* len, int flags);

extern "C" int __wrap_accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
    if (armed.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(failuresLock);
        if (!failures.empty()) {
            errno = failures.front();
            failures.pop_front();
            if (failures.empty()) armed.store(false, std::memory_order_release);
            return -1;
        }
    }
    return __real_accept4(fd, addr, len, flags);
}

namespace {

using AcceptStatus = http::detail::Listener::AcceptStatus;

void failNext(std::vector<int> errnos) {
    std::lock_guard<std::mutex> lock(failuresLock);
    failures.assign(errnos.begin(), errnos.end());
    armed.store(!failures.empty(), std::memory_order_release);
}

struct Row {
    const char* name;
    int err;
    AcceptStatus status;
    const char* text;  // the error's text: the log line's for retryLater, the result's for fatal
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class AcceptError : public testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        ASSERT_FALSE(listener_.open("127.0.0.1:0")) << "cannot listen";
        address_ = "accept tcp 127.0.0.1:" + std::to_string(listener_.port()) + ": accept4: ";
        // A real connection waits in the queue behind the injected failures.
        client_ = testkit::RawClient::connectTo(testkit::loopback4, listener_.port());
        ASSERT_TRUE(client_.connected()) << client_.error();
    }
    void TearDown() override {
        failNext({});
        listener_.close();
    }

    http::detail::Listener::Accepted acceptAt(std::int64_t nowMs) {
        testing::internal::CaptureStderr();
        http::detail::Listener::Accepted a = listener_.accept(nowMs);
        log_ += testing::internal::GetCapturedStderr();
        return a;
    }

    http::detail::Listener listener_;
    std::string address_;
    std::string log_;
    testkit::RawClient client_;
};

TEST_P(AcceptError, IsSkippedRetriedOrEndsServing) {
    const Row& row = GetParam();
    failNext({row.err});
    http::detail::Listener::Accepted a = acceptAt(1000);
    ASSERT_EQ(static_cast<int>(row.status), static_cast<int>(a.status));
    switch (row.status) {
        case AcceptStatus::skip: {
            EXPECT_EQ("", log_) << "a skipped connection is not logged";
            EXPECT_FALSE(a.error);
            // The listener goes on: the waiting connection is accepted next.
            http::detail::Listener::Accepted next = acceptAt(1000);
            ASSERT_EQ(static_cast<int>(AcceptStatus::accepted), static_cast<int>(next.status));
            ::close(next.fd);
            // Nor does it count as a failure or reset the delay: after 5 ms, a
            // skip and a second failure, the delay doubles to 10 ms.
            failNext({EMFILE, row.err, EMFILE});
            EXPECT_EQ(static_cast<int>(AcceptStatus::retryLater), static_cast<int>(acceptAt(2000).status));
            EXPECT_EQ(static_cast<int>(AcceptStatus::skip), static_cast<int>(acceptAt(2005).status));
            http::detail::Listener::Accepted again = acceptAt(2005);
            EXPECT_EQ(static_cast<int>(AcceptStatus::retryLater), static_cast<int>(again.status));
            EXPECT_EQ(2015, again.retryAtMs);
            const std::string line = "http: Accept error: " + address_ + "too many open files; retrying in ";
            EXPECT_NE(std::string::npos, log_.find(line + "5ms\n")) << log_;
            EXPECT_NE(std::string::npos, log_.find(line + "10ms\n")) << log_;
            break;
        }
        case AcceptStatus::retryLater:
            EXPECT_EQ(1005, a.retryAtMs);
            EXPECT_NE(std::string::npos,
                      log_.find("http: Accept error: " + address_ + row.text + "; retrying in 5ms\n"))
                << log_;
            break;
        case AcceptStatus::fatal:
            EXPECT_EQ(address_ + row.text, a.error.text());
            EXPECT_EQ("", log_);
            break;
        default: FAIL() << "no row expects this status";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Errno, AcceptError,
    testing::Values(Row{"ConnectionAborted", ECONNABORTED, AcceptStatus::skip, ""},
                    Row{"NetworkDown", ENETDOWN, AcceptStatus::skip, ""},
                    Row{"Protocol", EPROTO, AcceptStatus::skip, ""},
                    Row{"NoProtocolOption", ENOPROTOOPT, AcceptStatus::skip, ""},
                    Row{"HostDown", EHOSTDOWN, AcceptStatus::skip, ""},
                    Row{"NotOnNetwork", ENONET, AcceptStatus::skip, ""},
                    Row{"HostUnreachable", EHOSTUNREACH, AcceptStatus::skip, ""},
                    Row{"NotSupported", EOPNOTSUPP, AcceptStatus::skip, ""},
                    Row{"NetworkUnreachable", ENETUNREACH, AcceptStatus::skip, ""},
                    Row{"ProcessOutOfDescriptors", EMFILE, AcceptStatus::retryLater, "too many open files"},
                    Row{"TimedOut", ETIMEDOUT, AcceptStatus::retryLater, "connection timed out"},
                    Row{"SystemOutOfDescriptors", ENFILE, AcceptStatus::fatal, "too many open files in system"},
                    Row{"BadDescriptor", EBADF, AcceptStatus::fatal, "bad file descriptor"}),
    [](const testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

// Served for real: a connection whose network failed while it waited is
// skipped, and the next client is answered as if nothing had happened.
TEST(AcceptErrorWhileServing, OneClientsBrokenNetworkDoesNotStopTheServer) {
    const int port = testkit::loopbackPort();
    for (int err : {ENETDOWN, EPROTO, EHOSTUNREACH}) {
        failNext({err});
        auto c = testkit::connectLoopback(port);
        ASSERT_TRUE(c.connected()) << c.error();
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        testkit::ReadResult r = c.readAtLeast(testkit::wireSize(testkit::greeting()));
        EXPECT_EQ(testkit::greeting(), testkit::maskDate(r.bytes)) << "errno " << err;
    }
}

}  // namespace

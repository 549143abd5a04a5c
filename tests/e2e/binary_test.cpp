// SPDX-License-Identifier: MIT
// The server binary as a user or a service manager starts it: what it prints,
// how it ends, what signals do to it, and the greeting on the wire.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "answers.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace {

using e2e::Launch;
using e2e::Millis;
using e2e::ServerProcess;
using testkit::End;
using testkit::maskDate;

// main prints this before it tries to bind, so it also comes first in the output of runs that fail
// to listen.
const std::string startLine = "listening port 8080\n";

// What `curl -si http://127.0.0.1:8080/anything` sends.
const std::string curlRequest =
    "GET /anything HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
const std::string greeting = testkit::greeting();

std::string describe(ServerProcess& p) {
    std::string s = p.running() ? "still running" : "ended";
    // A zero wait only asks whether a status is there already, so describing a live server doesn't
    // hold up the test.
    if (auto status = p.waitForExit(Millis(0))) s += " (" + status->describe() + ")";
    return s + "; stdout: \"" + p.out() + "\"; stderr: \"" + p.err() + "\"";
}

// Asks for the greeting twice on one connection to `host`:8080.
void expectGreeting(const char* host) {
    SCOPED_TRACE(host);
    auto c = testkit::RawClient::connectTo(host, 8080);
    ASSERT_TRUE(c.connected()) << c.error();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(c.send(curlRequest));
        // The expected text has a masked date, which is shorter than a real one, so the number of
        // bytes to wait for comes from wireSize and not from the string's length.
        testkit::ReadResult r = c.readAtLeast(testkit::wireSize(greeting));
        EXPECT_EQ(maskDate(r.bytes), greeting);
        EXPECT_EQ(r.end, End::open) << testkit::endName(r.end);
    }
}

// Starts the server and waits until it accepts connections.
#define START_SERVING(p)                         \
    ASSERT_TRUE((p).started()) << "fork failed"; \
    ASSERT_TRUE((p).waitUntilServing()) << "not serving: " << describe(p)

TEST(Binary, PrintsTheStartUpLineAndServesTheGreeting) {
    ServerProcess p(Launch{});
    // START_SERVING is a macro so that its ASSERTs return from the test itself; inside a helper
    // function they would only leave the helper.
    START_SERVING(p);
    EXPECT_EQ(p.out(), startLine);
    expectGreeting(testkit::loopback4);
    expectGreeting(testkit::loopback6);
    EXPECT_TRUE(p.running()) << describe(p);
    // Compared again after the requests: serving them must add nothing to the output.
    EXPECT_EQ(p.out(), startLine);
    EXPECT_EQ(p.err(), "");
}

TEST(Binary, ArgumentsChangeNothing) {
    std::vector<std::vector<std::string>> argumentLists = {
        {"--port", "9090"}, {"-h"}, {"--help"}, {"-p=1"}, {""}, {"serve", "two words", "\xc3\xbc"}, {":9090"},
    };
    // A long list as well as odd ones; its trace reads "x (200 arguments)".
    argumentLists.push_back(std::vector<std::string>(200, "x"));
    for (const auto& args : argumentLists) {
        SCOPED_TRACE(args.empty() ? "" : args.front() + " (" + std::to_string(args.size()) + " arguments)");
        Launch launch;
        launch.args = args;
        // Every pass uses port 8080, so one server must be gone before the next starts. That is
        // why p belongs to the loop body.
        ServerProcess p(launch);
        START_SERVING(p);
        expectGreeting(testkit::loopback4);
        EXPECT_TRUE(p.running()) << describe(p);
        EXPECT_EQ(p.out(), startLine);
        EXPECT_EQ(p.err(), "");
    }
}

TEST(Binary, EnvironmentChangesNothing) {
    // The second set names other ports and addresses in variables that servers often read. The
    // greeting must still come from 8080.
    const std::vector<std::vector<std::string>> environments = {
        {},
        {"PORT=9090", "ADDR=:9090", "LISTEN=127.0.0.1:9090", "HOST=127.0.0.2"},
        {"HTTP_PROXY=http://127.0.0.1:1", "LANG=de_DE.UTF-8", "TZ=Asia/Tokyo", "MALLOC_ARENA_MAX=1"},
    };
    for (const auto& environment : environments) {
        // front() on an empty vector is undefined, so the empty environment gets a label of its
        // own.
        SCOPED_TRACE(environment.empty() ? "empty environment" : environment.front());
        Launch launch;
        launch.environment = environment;
        ServerProcess p(launch);
        START_SERVING(p);
        expectGreeting(testkit::loopback4);
        EXPECT_TRUE(p.running()) << describe(p);
        EXPECT_EQ(p.out(), startLine);
        EXPECT_EQ(p.err(), "");
    }
}

// A socket listening on port 8080 of `host`, so that the server can't bind it.
int occupyPort(const char* host) {
    // Large enough and suitably aligned for either address family, and zeroed, so fields not set
    // below stay 0.
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    if (auto* sin = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, host, &sin->sin_addr) == 1) {
        sin->sin_family = AF_INET;
        sin->sin_port = htons(8080);
        len = sizeof *sin;
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        family = AF_INET6;
        inet_pton(AF_INET6, host, &sin6->sin6_addr);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(8080);
        len = sizeof *sin6;
    }
    // Close-on-exec keeps the server started next from inheriting this socket, which would hold
    // the port beyond the test's own close. On success the caller owns the descriptor.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(Binary, PortAlreadyInUse) {
    for (const char* host : {"0.0.0.0", "::", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        int blocker = occupyPort(host);
        ASSERT_GE(blocker, 0) << std::strerror(errno);
        ServerProcess p(Launch{});
        ASSERT_TRUE(p.started());
        // The blocker is closed right after this wait and before the assertions, so a failed one
        // can't leave the port taken for later tests.
        auto status = p.waitForExit();
        ::close(blocker);
        ASSERT_TRUE(status.has_value()) << describe(p);
        // A failure to listen isn't told by the exit status: main prints the error and returns
        // normally, so only the output shows it.
        EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe();
        EXPECT_EQ(p.out(), startLine + "listen tcp :8080: bind: address already in use\n");
        EXPECT_EQ(p.err(), "");
    }
}

// Writes `value` to a file under /proc/sys; returns the value it had.
std::string swapSysctl(const std::string& path, const std::string& value) {
    std::string old;
    // Reads a single word, enough for knobs that hold one number. If the file can't be read, the
    // returned string is empty.
    std::ifstream(path) >> old;
    std::ofstream(path) << value << "\n";
    return old;
}

TEST(Binary, BindingNotAllowed) {
    // Only in this namespace: ports from 8081 up are open to every user, so
    // an unprivileged server may not bind 8080.
    const std::string knob = "/proc/sys/net/ipv4/ip_unprivileged_port_start";
    const std::string old = swapSysctl(knob, "8081");
    Launch launch;
    // Has to be a user other than root, whose privileges would let it bind the port whatever the
    // knob says.
    launch.user = 65534;
    ServerProcess p(launch);
    ASSERT_TRUE(p.started());
    auto status = p.waitForExit();
    // Put back before the assertions, since a failed one returns from the test and would leave the
    // knob changed.
    swapSysctl(knob, old);
    ASSERT_TRUE(status.has_value()) << describe(p);
    // By shell convention 126 means a command can't be executed and 127 that it wasn't found, so
    // such a status says nothing about binding.
    if (status->exited() && (status->code() == 126 || status->code() == 127)) {
        GTEST_SKIP() << "the binary can't be run as an unprivileged user here";
    }
    EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe();
    EXPECT_EQ(p.out(), startLine + "listen tcp :8080: bind: permission denied\n");
    EXPECT_EQ(p.err(), "");
}

// Runs a shell command and returns what it printed.
std::string capture(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

bool haveSs() { return capture("command -v ss").find("ss") != std::string::npos; }

TEST(Binary, ListenBacklogFollowsSomaxconn) {
    if (!haveSs()) GTEST_SKIP() << "ss (iproute2) is not installed";
    // The namespace has a somaxconn of its own. A listening socket shows its
    // backlog as the send queue.
    const std::string knob = "/proc/sys/net/core/somaxconn";
    struct Case {
        const char* somaxconn;
        const char* backlog;
    };
    // The last row shows the upper limit: a somaxconn of 100000 gives a backlog of 65535, the
    // largest 16-bit value.
    for (const Case& k : {Case{"200", "200"}, Case{"4096", "4096"}, Case{"100000", "65535"}}) {
        SCOPED_TRACE(k.somaxconn);
        // Set before the server starts, because the backlog is fixed when the server calls listen.
        const std::string old = swapSysctl(knob, k.somaxconn);
        ServerProcess p(Launch{});
        START_SERVING(p);
        std::string line = capture("ss -Hltn 'sport = :8080' 2>&1");
        swapSysctl(knob, old);
        std::istringstream fields(line);
        std::string state, recvQ, sendQ;
        // The first three columns are state, receive queue and send queue: a line starting "LISTEN
        // 0 200" gives sendQ = "200".
        fields >> state >> recvQ >> sendQ;
        EXPECT_EQ(state, "LISTEN") << line;
        EXPECT_EQ(sendQ, k.backlog) << line;
        // One line of output means one socket, which therefore serves IPv4 and IPv6 together.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << "one listening socket: " << line;
        EXPECT_TRUE(p.running()) << describe(p);
    }
}

TEST(Binary, RestartsOnAPortWithConnectionsInTimeWait) {
    if (!haveSs()) GTEST_SKIP() << "ss (iproute2) is not installed";
    {
        // Lives in an inner block so that the first server is gone before the second one needs the
        // port.
        ServerProcess p(Launch{});
        START_SERVING(p);
        // The server closes first, so its side of the connection waits out TIME_WAIT.
        auto c = testkit::RawClient::connectTo(testkit::loopback4, 8080);
        ASSERT_TRUE(c.connected()) << c.error();
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
        // Reading up to the end of the stream waits for the server's close, which has to come
        // before the client's own.
        EXPECT_EQ(c.readToEnd().end, End::eof);
        c.close();
    }
    const std::string waiting = capture("ss -Htn state time-wait '( sport = :8080 )' 2>&1");
    // Without a connection in that state the restart below would prove nothing, so the test stops
    // here.
    ASSERT_NE(waiting.find(":8080"), std::string::npos) << "no connection in TIME_WAIT: " << waiting;
    // On Linux, binding a port that still has connections in TIME_WAIT fails unless the socket
    // allows address reuse.
    ServerProcess again(Launch{});
    START_SERVING(again);
    EXPECT_EQ(again.out(), startLine);
    expectGreeting(testkit::loopback4);
}

TEST(Binary, ClientsThatGoAwayEarlyEndOnlyTheirOwnConnection) {
    // Each client asks for many answers and leaves without reading them, some
    // with a reset: the server's writes then fail, which must neither raise
    // the broken-pipe signal nor print anything.
    ServerProcess p(Launch{});
    START_SERVING(p);
    std::string requests;
    // 2000 requests of 27 bytes are 54000 bytes, and the answers are larger still, so the server
    // has plenty left to write when the client leaves.
    for (int i = 0; i < 2000; ++i) requests += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    for (int round = 0; round < 20; ++round) {
        auto c = testkit::RawClient::connectTo(testkit::loopback4, 8080, 4096);
        ASSERT_TRUE(c.connected()) << c.error();
        // The result is ignored on purpose: the server may stop reading once its own writes stall,
        // so sending everything within the time limit isn't required.
        c.send(requests, Millis(200));
        if (round % 2 == 0) {
            // Lingering for zero seconds makes close send a reset and drop unsent data. Even
            // rounds do this, odd rounds close normally.
            linger reset{1, 0};
            ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        c.close();
    }
    // Gives the server time to run into the failed writes before its state is checked.
    std::this_thread::sleep_for(Millis(200));
    ASSERT_TRUE(p.running()) << describe(p);
    expectGreeting(testkit::loopback4);
    EXPECT_EQ(p.out(), startLine);
    EXPECT_EQ(p.err(), "");
}

TEST(Binary, InterruptTerminateAndHangUpEndItAtOnceAndSilently) {
    struct Case {
        int sig;
        bool ignoredAtStart;  // only termination ends the process whatever it inherits
        bool blockedAtStart;
    };
    const std::vector<Case> cases = {
        {SIGINT, false, false}, {SIGTERM, false, false}, {SIGHUP, false, false}, {SIGTERM, true, false},
        {SIGINT, false, true},  {SIGTERM, false, true},  {SIGHUP, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(sigabbrev_np(k.sig)) + (k.ignoredAtStart ? " ignored at start" : "") +
                     (k.blockedAtStart ? " blocked at start" : ""));
        Launch launch;
        if (k.ignoredAtStart) launch.ignoredSignals = {k.sig};
        // Ignored signals and the signal mask both survive exec, so the server starts with what is
        // set here. To pass, it must undo an ignored SIGTERM and a blocked signal of any of the
        // three kinds.
        if (k.blockedAtStart) launch.blockedSignals = {k.sig};
        ServerProcess p(launch);
        START_SERVING(p);
        // Connections in every state: idle, mid-request, kept alive.
        auto idle = testkit::RawClient::connectTo(testkit::loopback4, 8080);
        auto partial = testkit::RawClient::connectTo(testkit::loopback4, 8080);
        // Announces 100 bytes of body and sends 3, so the server is still waiting for 97 when the
        // signal arrives.
        ASSERT_TRUE(partial.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc"));
        expectGreeting(testkit::loopback4);
        ASSERT_EQ(::kill(p.pid(), k.sig), 0);
        auto status = p.waitForExit(Millis(3000));
        ASSERT_TRUE(status.has_value()) << "still running after the signal";
        // The process must die of the signal itself; catching it and exiting with some code would
        // fail here, even with status 0.
        EXPECT_TRUE(status->signaled() && status->signal() == k.sig) << status->describe();
        EXPECT_EQ(p.out(), startLine);
        EXPECT_EQ(p.err(), "");
    }
}

// The counterpart of the test above: an inherited ignore, as nohup sets for SIGHUP, has to be
// respected for these two signals, while SIGTERM must work regardless.
TEST(Binary, InterruptAndHangUpIgnoredAtStartStayIgnored) {
    const std::vector<std::vector<int>> ignoredSets = {{SIGINT}, {SIGHUP}, {SIGINT, SIGHUP}};
    for (const auto& ignored : ignoredSets) {
        std::string names;
        for (int sig : ignored) names += std::string(sigabbrev_np(sig)) + " ";
        SCOPED_TRACE(names);
        Launch launch;
        launch.ignoredSignals = ignored;
        ServerProcess p(launch);
        START_SERVING(p);
        // The second round shows that the first delivery didn't change how the signal is treated.
        for (int round = 0; round < 2; ++round) {
            for (int sig : ignored) ASSERT_EQ(::kill(p.pid(), sig), 0);
        }
        // An empty status is the result wanted here: the wait must run out with the server still
        // alive.
        EXPECT_FALSE(p.waitForExit(Millis(300)).has_value()) << describe(p);
        expectGreeting(testkit::loopback4);
        EXPECT_TRUE(p.running()) << describe(p);
        EXPECT_EQ(p.out(), startLine);
        EXPECT_EQ(p.err(), "");
        // Termination still works as ever.
        ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
        auto status = p.waitForExit(Millis(3000));
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->signaled() && status->signal() == SIGTERM) << status->describe();
    }
}

TEST(Binary, StandardOutputAPipeWithoutReaderEndsItBeforeBinding) {
    // Were the failed start-up line ignored, the server would bind and serve
    // for good, and never end.
    enum class PipeSignal { byDefault, ignored, blocked };
    for (PipeSignal start : {PipeSignal::byDefault, PipeSignal::ignored, PipeSignal::blocked}) {
        SCOPED_TRACE(start == PipeSignal::byDefault ? "SIGPIPE at its default"
                     : start == PipeSignal::ignored ? "SIGPIPE ignored at start"
                                                    : "SIGPIPE blocked at start");
        int fds[2];
        // The read end is closed straight away, so a write to the other end fails with a broken
        // pipe and raises SIGPIPE.
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::close(fds[0]);
        Launch launch;
        launch.stdoutFd = fds[1];
        if (start == PipeSignal::ignored) launch.ignoredSignals = {SIGPIPE};
        if (start == PipeSignal::blocked) launch.blockedSignals = {SIGPIPE};
        // The server has its own copy of the write end once started, so the test closes its copy
        // next.
        ServerProcess p(launch);
        ::close(fds[1]);
        ASSERT_TRUE(p.started());
        auto status = p.waitForExit(Millis(3000));
        ASSERT_TRUE(status.has_value()) << "still running: " << describe(p);
        // Expected for all three starts, so an inherited ignore or block of SIGPIPE must not keep
        // the server alive.
        EXPECT_TRUE(status->signaled() && status->signal() == SIGPIPE) << status->describe();
        EXPECT_EQ(p.err(), "");
        // A refused connection shows that the process ended without leaving a listener on the
        // port.
        auto c = testkit::RawClient::connectTo(testkit::loopback4, 8080);
        EXPECT_FALSE(c.connected()) << "something listens on 8080";
    }
}

// The binary's answers byte for byte, Date masked, each on a connection of
// its own: those after which it stays open, and those that end it. The same
// table is what an arm64 build answers under qemu (scripts/test.d/40-arm64.sh).
TEST(Binary, AnswersByteForByte) {
    struct Row {
        const char* name;
        std::string request;
        std::string answer;
        // Tells the loop how to read the answer, and which end of the connection to expect
        // afterwards.
        bool closes;
    };
    // Content-Length has to match the body written beside it. For the redirect, the opening tag
    // has 13 characters, the text 17, the closing tag 4, then a full stop and two newlines: 37.
    const Row rows[] = {
        {"curl", curlRequest, greeting, false},
        {"head", "HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n", testkit::greetingHead(), false},
        {"v10", "GET / HTTP/1.0\r\n\r\n", testkit::greeting("1.0"), true},
        {"redirect", "GET /a/../b HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b\r\n"
         "Date: <date>\r\nContent-Length: 37\r\n\r\n<a href=\"/b\">Moved Permanently</a>.\n\n",
         false},
        {"optionsStar", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", testkit::optionsStar(), false},
        {"connect", "CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Date: <date>\r\nContent-Length: 19\r\n\r\n404 page not found\n",
         false},
        {"malformed", "GET / HTTP/1.1 extra\r\nHost: a\r\n\r\n", testkit::refusal("400 Bad Request"), true},
        {"noHost", "GET / HTTP/1.1\r\n\r\n", testkit::refusal("400 Bad Request: missing required Host header"), true},
        {"coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
         testkit::refusal("501 Not Implemented", "Unsupported transfer encoding"), true},
    };
    // One server answers all the rows, so a refused request must not spoil those that follow.
    ServerProcess p(Launch{});
    START_SERVING(p);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto c = testkit::RawClient::connectTo(testkit::loopback4, 8080);
        ASSERT_TRUE(c.connected()) << c.error();
        ASSERT_TRUE(c.send(row.request));
        // Only a closing answer can be read to the end of the stream; on a connection that stays
        // open that end wouldn't come, so the read stops at the expected size.
        testkit::ReadResult r = row.closes ? c.readToEnd() : c.readAtLeast(testkit::wireSize(row.answer));
        EXPECT_EQ(maskDate(r.bytes), row.answer);
        EXPECT_EQ(r.end, row.closes ? End::eof : End::open) << testkit::endName(r.end);
    }
    EXPECT_TRUE(p.running()) << describe(p);
    EXPECT_EQ(p.err(), "");
}

TEST(Binary, UnwritableStandardOutputIsNotAFailure) {
    // Writes to /dev/full fail with "no space left on device". Unlike a broken pipe this raises no
    // signal, so the server is expected to carry on without its start-up line.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    Launch launch;
    launch.stdoutFd = full;
    ServerProcess p(launch);
    ::close(full);
    START_SERVING(p);
    expectGreeting(testkit::loopback4);
    EXPECT_TRUE(p.running()) << describe(p);
    EXPECT_EQ(p.err(), "");
}

}  // namespace

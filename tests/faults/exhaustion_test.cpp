// SPDX-License-Identifier: MIT
// The program under a low descriptor limit: once accept runs out of
// descriptors it keeps serving the connections it has, logs each failed accept
// with a delay that doubles from 5 ms up to 1 s, and accepts again as soon as
// descriptors free up. Port 8080 is fixed, so this runs in a network namespace
// of its own (see CMakeLists.txt).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "answers.hpp"
#include "raw_client.hpp"

namespace faults {
namespace {

using testkit::End;
using testkit::greeting;
using testkit::maskDate;
using testkit::Millis;
using testkit::RawClient;

using Clock = std::chrono::steady_clock;
const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const std::size_t greetingWireSize = testkit::wireSize(greeting());

// The program with standard output and standard error on pipes, started under
// a descriptor limit of `limit`, soft and hard alike.
class Program {
public:
    explicit Program(rlim_t limit) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            rlimit lim{limit, limit};
            setrlimit(RLIMIT_NOFILE, &lim);
            dup2(out[1], 1);
            dup2(err[1], 2);
            execl(GREETING_BINARY, GREETING_BINARY, static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
        fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // The descriptors it has open below `limit`, the numbers it can still use
    // (one inherited above the limit takes no place from connections).
    std::size_t descriptorsBelow(int limit) const {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
            if (std::stoi(entry.path().filename().string()) < limit) ++n;
        }
        return n;
    }
    int stderrFd() const { return err_; }

    // The next whole line from standard output or standard error, without its
    // line feed; empty when none came by `deadline`.
    std::string stdoutLine(Clock::time_point deadline) { return line(out_, outBuf_, deadline); }
    std::string stderrLine(Clock::time_point deadline) { return line(err_, errBuf_, deadline); }
    bool stderrHasLine() {
        drain(err_, errBuf_);
        return errBuf_.find('\n') != std::string::npos;
    }

private:
    static void drain(int fd, std::string& buf) {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0) buf.append(chunk, static_cast<std::size_t>(n));
    }
    static std::string line(int fd, std::string& buf, Clock::time_point deadline) {
        for (;;) {
            drain(fd, buf);
            std::size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
            if (left <= 0) return {};
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) {
                return {};
            }
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string outBuf_, errBuf_;
};

bool greets(RawClient& c) {
    if (!c.send(get)) return false;
    return maskDate(c.readAtLeast(greetingWireSize, Millis(3000)).bytes) == greeting();
}

// "2026/12/21 10:14:02 http: Accept error: ...; retrying in 5ms" gives "5ms".
std::string delayOf(const std::string& line) {
    constexpr std::string_view text =
        "http: Accept error: accept tcp [::]:8080: accept4: too many open files; retrying in ";
    // The stamp: "YYYY/MM/DD HH:MM:SS ", every field zero-padded.
    constexpr std::string_view stampForm = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < stampForm.size() + text.size()) return "malformed line: " + line;
    for (std::size_t i = 0; i < stampForm.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (stampForm[i] == 'd' ? !digit : line[i] != stampForm[i]) return "malformed stamp: " + line;
    }
    if (std::string_view(line).substr(stampForm.size(), text.size()) != text) return "malformed line: " + line;
    std::string delay = line.substr(stampForm.size() + text.size());
    // Stamped with the local time, give or take the test's own pace.
    auto field = [&line](std::size_t at, std::size_t n) { return std::stoi(line.substr(at, n)); };
    std::tm stamp{};
    stamp.tm_year = field(0, 4) - 1900;
    stamp.tm_mon = field(5, 2) - 1;
    stamp.tm_mday = field(8, 2);
    stamp.tm_hour = field(11, 2);
    stamp.tm_min = field(14, 2);
    stamp.tm_sec = field(17, 2);
    stamp.tm_isdst = -1;
    const double off = std::difftime(std::time(nullptr), std::mktime(&stamp));
    if (off < -2 || off > 30) return "stamp off by " + std::to_string(off) + " s: " + line;
    return delay;
}

// Opens connections, each greeted, until accept fails: then the connection
// that was not answered waits in the listen queue, and the log has its first
// line. The line may come as soon as the last descriptor is taken, before the
// connection that took it is answered, so an answer is still waited for then,
// only not as long.
struct Exhaustion {
    std::vector<RawClient> served;
    RawClient waiting;
    std::string firstLine;
    Clock::time_point firstAt;  // when the first line was read
};

Exhaustion exhaust(Program& server, std::vector<RawClient> served) {
    Exhaustion e;
    e.served = std::move(served);
    for (int i = 0; i < 200; ++i) {
        RawClient c = testkit::connectLoopback(8080);
        if (!c.connected() || !c.send(get)) break;
        auto deadline = Clock::now() + Millis(e.firstLine.empty() ? 3000 : 1000);
        std::string in;
        while (Clock::now() < deadline && in.size() < greetingWireSize) {
            if (e.firstLine.empty() && server.stderrHasLine()) {
                e.firstLine = server.stderrLine(Clock::now());
                e.firstAt = Clock::now();
                deadline = std::min(deadline, Clock::now() + Millis(1000));
            }
            pollfd p[2] = {{c.fd(), POLLIN, 0}, {server.stderrFd(), POLLIN, 0}};
            poll(p, e.firstLine.empty() ? 2 : 1, 50);
            c.readAvailable(in);
        }
        if (in.size() < greetingWireSize) {
            if (!e.firstLine.empty() && in.empty()) e.waiting = std::move(c);
            break;
        }
        if (maskDate(in) != greeting()) break;
        e.served.push_back(std::move(c));
    }
    return e;
}

TEST(DescriptorExhaustion, KeepsServingLogsDoublingDelaysAndRecovers) {
    constexpr int limit = 32;
    Program server(limit);
    ASSERT_EQ(server.stdoutLine(Clock::now() + Millis(5000)), "listening port 8080");
    // The line comes before the port is bound.
    RawClient probe;
    for (auto until = Clock::now() + Millis(5000); !probe.connected() && Clock::now() < until;) {
        probe = testkit::connectLoopback(8080);
        if (!probe.connected()) std::this_thread::sleep_for(Millis(10));
    }
    ASSERT_TRUE(probe.connected());
    ASSERT_TRUE(greets(probe));
    // What the server holds besides its connections (the probe's): standard
    // streams, the listener, the event loops, all set up by now.
    std::this_thread::sleep_for(Millis(200));
    const std::size_t own = server.descriptorsBelow(limit) - 1;
    std::vector<RawClient> first;
    first.push_back(std::move(probe));

    // Connections that end badly first: each must give its descriptor back.
    for (int i = 0; i < 4; ++i) {
        RawClient reset = testkit::connectLoopback(8080);
        ASSERT_TRUE(reset.send("GET / HTTP/1.1\r\nHo"));
        reset.reset();
        RawClient midResponse = testkit::connectLoopback(8080);
        std::string burst;
        for (int j = 0; j < 5000; ++j) burst += get;
        ASSERT_GT(midResponse.sendSome(burst), 0u);
        ASSERT_FALSE(midResponse.readAtLeast(1000).bytes.empty());
        midResponse.reset();
        RawClient refused = testkit::connectLoopback(8080);
        ASSERT_TRUE(refused.send("GET / HTTP/1.1\r\nHost : x\r\n\r\n"));
        EXPECT_NE(refused.readToEnd().end, End::open);
        RawClient tooLarge = testkit::connectLoopback(8080);  // answered, half-closed, closed 500 ms later
        tooLarge.sendSome("GET / HTTP/1.1\r\nX: " + std::string(1048576 + 4096, 'a'));
        EXPECT_NE(tooLarge.readToEnd().end, End::open);
        RawClient halfClosed = testkit::connectLoopback(8080);
        ASSERT_TRUE(halfClosed.send(get));
        halfClosed.shutdownWrite();
        EXPECT_EQ(maskDate(halfClosed.readToEnd().bytes), greeting());
        RawClient idle = testkit::connectLoopback(8080);
        ASSERT_TRUE(greets(idle));
    }
    std::this_thread::sleep_for(Millis(800));
    EXPECT_EQ(server.descriptorsBelow(limit), own + 1) << "descriptors kept after their connections ended";

    Exhaustion e = exhaust(server, std::move(first));
    ASSERT_TRUE(e.waiting.connected()) << "accept never failed";
    ASSERT_GT(e.served.size(), 4u);
    // At the limit every descriptor but the server's own is a connection being served.
    EXPECT_EQ(e.served.size(), limit - own);
    RecordProperty("connections_served_at_the_limit", static_cast<int>(e.served.size()));
    std::vector<std::string> log{e.firstLine};

    // Every connection it has is still served while accepting fails.
    for (RawClient& c : e.served) ASSERT_TRUE(greets(c));

    // The delays while exhaustion lasts: 5 ms doubling to 640 ms, then 1 s each time.
    const std::vector<std::string> delays = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                             "160ms", "320ms", "640ms", "1s",   "1s"};
    while (log.size() < delays.size()) {
        std::string l = server.stderrLine(Clock::now() + Millis(3000));
        if (l.empty()) break;
        log.push_back(l);
    }
    const auto lastAt = Clock::now();
    std::vector<std::string> got;
    for (const std::string& l : log) got.push_back(delayOf(l));
    EXPECT_EQ(got, delays);
    // The retries really wait: the ten lines span at least the first nine delays
    // (2275 ms), less what a late read of the first line may take off.
    EXPECT_GE(std::chrono::duration_cast<Millis>(lastAt - e.firstAt).count(), 2275 - 250);
    for (const std::string& l : log) std::printf("%s\n", l.c_str());
    for (RawClient& c : e.served) ASSERT_TRUE(greets(c));
    EXPECT_EQ(e.waiting.readAtLeast(1, Millis(0)).bytes, "") << "answered while out of descriptors";

    // Freed descriptors: the waiting connection is accepted at the next retry.
    for (int i = 0; i < 3; ++i) e.served.pop_back();
    std::string answer = maskDate(e.waiting.readAtLeast(greetingWireSize, Millis(3000)).bytes);
    EXPECT_EQ(answer, greeting());
    // Lines logged before the retry that succeeded still belong to the first run.
    while (server.stderrHasLine()) {
        std::string l = server.stderrLine(Clock::now());
        std::printf("%s\n", l.c_str());
        EXPECT_EQ(delayOf(l), "1s");
    }
    e.served.push_back(std::move(e.waiting));
    // The server closes its side of the three connections as it reads their
    // end; wait for all three, or one freed during the next exhaustion would let
    // a retry succeed, and a success rightly starts the delays again at 5 ms.
    for (auto until = Clock::now() + Millis(3000);
         server.descriptorsBelow(limit) > own + e.served.size() && Clock::now() < until;) {
        std::this_thread::sleep_for(Millis(10));
    }
    ASSERT_EQ(server.descriptorsBelow(limit), own + e.served.size())
        << "descriptors kept after their connections ended";

    // A new exhaustion after a success starts again from 5 ms.
    Exhaustion again = exhaust(server, std::move(e.served));
    ASSERT_TRUE(again.waiting.connected()) << "accept never failed again";
    EXPECT_EQ(again.served.size(), limit - own);
    std::vector<std::string> log2{again.firstLine};
    while (log2.size() < 3) {
        std::string l = server.stderrLine(Clock::now() + Millis(3000));
        if (l.empty()) break;
        log2.push_back(l);
    }
    got.clear();
    for (const std::string& l : log2) {
        std::printf("%s\n", l.c_str());
        got.push_back(delayOf(l));
    }
    // The delays start again from 5 ms and double from there. Under heavy
    // load an accept now and then gets through between two failures, which
    // rightly starts them at 5 ms once more; the doubling itself is checked
    // strictly above.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "5ms");
    const std::vector<std::string> doubling{"5ms", "10ms", "20ms", "40ms"};
    for (std::size_t i = 1; i < got.size(); ++i) {
        const auto before = std::find(doubling.begin(), doubling.end(), got[i - 1]);
        const bool doubled = before != doubling.end() && before + 1 != doubling.end() && got[i] == *(before + 1);
        EXPECT_TRUE(doubled || got[i] == "5ms")
            << "delays after the success: " << got[0] << ", " << got[1] << ", " << got[2];
    }
    for (RawClient& c : again.served) ASSERT_TRUE(greets(c));
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stdoutLine(Clock::now()), "") << "the program printed more than its start-up line";
}

}  // namespace
}  // namespace faults

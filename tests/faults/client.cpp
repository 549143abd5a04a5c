/*
 * Owns one loopback TCP socket and moves raw bytes over it, with poll holding the waits to a
 * deadline. The constructor stores the descriptor only after connect has succeeded, so a failure
 * leaves it at -1. Sending and reading try the system call first, and the timed calls wait only
 * when the socket has no room or no data. The timed reads go through readAvailable, which empties
 * the socket and says how the stream stands.
 */
#include "client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as no limit at all.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// True also for an error or hang-up, which the caller's next send or recv then reports. The time
// left is worked out anew each round, so signals can't stretch the wait.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, remainingMs(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

const char* endName(End end) {
    switch (end) {
        case End::open: return "open";
        case End::eof: return "eof";
        case End::reset: return "reset";
    }
    return "?";
}

Client::Client(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        ::close(fd);
        return;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Set only after connect, which would otherwise return with EINPROGRESS and count as a failure
    // here.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
}

Client::~Client() { close(); }

Client::Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool Client::send(std::string_view bytes, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would by
        // default end the process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd_, POLLOUT, deadline)) return false;
            continue;
        }
        return false;
    }
    return true;
}

std::size_t Client::sendSome(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return sent;
}

// The timeout starts afresh for each piece and leaves out the pauses. Ten bytes with a piece of 4
// go out as 4, 4 and 2 with two pauses; piece must be at least 1 for the loop to advance.
bool Client::sendSlowly(std::string_view bytes, std::size_t piece, Millis pause, Millis timeout) {
    while (!bytes.empty()) {
        std::size_t take = std::min(piece, bytes.size());
        if (!send(bytes.substr(0, take), timeout)) return false;
        bytes.remove_prefix(take);
        if (!bytes.empty() && pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return true;
}

void Client::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Client::reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// An error other than EINTR or a drained socket counts as a reset, and bytes read before the end
// stay in `into`.
End Client::readAvailable(std::string& into) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return End::eof;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return End::open;
        return End::reset;
    }
}

Received Client::readAtLeast(std::size_t n, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    Received r;
    for (;;) {
        r.end = readAvailable(r.bytes);
        // One pass can bring more than n bytes, and open is also the result when n was reached in
        // time.
        if (r.end != End::open || r.bytes.size() >= n) return r;
        if (!waitFor(fd_, POLLIN, deadline)) return r;
    }
}

Received Client::readToEnd(Millis timeout) { return readAtLeast(static_cast<std::size_t>(-1), timeout); }

std::string maskDate(std::string_view response) {
    // "Date: " and an IMF-fixdate of 29 characters ending in "GMT".
    constexpr std::string_view key = "\r\nDate: ";
    std::string out;
    std::size_t at = 0;
    for (;;) {
        std::size_t hit = response.find(key, at);
        // The length is tested first, since substr throws when its start lies past the end. A Date
        // that fails either test stops the masking, and the rest is copied as it is.
        if (hit == std::string_view::npos || hit + key.size() + 29 > response.size() ||
            response.substr(hit + key.size() + 26, 3) != "GMT") {
            out.append(response.substr(at));
            return out;
        }
        out.append(response.substr(at, hit + key.size() - at)).append("<date>");
        at = hit + key.size() + 29;
    }
}

}  // namespace faults

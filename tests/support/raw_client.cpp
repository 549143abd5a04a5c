// SPDX-License-Identifier: MIT
#include "raw_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and stops at zero: 1.7 ms left gives 1, a deadline already
// past gives 0. A negative value must not reach poll, which would take it as waiting without
// limit.
int millisUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left < 0) return 0;
    return static_cast<int>(left);
}

// Reading SO_ERROR also clears it, so a caller has to act on the value it gets; asking again may
// return 0.
int pendingError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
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

RawClient::~RawClient() { close(); }

// Leaving -1 in other keeps its destructor from closing the descriptor that now belongs here.
RawClient::RawClient(RawClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)), error_(std::move(other.error_)) {}

RawClient& RawClient::operator=(RawClient&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first, otherwise it would leak. The self-check
        // above matters for the same reason: without it, a self-move would close the live
        // connection.
        close();
        fd_ = std::exchange(other.fd_, -1);
        error_ = std::move(other.error_);
    }
    return *this;
}

// Can be called repeatedly, since fd_ is -1 after the first call. That is what lets the destructor
// run after an explicit close or reset.
void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Takes numeric addresses only and tries IPv4 before IPv6; no name is looked up. A failure comes
// back as a client whose error_ holds the reason.
RawClient RawClient::connectTo(const std::string& host, int port, int receiveBuffer) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    if (auto* sin = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof *sin;
    } else if (auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
               inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1) {
        family = AF_INET6;
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof *sin6;
    } else {
        RawClient c;
        c.error_ = "not a numeric address: " + host;
        return c;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        RawClient c;
        c.error_ = std::string("socket: ") + std::strerror(errno);
        return c;
    }
    // Set before connect because the TCP window scale is agreed during the handshake and depends
    // on the buffer size.
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int rc;
    // The socket is still blocking here, so connect waits for the outcome. It turns non-blocking
    // only afterwards, as the send and read loops need in order to keep to their deadlines.
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        RawClient c;
        // The message is built before the descriptor is closed, since close may overwrite errno.
        c.error_ = "connect " + host + " port " + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return c;
    }
    // Without TCP_NODELAY the kernel could hold back small writes and merge them, which would undo
    // the pieces made by sendSlowly.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return RawClient(fd);
}

RawClient connectLoopback(int port) { return RawClient::connectTo(loopback4, port); }

// True means the kernel took every byte, not that the peer read them. After false, a part may
// already have gone out. One deadline covers the whole call.
bool RawClient::send(std::string_view bytes, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; a SIGPIPE would by default
        // end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, millisUntil(deadline)) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Does not wait: it stops when the socket buffer is full or on an error, and returns how many
// bytes the kernel took.
std::size_t RawClient::sendSome(std::string_view bytes) {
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

// Ten bytes with a piece of 4 go out as 4, 4 and 2, with two pauses between them. The timeout
// applies to each piece, not to the whole, and piece must be at least 1 for the loop to advance.
bool RawClient::sendSlowly(std::string_view bytes, std::size_t piece, Millis pause, Millis timeout) {
    while (!bytes.empty()) {
        std::size_t take = std::min(piece, bytes.size());
        if (!send(bytes.substr(0, take), timeout)) return false;
        bytes.remove_prefix(take);
        if (!bytes.empty() && pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return true;
}

void RawClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawClient::reset() {
    if (fd_ < 0) return;
    // Lingering switched on with zero seconds makes close drop unsent data and send a reset
    // instead of an orderly end.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

// Drains what has already arrived without waiting and appends it to into. End::open means only
// that nothing more is there for now.
End RawClient::readAvailable(std::string& into) {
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

// Stops at n bytes, at the end of the connection or at the deadline. The result may exceed n,
// since one recv takes up to 65536 bytes.
ReadResult RawClient::read(std::size_t n, Clock::time_point deadline) {
    ReadResult r;
    char buf[65536];
    for (;;) {
        if (r.bytes.size() >= n) return r;
        ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got > 0) {
            r.bytes.append(buf, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            r.end = End::eof;
            return r;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The deadline is looked at only once the socket is empty, so bytes that have already
            // arrived are returned even with a zero timeout.
            int wait = millisUntil(deadline);
            if (wait == 0) return r;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, wait);
            continue;
        }
        r.end = End::reset;
        return r;
    }
}

ReadResult RawClient::readAtLeast(std::size_t n, Millis timeout) { return read(n, Clock::now() + timeout); }

// The largest size_t serves as a count that is not reached, leaving the connection's end or the
// deadline to stop the read.
ReadResult RawClient::readToEnd(Millis timeout) { return read(static_cast<std::size_t>(-1), Clock::now() + timeout); }

// Arriving bytes do not restart the period: quiet is the total time, counted from the call.
ReadResult RawClient::readFor(Millis quiet) { return read(static_cast<std::size_t>(-1), Clock::now() + quiet); }

// Probes by writing, because a peer that has closed answers further data with a reset. Each round
// puts an "x" on the connection, so it is of no use for requests afterwards. Returns nullopt if no
// reset shows up before the deadline.
std::optional<Millis> RawClient::timeUntilClosed(Millis timeout) {
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    for (;;) {
        ssize_t n = ::send(fd_, "x", 1, MSG_NOSIGNAL);
        // A failed send gives its reason in errno; after a successful one, an earlier reset can
        // still be waiting in SO_ERROR.
        int err = n < 0 ? errno : pendingError(fd_);
        if (err == EPIPE || err == ECONNRESET) {
            return std::chrono::duration_cast<Millis>(Clock::now() - start);
        }
        if (Clock::now() >= deadline) return std::nullopt;
        // A reset answers the byte within a round trip; give it one, then look.
        pollfd p{fd_, POLLERR, 0};
        ::poll(&p, 1, 10);
        if (int e = pendingError(fd_); e == EPIPE || e == ECONNRESET) {
            return std::chrono::duration_cast<Millis>(Clock::now() - start);
        }
    }
}

}  // namespace testkit

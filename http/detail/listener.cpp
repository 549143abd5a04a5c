// SPDX-License-Identifier: MIT
#include "http/detail/listener.hpp"
#include "http/detail/texts.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "http/detail/client_memory.hpp"
#include "http/detail/log.hpp"

namespace http::detail {
namespace {

// The first number in somaxconn; 128 when unreadable or 0; at most 65535.
int listenBacklog() {
    int backlog = 0;
    if (std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
        if (std::fscanf(f, "%d", &backlog) != 1) backlog = 0;
        std::fclose(f);
    }
    if (backlog <= 0) return 128;
    return backlog > 65535 ? 65535 : backlog;
}

// Failures are ignored: a connection works without these.
void setConnectionOptions(int fd) {
    // The 15 seconds serve as both the idle time before the first keep-alive probe and the gap
    // between probes. hasConnectionOptions() compares against the same number, so change both
    // together, or inherited options will look missing.
    int on = 1, period = 15;
    // Worked out at the time of the call, so sockets that inherit their options keep the size
    // chosen when the listener was opened.
    const int buffer = static_cast<int>(ClientMemory::socketBufferBytes(ClientMemory::memoryAvailable()));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
}

// Tells whether an accepted socket already carries what setConnectionOptions() sets. Buffer sizes
// are left out of the test, since Linux doubles and caps them and they read back different from
// the size asked for.
bool hasConnectionOptions(int fd) {
    auto value = [fd](int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        // A failed read gives -1, which matches neither 1 nor 15, so it counts as an option not
        // set.
        return getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
    };
    return value(IPPROTO_TCP, TCP_NODELAY) == 1 && value(SOL_SOCKET, SO_KEEPALIVE) == 1 &&
           value(IPPROTO_TCP, TCP_KEEPINTVL) == 15 && value(IPPROTO_TCP, TCP_KEEPIDLE) == 15;
}

}  // namespace

namespace {

// From "host:port", "[v6 host]:port" or ":port".
struct SocketAddress {
    // Zeroed, and resolve() depends on it: for an empty host on IPv6 it writes no address, because
    // all zeros already is the IPv6 wildcard.
    sockaddr_storage ss{};
    socklen_t len = 0;
    // Stays as it is for an IPv6 literal; resolve() assigns it just for an empty host or an IPv4
    // literal.
    int family = AF_INET6;
    bool anyHost = false;
};

// One IPv6 socket serves IPv4 too through mapped addresses, unless the
// machine has no IPv6.
int familyForAnyHost() {
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only an error saying that the family is unsupported selects IPv4. After another one, such as
    // running out of descriptors, IPv6 is kept, and a lasting cause then surfaces in
    // bindAndListen(), which reports it.
    if (probe < 0) return errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT ? AF_INET : AF_INET6;
    int off = 0;
    // A socket that can't be switched to dual-stack would miss IPv4 clients, so plain IPv4 is
    // chosen instead.
    const int family = setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ? AF_INET : AF_INET6;
    ::close(probe);
    return family;
}

// Fills `out` from the text alone, with no name lookup: the host has to be empty or a numeric
// address, so "localhost:80" ends in the noSuchHost error.
Error resolve(const std::string& addr, SocketAddress& out) {
    // The last colon, as an IPv6 host has its own: "[::1]:8080" splits into "[::1]" and "8080".
    std::size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
        return Error::op(texts::opListen, addr,
                         Error(std::string(texts::addressWord) + addr + std::string(texts::missingPort)));
    }
    std::string host = addr.substr(0, colon);
    std::string portText = addr.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The end check rejects trailing characters as in "80x", and from_chars itself rejects an
    // empty port or a sign. 70000 parses but exceeds the range; 0 passes, and the kernel then
    // picks a free port.
    if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
        return Error::op(texts::opListen, addr,
                         Error(std::string(texts::addressWord) + portText + std::string(texts::invalidPort)));
    }
    // Done before the test for an empty host, so "[]:80" means every address, just like ":80".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    in_addr v4{};
    in6_addr v6{};
    out.anyHost = host.empty();
    if (out.anyHost) {
        out.family = familyForAnyHost();
    } else if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        out.family = AF_INET;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
        return Error::op(texts::opListen, addr,
                         Error(std::string(texts::lookupWord) + host + std::string(texts::noSuchHost)));
    }
    if (out.family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&out.ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<std::uint16_t>(port));
        sin->sin_addr = out.anyHost ? in_addr{htonl(INADDR_ANY)} : v4;
        out.len = sizeof *sin;
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<std::uint16_t>(port));
        if (!out.anyHost) sin6->sin6_addr = v6;
        out.len = sizeof *sin6;
    }
    return {};
}

// -1 on failure, with the failing call and its errno.
int bindAndListen(const SocketAddress& a, std::string_view& failed, int& err) {
    int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failed = texts::callSocket;
        err = errno;
        return -1;
    }
    int on = 1, off = 0;
    // Cleared just for the wildcard, where one socket is to take both families; a specific IPv6
    // address keeps the system's setting.
    if (a.family == AF_INET6 && a.anyHost && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        // Each failing branch leaves errno untouched, so the shared exit below can still read it.
        failed = texts::callSetsockopt;
    } else if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        failed = texts::callSetsockopt;
    } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0) {
        failed = texts::callBind;
    } else {
        // Linux copies the listener's options into each accepted socket,
        // which saves four system calls per connection. accept() checks the
        // first connection in case they weren't copied.
        setConnectionOptions(fd);
        if (::listen(fd, listenBacklog()) != 0) {
            failed = texts::callListen;
        } else {
            return fd;
        }
    }
    // Saved before close(), which may overwrite errno.
    err = errno;
    ::close(fd);
    return -1;
}

}  // namespace

// Resolves, binds and listens, then records the address. The members are assigned only after the
// socket is listening, so a failed open leaves them as they were.
Error Listener::open(const std::string& addr) {
    SocketAddress a;
    if (Error e = resolve(addr, a)) return e;
    std::string_view failed;
    int err = 0;
    const int fd = bindAndListen(a, failed, err);
    if (fd < 0) return Error::op(texts::opListen, addr, Error::fromErrno(failed, err));

    // Named in accept errors: "[::]:8080".
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    // Asks the kernel for the address because the requested port may have been 0; port_ and
    // localAddress_ then hold the port really bound.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
    char text[INET6_ADDRSTRLEN] = {};
    unsigned boundPort = 0;
    if (bound.ss_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&bound);
        inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
        boundPort = ntohs(sin6->sin6_port);
        localAddress_ = std::string("[") + text + "]:" + std::to_string(boundPort);
    } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(&bound);
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        boundPort = ntohs(sin->sin_port);
        localAddress_ = std::string(text) + ":" + std::to_string(boundPort);
    }
    fd_ = fd;
    port_ = static_cast<int>(boundPort);
    return {};
}

// Send plus receive buffer size as the kernel reports them for the listening socket, whose options
// accepted sockets may inherit. Gives 0 when the listener is closed or either read fails.
std::size_t Listener::kernelShare() const {
    int snd = 0, rcv = 0;
    socklen_t len = sizeof snd;
    if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &snd, &len) != 0) return 0;
    len = sizeof rcv;
    if (getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcv, &len) != 0) return 0;
    return static_cast<std::size_t>(snd) + static_cast<std::size_t>(rcv);
}

void Listener::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close() do nothing and kernelShare() return 0.
    fd_ = -1;
}

// Takes at most one connection per call; only an interrupted call loops. The status tells the
// caller whether to use the descriptor, wait for input, skip a connection, come back at the
// returned time or give up.
Listener::Accepted Listener::accept(std::int64_t nowMs) {
    for (;;) {
        // Read before accept4(), so that a success can be ordered against failures in other
        // threads: if the count has moved by the time the lock is held, a newer failure set the
        // delay and it must stand.
        const std::uint64_t failuresBefore = failures_.load(std::memory_order_acquire);
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            // Tested without the lock, so accepting costs no mutex while nothing is failing.
            if (failing_.load(std::memory_order_relaxed)) {
                std::lock_guard<std::mutex> lock(backoffLock_);
                if (failures_.load(std::memory_order_relaxed) == failuresBefore) {
                    delayMs_ = 0;
                    retryAtMs_ = 0;
                    failing_.store(false, std::memory_order_relaxed);
                }
            }
            switch (inherit_.load(std::memory_order_relaxed)) {
                case Inherit::yes: break;
                case Inherit::no: setConnectionOptions(fd); break;
                // Settled by the first accepted socket and then reused. Threads that get here
                // together may each run the check; each one still sets up its own socket if
                // needed, so the race costs only a few extra system calls.
                case Inherit::unknown: {
                    const bool inherited = hasConnectionOptions(fd);
                    if (!inherited) setConnectionOptions(fd);
                    inherit_.store(inherited ? Inherit::yes : Inherit::no, std::memory_order_relaxed);
                    break;
                }
            }
            return {AcceptStatus::accepted, fd, 0, {}};
        }
        int err = errno;
        switch (err) {
            case EAGAIN: return {AcceptStatus::empty, -1, 0, {}};
            case EINTR: continue;
            case ECONNABORTED:
            // Linux reports the pending connection's own network errors here:
            // skip that connection, the listener is fine.
            case ENETDOWN:
            case EPROTO:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
            case ENETUNREACH: return {AcceptStatus::skip, -1, 0, {}};
            case EMFILE:
            case ETIMEDOUT: {
                std::lock_guard<std::mutex> lock(backoffLock_);
                // Every loop may meet the same failure: one logs it and sets
                // the delay, the others wait for the same moment.
                if (nowMs < retryAtMs_) return {AcceptStatus::retryLater, -1, retryAtMs_, {}};
                // Doubles from 5 ms with each recorded failure, up to one second: 5, 10, 20 and so
                // on to 640, then 1000, as 1280 is over the cap. A success resets it to 0, and the
                // next failure starts at 5 again.
                delayMs_ = delayMs_ == 0 ? 5 : (delayMs_ * 2 > 1000 ? 1000 : delayMs_ * 2);
                retryAtMs_ = nowMs + delayMs_;
                failing_.store(true, std::memory_order_relaxed);
                // Raised under the lock, after the new delay is in place; a success that began
                // earlier then sees a different count and leaves the delay alone.
                failures_.fetch_add(1, std::memory_order_release);
                Error e = Error::op(texts::opAccept, localAddress_, Error::fromErrno(texts::callAccept4, err));
                std::string delay = delayMs_ == 1000 ? std::string(texts::longestDelay)
                                                     : std::to_string(delayMs_) + std::string(texts::milliseconds);
                log::line(std::string(texts::acceptErrorStart) + e.text() + std::string(texts::acceptRetrying) + delay);
                return {AcceptStatus::retryLater, -1, retryAtMs_, {}};
            }
            default:
                // Errors not listed above go back with the local address and the errno text, and
                // are neither logged nor retried here.
                return {AcceptStatus::fatal, -1, 0,
                        Error::op(texts::opAccept, localAddress_, Error::fromErrno(texts::callAccept4, err))};
        }
    }
}

}  // namespace http::detail

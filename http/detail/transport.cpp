// SPDX-License-Identifier: MIT
#include "http/detail/transport.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace http::detail {
namespace {

// Wraps a socket's system calls, retrying those a signal interrupts and turning other outcomes
// into a byte count with an Io state.
Transport::Result failure(Transport::Io io) { return {0, io}; }

}  // namespace

Transport::Result Transport::readSocket(char* to, std::size_t capacity) {
    for (;;) {
        ssize_t n = ::read(fd_, to, capacity);
        if (n > 0) return {static_cast<std::size_t>(n), Io::ok};
        // Zero means the peer finished sending, but a read with zero capacity returns it too, so
        // `capacity` must be positive.
        if (n == 0) return failure(Io::ended);
        if (errno == EINTR) continue;
        return failure(errno == EAGAIN || errno == EWOULDBLOCK ? Io::wouldBlock : Io::failed);
    }
}

Transport::Result Transport::sendSocket(std::string_view bytes) {
    for (;;) {
        // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE. The count may
        // be less than was asked.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) return {static_cast<std::size_t>(n), Io::ok};
        if (n < 0 && errno == EINTR) continue;
        return failure(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Io::wouldBlock : Io::failed);
    }
}

void Transport::shutWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Transport::reset() {
    if (fd_ < 0) return;
    // Lingering with a zero timeout makes close drop unsent data and send a reset.
    const linger now{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close();
}

void Transport::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace http::detail

// SPDX-License-Identifier: MIT
// Where a connection's bytes come from and go to: its socket, or memory for
// tests, fuzzing and benchmarks. The connection sees only these calls, so a
// connection in memory runs the very code that serves sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace http::detail {

// The far end of a connection without a socket: the memory driver puts its
// input here and lends the string its output goes to.
struct MemoryPeer {
    std::string_view input;         // sent by the peer, not read yet
    bool inputEnded = false;        // after `input`, the peer's end of input
    std::string* output = nullptr;  // where sent bytes go; none lent: sending waits
};

class Transport {
public:
    enum class Io : std::uint8_t {
        ok,          // `bytes` moved
        wouldBlock,  // nothing moves now; readiness tells when it can
        ended,       // a read found the peer's end of input
        failed,      // the connection is broken
    };
    struct Result {
        std::size_t bytes = 0;
        Io io = Io::ok;
    };

    Transport() = default;
    static Transport socket(int fd) { return Transport(fd, nullptr); }
    static Transport memory(MemoryPeer* peer) { return Transport(-1, peer); }

    // Reads at most `room` bytes into `to`.
    Result read(char* to, std::size_t room) { return peer_ != nullptr ? readMemory(to, room) : readSocket(to, room); }
    // Sends as much of `bytes` as goes now.
    Result send(std::string_view bytes) { return peer_ != nullptr ? sendMemory(bytes) : sendSocket(bytes); }
    // Sends the end of output; input may still be read (RFC 9112, 9.6).
    void shutWrite();
    // Closing a socket also takes it out of its epoll set.
    void close();
    // Closes with a reset: what the socket still holds to send is dropped at
    // once, instead of being kept by the kernel for a client that doesn't read.
    void reset();

    MemoryPeer* peer() const { return peer_; }
    // The socket, or -1 for a memory transport.
    int fd() const { return fd_; }

private:
    Transport(int fd, MemoryPeer* peer) : fd_(fd), peer_(peer) {}
    Result readSocket(char* to, std::size_t room);
    Result sendSocket(std::string_view bytes);
    // Inline, as the copies the benchmark and the fuzzers measure.
    Result readMemory(char* to, std::size_t room) {
        if (peer_->input.empty()) return {0, peer_->inputEnded ? Io::ended : Io::wouldBlock};
        const std::size_t n = room < peer_->input.size() ? room : peer_->input.size();
        std::memcpy(to, peer_->input.data(), n);
        peer_->input.remove_prefix(n);
        return {n, Io::ok};
    }
    Result sendMemory(std::string_view bytes) {
        if (peer_->output == nullptr) return {0, Io::wouldBlock};
        peer_->output->append(bytes);
        return {bytes.size(), Io::ok};
    }

    int fd_ = -1;
    MemoryPeer* peer_ = nullptr;
};

}  // namespace http::detail

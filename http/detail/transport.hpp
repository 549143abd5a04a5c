// SPDX-License-Identifier: MIT
// A connection's socket, or memory for tests, fuzzing and benchmarks: either
// way the connection runs the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace http::detail {

// The far end of a connection in memory.
struct MemoryPeer {
    std::string_view input;  // not read yet
    bool inputEnded = false;
    std::string* output = nullptr;  // nullptr: sending would block
};

class Transport {
public:
    enum class Io : std::uint8_t {
        ok,  // `bytes` moved
        wouldBlock,
        ended,  // the peer's end of input
        failed,
    };
    struct Result {
        std::size_t bytes = 0;
        Io io = Io::ok;
    };

    Transport() = default;
    static Transport socket(int fd) { return Transport(fd, nullptr); }
    static Transport memory(MemoryPeer* peer) { return Transport(-1, peer); }

    Result read(char* to, std::size_t capacity) {
        return peer_ != nullptr ? readMemory(to, capacity) : readSocket(to, capacity);
    }
    Result send(std::string_view bytes) { return peer_ != nullptr ? sendMemory(bytes) : sendSocket(bytes); }
    // Input may still be read after (RFC 9112, 9.6).
    void shutWrite();
    void close();
    // Drops unsent bytes at once instead of the kernel keeping them for a
    // client that doesn't read.
    void reset();

    MemoryPeer* peer() const { return peer_; }
    int fd() const { return fd_; }

private:
    Transport(int fd, MemoryPeer* peer) : fd_(fd), peer_(peer) {}
    Result readSocket(char* to, std::size_t capacity);
    Result sendSocket(std::string_view bytes);
    // Inline, since the benchmark and the fuzzers run through these.
    Result readMemory(char* to, std::size_t capacity) {
        if (peer_->input.empty()) return {0, peer_->inputEnded ? Io::ended : Io::wouldBlock};
        const std::size_t n = capacity < peer_->input.size() ? capacity : peer_->input.size();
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

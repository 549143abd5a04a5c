// SPDX-License-Identifier: MIT
// A raw TCP client for talking to a server byte by byte: it sends exactly what
// it is given, in the pieces it is given (no Nagle delay), reads with
// deadlines, tells how the peer ended the stream (a clean end of input, a
// reset, or nothing yet when the deadline passed), and can leave the way a
// misbehaving peer does (a reset, a half-close, or not at all).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace testkit {

using Millis = std::chrono::milliseconds;

enum class End {
    open,   // the deadline passed with the stream still open
    eof,    // the peer half-closed or closed cleanly
    reset,  // the peer reset the connection
};

const char* endName(End end);

struct ReadResult {
    std::string bytes;
    End end = End::open;
};

class RawClient {
public:
    RawClient() = default;
    ~RawClient();
    RawClient(RawClient&& other) noexcept;
    RawClient& operator=(RawClient&& other) noexcept;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Connects to a numeric IPv4 or IPv6 address. On failure the client is not
    // connected and error() says why.
    // A receive buffer of `receiveBuffer` bytes (when not 0) makes the server
    // meet a client that reads slowly.
    static RawClient connectTo(const std::string& host, int port, int receiveBuffer = 0);

    bool connected() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    int fd() const { return fd_; }

    // Sends every byte, waiting at most `timeout` for room. False when the
    // peer refused them or the time ran out.
    bool send(std::string_view bytes, Millis timeout = Millis(5000));
    // Sends what the socket takes without waiting; returns the byte count.
    std::size_t sendSome(std::string_view bytes);
    // Sends `bytes` in pieces of `piece` bytes, pausing `pause` between them.
    bool sendSlowly(std::string_view bytes, std::size_t piece, Millis pause, Millis timeout = Millis(10000));
    // The client's own half-close: no more bytes from this side.
    void shutdownWrite();
    // Leaves with a reset: SO_LINGER 0, then close.
    void reset();

    // Reads until `n` bytes came in all (counting from the last read result),
    // the peer ended the stream, or `timeout` passed.
    ReadResult readAtLeast(std::size_t n, Millis timeout = Millis(5000));
    // Reads until the peer ends the stream or `timeout` passes.
    ReadResult readToEnd(Millis timeout = Millis(5000));
    // Waits `quiet` and reads whatever came: End::open with no bytes means the
    // connection sat idle and open all along.
    ReadResult readFor(Millis quiet);
    // Reads whatever is there now, without waiting; appends it to `into`.
    End readAvailable(std::string& into);

    // For a peer that has already ended its side of the stream: keeps sending
    // single bytes until the peer answers one with a reset, which shows that
    // its socket is closed and no longer reads. Returns how long that took, or
    // nothing when the socket still read at the deadline.
    std::optional<Millis> timeUntilClosed(Millis timeout = Millis(5000));

    void close();

private:
    explicit RawClient(int fd) : fd_(fd) {}
    ReadResult read(std::size_t n, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string error_;
};

// A local address a server may be reached on, in the form connectTo takes.
inline constexpr const char* loopback4 = "127.0.0.1";
inline constexpr const char* loopback6 = "::1";

// Connects to 127.0.0.1:`port`.
RawClient connectLoopback(int port);

}  // namespace testkit

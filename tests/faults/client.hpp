// A small raw client for the fault tests: it sends exactly the bytes it is
// given, reads with deadlines, and can leave the way a misbehaving peer does
// (a reset, a half-close, or not at all).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace faults {

using Millis = std::chrono::milliseconds;

enum class End {
    open,   // the deadline passed with the stream still open
    eof,    // the server ended its side cleanly
    reset,  // the server reset the connection
};

const char* endName(End end);

struct Received {
    std::string bytes;
    End end = End::open;
};

class Client {
public:
    Client() = default;
    // Connects to 127.0.0.1:port (blocking connect, then non-blocking I/O).
    explicit Client(int port);
    ~Client();
    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Sends every byte, waiting at most `timeout` for room. False when the
    // server refused them or the time ran out.
    bool send(std::string_view bytes, Millis timeout = Millis(5000));
    // Sends what the socket takes without waiting; returns the byte count.
    std::size_t sendSome(std::string_view bytes);
    // Sends `bytes` in pieces of `piece` bytes, pausing `pause` between them.
    bool sendSlowly(std::string_view bytes, std::size_t piece, Millis pause, Millis timeout = Millis(10000));
    void shutdownWrite();
    // Leaves with a reset: SO_LINGER 0, then close.
    void reset();
    void close();

    // Reads until `n` bytes came in all, the server ended the stream, or `timeout` passed.
    Received readAtLeast(std::size_t n, Millis timeout = Millis(5000));
    // Reads until the server ends the stream or `timeout` passes.
    Received readToEnd(Millis timeout = Millis(5000));
    // Reads whatever is there now, without waiting; appends it to `into`.
    End readAvailable(std::string& into);

private:
    int fd_ = -1;
};

// The answer with its Date values replaced by a fixed text, for exact comparison.
std::string maskDate(std::string_view response);

// The greeting as the server sends it, Date masked.
inline constexpr std::string_view greeting =
    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nHello World!";
inline constexpr std::string_view greetingClose =
    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nHello World!";

}  // namespace faults

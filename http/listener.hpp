// SPDX-License-Identifier: MIT
// The listening socket and the rules of the accept loop: which failures are
// retried after a delay, which are skipped and which end serving.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "http/http.hpp"

namespace http::detail {

class Listener {
public:
    // Opens, binds and listens on `addr` ("host:port"; an empty host is every
    // local address): non-blocking, close-on-exec, SO_REUSEADDR.
    Error open(const std::string& addr);
    void close();
    int fd() const { return fd_; }
    // The bound port: the one asked for, or the one chosen for port 0.
    int port() const { return port_; }
    // What the kernel may hold for one connection it accepts, its send and
    // receive buffers full: their sizes as the kernel reports them.
    std::size_t kernelShare() const;

    enum class Outcome : std::uint8_t { accepted, empty, skip, retryLater, fatal };
    struct Accepted {
        Outcome outcome;
        int fd = -1;
        std::int64_t retryAtMs = 0;  // retryLater: when to try again (monotonic ms)
        Error error;                 // fatal: the error that ends serving
    };
    // Accepts one connection and sets it up (TCP_NODELAY, keep-alive every 15 s).
    // A temporary failure is logged once for all loops and answered with the time
    // to retry: 5 ms after the first failure in a row, doubling up to 1 s.
    Accepted accept(std::int64_t nowMs);

private:
    int fd_ = -1;
    // Whether accepted connections come with the listener's socket options.
    enum class Inherit : std::uint8_t { unknown, yes, no };
    std::atomic<Inherit> inherit_{Inherit::unknown};
    std::string localAddress_;  // "[::]:8080"
    int port_ = 0;

    std::mutex backoffLock_;
    int delayMs_ = 0;                   // the last delay used, 0 when the last accept worked
    std::atomic<bool> failing_{false};  // lets a successful accept skip the lock
    // Counts logged failures. A success resets the delay only when no failure
    // was logged while its own accept4 was in flight: a loop's success that
    // began before another loop's failure says nothing about after it.
    std::atomic<std::uint64_t> failures_{0};
    std::int64_t retryAtMs_ = 0;
};

}  // namespace http::detail

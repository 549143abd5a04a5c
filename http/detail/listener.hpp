// SPDX-License-Identifier: MIT
// The listening socket, and which accept failures are retried after a delay,
// skipped, or end serving.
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
    // "host:port"; an empty host is every local address.
    Error open(const std::string& addr);
    void close();
    int fd() const { return fd_; }
    int port() const { return port_; }
    // An accepted socket's send plus receive buffer sizes.
    std::size_t kernelShare() const;

    enum class AcceptStatus : std::uint8_t { accepted, empty, skip, retryLater, fatal };
    struct Accepted {
        AcceptStatus status;
        int fd = -1;
        std::int64_t retryAtMs = 0;  // for retryLater (monotonic ms)
        Error error;                 // for fatal
    };
    // A temporary failure is logged once for all loops; the retry delay starts
    // at 5 ms and doubles up to 1 s.
    Accepted accept(std::int64_t nowMs);

private:
    int fd_ = -1;
    enum class Inherit : std::uint8_t { unknown, yes, no };
    std::atomic<Inherit> inherit_{Inherit::unknown};
    std::string localAddress_;  // "[::]:8080"
    int port_ = 0;

    std::mutex backoffLock_;
    int delayMs_ = 0;
    std::atomic<bool> failing_{false};  // lets a successful accept skip the lock
    // A success resets the delay only if no failure was logged while its
    // accept4 was in flight: it says nothing about the time after that failure.
    std::atomic<std::uint64_t> failures_{0};
    std::int64_t retryAtMs_ = 0;
};

}  // namespace http::detail

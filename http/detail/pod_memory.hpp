// SPDX-License-Identifier: MIT
// The process's memory as its cgroup counts it, kernel socket memory
// included. Near the limit the loops stop accepting (new connections wait in
// the backlog at no cost to us); over it, they end the biggest holders.
#pragma once

#include <atomic>
#include <cstdint>

#include "http/detail/client_memory.hpp"

namespace http::detail {

class PodMemory {
public:
    enum class Level : std::uint8_t {
        clear,  // accept and serve
        full,   // accept nothing new
        over,   // and end the biggest holders
    };
    explicit PodMemory(const ClientMemory& budget);
    ~PodMemory();
    PodMemory(const PodMemory&) = delete;
    PodMemory& operator=(const PodMemory&) = delete;

    // Every loop asks on every wake-up, so this is inline; the first to ask
    // 10 ms after the last reading reads again.
    Level level(std::int64_t nowMs) {
        if (fd_ >= 0 && nowMs >= nextMs_.load(std::memory_order_relaxed)) read(nowMs);
        return static_cast<Level>(level_.load(std::memory_order_relaxed));
    }
    std::uint64_t readings() const { return readings_.load(std::memory_order_relaxed); }
    std::uint64_t excess() const { return excess_.load(std::memory_order_relaxed); }
    static constexpr std::int64_t periodMs = 10;

    // Keeps the budget's untaken rest free, plus a sixteenth of the limit
    // for what a reading may miss.
    static Level levelFor(std::uint64_t usage, std::uint64_t budgetFree, std::uint64_t limit, std::uint64_t& excess);

private:
    void read(std::int64_t nowMs);

    const ClientMemory& budget_;
    int fd_ = -1;
    std::uint64_t limit_ = 0;
    std::atomic<std::int64_t> nextMs_{0};
    std::atomic<std::uint8_t> level_{0};
    std::atomic<std::uint64_t> readings_{0};
    std::atomic<std::uint64_t> excess_{0};
};

}  // namespace http::detail

// SPDX-License-Identifier: MIT
// The memory the whole process is charged for, as its memory cgroup counts
// it: the client budget's bytes and the rest of the program, and also the
// kernel's share of every connection (a socket's own records and, on cgroup
// v2, its buffers), which no budget of ours sees byte by byte. Read by the
// loops every 10 ms through a descriptor opened at start. Near the limit the
// loops stop accepting: new connections wait in the listen backlog, where
// they cost the process nothing. Over it, each loop ends the connections
// whose sockets hold the most.
#pragma once

#include <atomic>
#include <cstdint>

#include "http/client_memory.hpp"

namespace http::detail {

class PodMemory {
public:
    enum class Level : std::uint8_t {
        room,  // accept and serve
        full,  // no new connection until the use falls
        over,  // and end the connections whose sockets hold the most
    };
    // Reads the group with the tightest limit; without one, the level stays room.
    explicit PodMemory(const ClientMemory& budget);
    ~PodMemory();
    PodMemory(const PodMemory&) = delete;
    PodMemory& operator=(const PodMemory&) = delete;

    // The level as of the latest reading: the first loop that looks 10 ms or
    // more after it reads again. Inline: every loop looks on every wake-up.
    Level level(std::int64_t nowMs) {
        if (fd_ >= 0 && nowMs >= nextMs_.load(std::memory_order_relaxed)) read(nowMs);
        return static_cast<Level>(level_.load(std::memory_order_relaxed));
    }
    // Counts the readings, so that a loop acts once on each.
    std::uint64_t readings() const { return readings_.load(std::memory_order_relaxed); }
    // Bytes to give back to come under the level `over` starts at, as of the
    // latest reading.
    std::uint64_t excess() const { return excess_.load(std::memory_order_relaxed); }
    static constexpr std::int64_t periodMs = 10;

    // The level of `usage` bytes in use with `budgetFree` of the budget not
    // yet taken, under `limit`: the budget's rest is kept free for it, and a
    // sixteenth of the limit for what a reading may miss.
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

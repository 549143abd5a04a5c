// SPDX-License-Identifier: MIT
#include "http/detail/pod_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "http/detail/cgroup.hpp"

namespace http::detail {

// With no limit found, or if the open fails, fd_ stays -1: level() then never reads and keeps
// answering clear.
PodMemory::PodMemory(const ClientMemory& budget) : budget_(budget) {
    const cgroup::MemoryGroup group = cgroup::tightestMemoryGroup();
    if (group.limit == 0) return;
    fd_ = ::open(group.usageFile.c_str(), O_RDONLY | O_CLOEXEC);
    limit_ = group.limit;
}

PodMemory::~PodMemory() {
    if (fd_ >= 0) ::close(fd_);
}

PodMemory::Level PodMemory::levelFor(std::uint64_t usage, std::uint64_t budgetFree, std::uint64_t limit,
                                     std::uint64_t& excess) {
    // With a limit of 1600 the margin is 100: a total up to 1500 is clear, 1501 to 1550 is full,
    // and 1551 is over with an excess of 1.
    const std::uint64_t margin = limit / 16;
    const std::uint64_t total = usage + budgetFree;
    excess = total + margin / 2 > limit ? total + margin / 2 - limit : 0;
    if (excess > 0) return Level::over;
    return total + margin > limit ? Level::full : Level::clear;
}

void PodMemory::read(std::int64_t nowMs) {
    std::int64_t due = nextMs_.load(std::memory_order_relaxed);
    // One loop reads; the others go on with the level as it is.
    if (nowMs < due || !nextMs_.compare_exchange_strong(due, nowMs + periodMs, std::memory_order_relaxed)) return;
    char text[32];
    // Reading at offset 0 takes the count afresh from the same descriptor. The due time has
    // already moved, so a failed read keeps the old level for another period.
    const ssize_t n = ::pread(fd_, text, sizeof text - 1, 0);
    if (n <= 0) return;
    text[n] = '\0';
    const std::uint64_t usage = std::strtoull(text, nullptr, 10);
    const std::size_t used = budget_.used();
    // Use past the budget's limit leaves nothing free; the unsigned difference would wrap to a
    // huge value.
    const std::uint64_t budgetFree = used < budget_.limit() ? budget_.limit() - used : 0;
    std::uint64_t excess = 0;
    const Level level = levelFor(usage, budgetFree, limit_, excess);
    excess_.store(excess, std::memory_order_relaxed);
    level_.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
    readings_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace http::detail

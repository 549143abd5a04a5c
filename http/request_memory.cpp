/*
 * Keeps one count of request memory shared by several loops, and lets one loop ask another to free
 * some. The limit is the one given or, when that is 0, a share of physical memory or of the
 * tighter cgroup limit. reserve and release move the shared counter, while each loop's slot holds
 * its published largest size, a shed flag and a wake descriptor. largestLoop picks a loop from
 * those sizes, requestShed flags and wakes it, and takeShedRequest collects the flag.
 */
#include "http/request_memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace http::detail {
namespace {

// The first number in `path`, or 0 when it holds none ("max" means no limit).
std::uint64_t readNumber(const std::string& path) {
    std::uint64_t value = 0;
    if (std::FILE* f = std::fopen(path.c_str(), "re")) {
        unsigned long long v = 0;
        if (std::fscanf(f, "%llu", &v) == 1) value = v;
        std::fclose(f);
    }
    return value;
}

// The tightest limit set at `dir` or any cgroup above it, or 0.
std::uint64_t tightestOnTheWayUp(std::string dir, const char* file) {
    std::uint64_t best = 0;
    for (;;) {
        std::uint64_t v = readNumber(dir + "/" + file);
        // Zero means no limit, so it must not win the minimum: levels reading max, 512 and 1024
        // give 512.
        if (v > 0 && (best == 0 || v < best)) best = v;
        std::size_t slash = dir.rfind('/');
        // The mount point is read too before the loop stops: /sys/fs/cgroup/a/b, then
        // /sys/fs/cgroup/a, then /sys/fs/cgroup.
        if (slash == std::string::npos || dir.size() <= std::string("/sys/fs/cgroup").size()) break;
        dir.resize(slash);
    }
    return best;
}

// The memory cgroup's limit on this process, or 0 when none is set.
std::uint64_t cgroupLimit() {
    std::FILE* f = std::fopen("/proc/self/cgroup", "re");
    if (f == nullptr) return 0;
    std::uint64_t limit = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        // "0::/path" on v2; "N:memory:/path" (or "N:a,memory:/path") on v1.
        std::size_t first = l.find(':');
        std::size_t second = first == std::string::npos ? first : l.find(':', first + 1);
        if (second == std::string::npos) continue;
        std::string controllers = l.substr(first + 1, second - first - 1);
        std::string path = l.substr(second + 1);
        if (path == "/") path.clear();
        std::uint64_t v = 0;
        if (controllers.empty()) {
            v = tightestOnTheWayUp("/sys/fs/cgroup" + path, "memory.max");
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            v = tightestOnTheWayUp("/sys/fs/cgroup/memory" + path, "memory.limit_in_bytes");
        }
        // Several lines can each yield a limit; the smallest is the one that binds.
        if (v > 0 && (limit == 0 || v < limit)) limit = v;
    }
    std::fclose(f);
    return limit;
}

}  // namespace

// Fewer than one loop counts as one. With 64 MiB and 8 loops, chunk_ is 64 MiB / 128 = 512 KiB;
// the clamp holds it between 16 KiB and 1 MiB.
RequestMemory::RequestMemory(std::size_t limit, int loops)
    : limit_(limit == 0 ? defaultLimit() : limit), loops_(loops < 1 ? 1 : loops), slots_(new Slot[loops < 1 ? 1 : loops]) {
    // Grants small enough that every loop's spare stays a small part of the budget.
    chunk_ = std::clamp<std::size_t>(limit_ / (16 * static_cast<std::size_t>(loops_)), 16384, 1u << 20);
}

std::size_t RequestMemory::defaultLimit() {
    std::uint64_t memory = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                           static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    std::uint64_t cgroup = cgroupLimit();
    // 8 GiB of memory under a 2 GiB cgroup limit gives 512 MiB, or floorBytes if that is more.
    if (cgroup > 0 && (memory == 0 || cgroup < memory)) memory = cgroup;
    return std::max<std::size_t>(floorBytes, static_cast<std::size_t>(memory / 4));
}

// Adds first and checks the sum, so two loops can't both take the last bytes. A failed call undoes
// its addition and leaves nothing to release.
bool RequestMemory::reserve(std::size_t bytes) {
    std::size_t now = used_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (now <= limit_) return true;
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
}

void RequestMemory::release(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

void RequestMemory::publishLargest(int loop, std::uint32_t bytes) {
    slots_[loop].largest.store(bytes, std::memory_order_relaxed);
}

// Returns -1, with bytes 0, when no slot holds more than 0; on a tie the lowest index wins.
int RequestMemory::largestLoop(std::uint32_t& bytes) const {
    int best = -1;
    bytes = 0;
    for (int i = 0; i < loops_; ++i) {
        std::uint32_t v = slots_[i].largest.load(std::memory_order_relaxed);
        if (v > bytes) {
            bytes = v;
            best = i;
        }
    }
    return best;
}

void RequestMemory::requestShed(int loop) {
    Slot& s = slots_[loop];
    // The flag is set before the write so that the woken loop finds it.
    if (s.shed.exchange(true, std::memory_order_acq_rel)) return;  // already asked
    if (s.wakeFd >= 0) {
        std::uint64_t one = 1;
        ssize_t n = ::write(s.wakeFd, &one, sizeof one);
        (void)n;  // an eventfd this far from its limit takes every write
    }
}

// Clearing the flag while reading it lets the next requestShed write to the descriptor again.
bool RequestMemory::takeShedRequest(int loop) { return slots_[loop].shed.exchange(false, std::memory_order_acq_rel); }

void RequestMemory::setWake(int loop, int fd) { slots_[loop].wakeFd = fd; }

}  // namespace http::detail

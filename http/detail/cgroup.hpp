// SPDX-License-Identifier: MIT
// cgroup v2 or v1 limits. A limit on any group up to the root counts; the
// tightest wins.
#pragma once

#include <cstdint>
#include <string>

namespace http::detail::cgroup {

// 0 when no limit is set or readable.
std::uint64_t memoryLimit();

// The usage file ("memory.current", v1 "memory.usage_in_bytes") also counts
// the kernel's socket memory.
struct MemoryGroup {
    std::uint64_t limit = 0;
    std::string usageFile;
};
MemoryGroup tightestMemoryGroup();

// quota / period, rounded up; 0 when no limit is set or readable.
int cpuLimit();

}  // namespace http::detail::cgroup

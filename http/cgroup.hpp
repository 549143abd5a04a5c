// SPDX-License-Identifier: MIT
// What the process's control groups allow it: the memory it may use and the
// CPU time it may take, read once at start from /proc/self/cgroup and the
// cgroup file systems (v2, or v1's memory and cpu controllers). A limit set on
// any group on the way to the root counts; the tightest wins.
#pragma once

#include <cstdint>

namespace http::detail::cgroup {

// Bytes, or 0 when no memory limit is set (or none can be read).
std::uint64_t memoryLimit();

// CPUs' worth of time per period (quota / period, rounded up), or 0 when no
// CPU limit is set (or none can be read).
int cpuLimit();

}  // namespace http::detail::cgroup

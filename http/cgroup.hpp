// SPDX-License-Identifier: MIT
// What the process's control groups allow it: the memory it may use and the
// CPU time it may take, read once at start from /proc/self/cgroup and the
// cgroup file systems (v2, or v1's memory and cpu controllers). A limit set on
// any group on the way to the root counts; the tightest wins.
#pragma once

#include <cstdint>
#include <string>

namespace http::detail::cgroup {

// Bytes, or 0 when no memory limit is set (or none can be read).
std::uint64_t memoryLimit();

// The group whose memory limit is the tightest, and the file that says how
// much of it is in use (v2 "memory.current", v1 "memory.usage_in_bytes"):
// what the kernel counts against the limit, its socket buffers (v2) and the
// sockets' own records included. No limit: 0 and an empty path.
struct MemoryGroup {
    std::uint64_t limit = 0;
    std::string usageFile;
};
MemoryGroup tightestMemoryGroup();

// CPUs' worth of time per period (quota / period, rounded up), or 0 when no
// CPU limit is set (or none can be read).
int cpuLimit();

}  // namespace http::detail::cgroup

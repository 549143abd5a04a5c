// SPDX-License-Identifier: MIT
#include "http/detail/cgroup.hpp"

#include <cstdio>
#include <functional>
#include <string>

namespace http::detail::cgroup {
namespace {

constexpr const char* root = "/sys/fs/cgroup";

// How many of the first two numbers were read; "max" or no file reads none.
int readNumbers(const std::string& path, long long& a, long long& b) {
    int n = 0;
    if (std::FILE* f = std::fopen(path.c_str(), "re")) {
        n = std::fscanf(f, "%lld %lld", &a, &b);
        std::fclose(f);
    }
    return n < 0 ? 0 : n;
}

// From the process's own group up to the root; `controller` "" for v2.
void eachGroupUp(const std::string& controller, const std::function<void(const std::string&)>& look) {
    std::FILE* f = std::fopen("/proc/self/cgroup", "re");
    if (f == nullptr) return;
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        // "0::/path" on v2; "N:memory:/path" (or "N:cpu,cpuacct:/path") on v1.
        std::size_t first = l.find(':');
        std::size_t second = first == std::string::npos ? first : l.find(':', first + 1);
        if (second == std::string::npos) continue;
        std::string controllers = l.substr(first + 1, second - first - 1);
        std::string base = root;
        if (controller.empty()) {
            if (!controllers.empty()) continue;
        } else {
            if (("," + controllers + ",").find("," + controller + ",") == std::string::npos) continue;
            base += "/" + controllers;
        }
        // In a container the path may not exist in its view, whose root is
        // its own group: walking up reaches it either way.
        std::string dir = base + l.substr(second + 1);
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        for (;;) {
            look(dir);
            if (dir.size() <= base.size()) break;
            dir.resize(dir.rfind('/'));
        }
    }
    std::fclose(f);
}

bool tighten(std::uint64_t& best, std::uint64_t v) {
    if (v == 0 || (best != 0 && v >= best)) return false;
    best = v;
    return true;
}

}  // namespace

MemoryGroup tightestMemoryGroup() {
    MemoryGroup best;
    auto v2 = [&best](const std::string& dir) {
        long long a = 0, b = 0;
        if (readNumbers(dir + "/memory.max", a, b) >= 1 && a > 0 &&
            tighten(best.limit, static_cast<std::uint64_t>(a))) {
            best.usageFile = dir + "/memory.current";
        }
    };
    auto v1 = [&best](const std::string& dir) {
        long long a = 0, b = 0;
        // v1 writes "no limit" as a number near 2^63.
        if (readNumbers(dir + "/memory.limit_in_bytes", a, b) >= 1 && a > 0 && a < (1ll << 62) &&
            tighten(best.limit, static_cast<std::uint64_t>(a))) {
            best.usageFile = dir + "/memory.usage_in_bytes";
        }
    };
    eachGroupUp("", v2);
    eachGroupUp("memory", v1);
    return best;
}

std::uint64_t memoryLimit() { return tightestMemoryGroup().limit; }

int cpuLimit() {
    std::uint64_t best = 0;  // in thousandths of a CPU
    auto share = [&best](long long quota, long long period) {
        if (quota > 0 && period > 0) {
            tighten(best, static_cast<std::uint64_t>(quota) * 1000 / static_cast<std::uint64_t>(period));
        }
    };
    auto v2 = [&share](const std::string& dir) {
        long long quota = 0, period = 0;
        if (readNumbers(dir + "/cpu.max", quota, period) == 2) share(quota, period);
    };
    auto v1 = [&share](const std::string& dir) {
        long long quota = 0, period = 0, unused = 0;
        // A quota of -1 means no limit.
        if (readNumbers(dir + "/cpu.cfs_quota_us", quota, unused) >= 1 &&
            readNumbers(dir + "/cpu.cfs_period_us", period, unused) >= 1) {
            share(quota, period);
        }
    };
    eachGroupUp("", v2);
    eachGroupUp("cpu", v1);
    if (best == 0) return 0;
    return static_cast<int>((best + 999) / 1000);
}

}  // namespace http::detail::cgroup

// SPDX-License-Identifier: MIT
#include "http/detail/loops.hpp"
#include "http/detail/texts.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <system_error>
#include <thread>

#include "http/detail/cgroup.hpp"
#include "http/detail/event_loop.hpp"
#include "http/http.hpp"

namespace http {
namespace {

// Servers routinely hold many connections: raise the soft limit to the hard one.
rlim_t raiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur;
}

// One loop per CPU in the affinity mask (so taskset and cpusets are honoured),
// capped by the cgroup's CPU quota, since more loops would only be throttled
// in turn, and by the descriptor limit, so loops don't crowd out connections.
int loopCount(rlim_t descriptors) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (const int quota = detail::cgroup::cpuLimit(); quota > 0 && quota < cpus) cpus = quota;
    if (cpus < 1) cpus = 1;
    rlim_t byDescriptors = descriptors / 8;
    if (byDescriptors < 1) byDescriptors = 1;
    if (static_cast<rlim_t>(cpus) > byDescriptors) cpus = static_cast<int>(byDescriptors);
    return cpus;
}

// Memory grown for one client should go back to the system when it is done.
// The allocator's default raises its mapping threshold each time a mapped
// block is freed; a fixed one keeps every large block mapped on its own.
void returnLargeBlocks() {
    constexpr int largeBlock = static_cast<int>(detail::ClientMemory::largeBlock);
    mallopt(M_MMAP_THRESHOLD, largeBlock);
    mallopt(M_TRIM_THRESHOLD, 8 * largeBlock);
}

}  // namespace

namespace detail {

Error runLoops(Listener& listener, const Router& routes, std::size_t clientMemory) {
    const rlim_t descriptors = raiseDescriptorLimit();
    returnLargeBlocks();
    // Never freed: loops still run while the caller prints the error and returns.
    auto* failure = new ServeFailure;
    auto* group = new std::vector<EventLoop*>;
    const int loops = loopCount(descriptors);
    auto* memory = new ClientMemory(clientMemory, loops);
    memory->setKernelShare(listener.kernelShare());
    auto* pod = new PodMemory(*memory);
    Error err;
    for (int i = 0; i < loops; ++i) {
        auto* loop = new EventLoop(listener, routes, *failure, *memory, *pod, i);
        err = loop->open();
        if (err) {
            delete loop;
            break;  // serve with the loops that could open
        }
        group->push_back(loop);
    }
    if (group->empty()) {
        listener.close();
        return err;
    }
    // Complete before any loop runs, and never changed after.
    for (EventLoop* loop : *group) loop->setGroup(group);
    std::size_t started = 0;
    for (EventLoop* loop : *group) {
        try {
            std::thread([loop] { loop->run(); }).detach();
            ++started;
        } catch (const std::system_error&) {
            break;
        }
    }
    if (started == 0) {
        listener.close();
        return Error(std::string(texts::threadsUnavailable));
    }
    err = failure->wait();
    listener.close();
    return err;
}

}  // namespace detail

}  // namespace http

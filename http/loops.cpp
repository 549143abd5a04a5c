// SPDX-License-Identifier: MIT
#include "http/loops.hpp"
#include "http/texts.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <system_error>
#include <thread>

#include "http/cgroup.hpp"
#include "http/event_loop.hpp"
#include "http/http.hpp"

namespace http {
namespace {

// Servers routinely run with many connections open: the soft limit on
// descriptors is raised to the hard one.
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

// One loop per CPU in the affinity mask, so taskset and cpusets are honoured,
// and no more than the CPU quota of its control group allows (a container's
// CPU limit): more loops than that would only take turns at being throttled.
// Fewer when descriptors are so scarce that loops would crowd out connections.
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

// Memory grown for one client (a huge answer, output it doesn't read) goes
// back to the system when the client is done with it. The allocator's
// default raises its threshold for mapping a block of its own each time
// such a block is freed, and from then on serves blocks up to that size
// from heaps it keeps, where freed blocks leave holes; a fixed threshold
// keeps every large block mapped alone, and unmapped when freed. Steady
// serving allocates nothing, so the system calls are only for such clients.
void returnLargeBlocks() {
    constexpr int largeBlock = static_cast<int>(detail::ClientMemory::largeBlock);
    mallopt(M_MMAP_THRESHOLD, largeBlock);
    mallopt(M_TRIM_THRESHOLD, 8 * largeBlock);
}

}  // namespace

namespace detail {

Error serve(Listener& listener, const Router& routes, std::size_t clientMemory) {
    const rlim_t descriptors = raiseDescriptorLimit();
    returnLargeBlocks();
    // The loops, the budget and the failure record live as long as the process: loops still
    // run while the caller prints the error and returns.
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
    // The group is complete before any loop runs, and never changes after.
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

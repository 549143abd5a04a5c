// SPDX-License-Identifier: MIT
// One epoll event loop per usable CPU, sharing the listening socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "http/detail/client_memory.hpp"
#include "http/detail/engine.hpp"
#include "http/detail/listener.hpp"
#include "http/detail/pod_memory.hpp"
#include "http/http.hpp"

namespace http::detail {

class ServeFailure {
public:
    void set(Error e);
    Error wait();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool failed_ = false;
    Error error_;
};

class EventLoop {
public:
    EventLoop(Listener& listener, const Router& routes, ServeFailure& failure, ClientMemory& memory, PodMemory& pod,
              int index)
        : listener_(listener), routes_(routes), failure_(failure), memory_(memory), pod_(pod), index_(index) {}
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    Error open();
    // A new connection goes to a loop serving clearly fewer than the one that
    // accepted it.
    void setGroup(const std::vector<EventLoop*>* group) { group_ = group; }
    [[noreturn]] void run();

private:
    void acceptReady(std::int64_t nowMs);
    // False while accepting is paused for memory.
    bool watchPodMemory(std::int64_t nowMs);
    bool watchListener(bool on);
    void place(int fd);
    void post(int fd);
    void takeInbox();

    Listener& listener_;
    const Router& routes_;
    ServeFailure& failure_;
    ClientMemory& memory_;
    PodMemory& pod_;
    int index_;  // this loop's slot in the memory budget
    std::atomic<bool> running_{false};
    int epollFd_ = -1;
    int wakeFd_ = -1;
    char wakeTag_ = 0;  // its address tags the wake-up events
    Engine* engine_ = nullptr;
    const std::vector<EventLoop*>* group_ = nullptr;
    // Written by other loops: on cache lines of their own, so those writes
    // don't evict the fields above.
    alignas(64) std::mutex inboxLock_;
    std::vector<int> inbox_;
    alignas(64) std::size_t nextPeer_ = 0;  // in group_
    bool listening_ = false;
    bool stopped_ = false;
    std::int64_t resumeAtMs_ = -1;
    bool memoryPaused_ = false;
    std::uint64_t shedReading_ = 0;  // the memory reading this loop last shed for
};

}  // namespace http::detail

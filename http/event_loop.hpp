// SPDX-License-Identifier: MIT
// One epoll event loop: the listening socket (shared with the other loops),
// its own connections, and its timers. One runs per CPU the process may use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "http/client_memory.hpp"
#include "http/engine.hpp"
#include "http/http.hpp"
#include "http/listener.hpp"
#include "http/pod_memory.hpp"

namespace http::detail {

// How serving ends: the first loop whose accept fails for good records it.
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

    // Creates the epoll set and the wake-up eventfd (the loop's only two
    // descriptors) and joins the listener.
    Error open();
    // The loops that share the listener; a new connection goes to the one
    // serving clearly fewer than the loop that accepted it.
    void setGroup(const std::vector<EventLoop*>* group) { group_ = group; }
    // Serves until the process ends.
    [[noreturn]] void run();

private:
    void acceptReady(std::int64_t nowMs);
    // Pauses accepting while the process is near its memory limit, and ends
    // its sockets' largest holders over it. False while paused for memory.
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
    int index_;  // this loop's number in the memory budget
    // Read by the other loops as they place connections; written once.
    std::atomic<bool> running_{false};  // only running loops are handed connections
    int epollFd_ = -1;
    int wakeFd_ = -1;
    char wakeTag_ = 0;  // its address marks the wake-up events
    Engine* engine_ = nullptr;
    const std::vector<EventLoop*>* group_ = nullptr;
    // Written by the other loops as they hand connections over: lines of
    // their own, so that those writes don't make the reads above miss.
    alignas(64) std::mutex inboxLock_;
    std::vector<int> inbox_;  // connections handed over by other loops
    // This loop's own.
    alignas(64) std::size_t nextPeer_ = 0;  // the loop of group_ the next connection's place is weighed against
    bool listening_ = false;
    bool stopped_ = false;           // accepting failed for good
    std::int64_t resumeAtMs_ = -1;   // accepting pauses after a temporary failure
    bool memoryPaused_ = false;      // accepting pauses near the memory limit
    std::uint64_t shedReading_ = 0;  // the memory reading this loop last shed for
};

}  // namespace http::detail

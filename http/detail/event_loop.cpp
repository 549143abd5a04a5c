// SPDX-License-Identifier: MIT
#include "http/detail/event_loop.hpp"

#include "http/detail/clock.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace http::detail {
namespace {
// Its address tags the listener's events.
char listenerTag;
}  // namespace

// The first error wins: later calls return without touching it, so loops failing one after another
// still report a single cause.
void ServeFailure::set(Error e) {
    std::lock_guard<std::mutex> lock(lock_);
    if (failed_) return;
    failed_ = true;
    error_ = std::move(e);
    changed_.notify_all();
}

// The predicate covers a failure set before the wait began. failed_ is never cleared, so a later
// call returns a copy of the same error at once.
Error ServeFailure::wait() {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [this] { return failed_; });
    return error_;
}

EventLoop::~EventLoop() {
    delete engine_;
    if (epollFd_ >= 0) ::close(epollFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// The engine needs epollFd_, and setWake() needs wakeFd_, so both exist first. The listener joins
// last, once there is an engine to take its connections.
Error EventLoop::open() {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) return Error::fromErrno("epoll_create1", errno);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) return Error::fromErrno("eventfd", errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wakeTag_;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) return Error::fromErrno("epoll_ctl", errno);
    engine_ = new Engine(epollFd_, routes_, &memory_, index_);
    memory_.setWake(index_, wakeFd_);
    if (!watchListener(true)) return Error::fromErrno("epoll_ctl", errno);
    return {};
}

void EventLoop::place(int fd) {
    // EPOLLEXCLUSIVE tends to wake the same idle loop again and again, so each
    // connection is weighed against one other loop in turn: one look (one
    // cache miss) evens the load out over a few connections.
    EventLoop* target = this;
    if (group_ != nullptr && group_->size() > 1) {
        auto nextPeer = [this] {
            EventLoop* l = (*group_)[nextPeer_];
            nextPeer_ = (nextPeer_ + 1) % group_->size();
            return l;
        };
        EventLoop* other = nextPeer();
        // This loop may be next in turn itself; one more step then picks another.
        if (other == this) other = nextPeer();
        // The acquire pairs with the release in run(): once running_ reads true, the engine_ set
        // by the other loop's open() is visible. The loads must differ by at least 2: with 10
        // here, a loop with 9 is passed over and one with 8 is chosen.
        if (other->running_.load(std::memory_order_acquire) &&
            other->engine_->load().load(std::memory_order_relaxed) <
                engine_->load().load(std::memory_order_relaxed) - 1) {
            target = other;
        }
    }
    // Counted before the handover, so a connection still waiting in an inbox already weighs in the
    // next comparison.
    target->engine_->load().fetch_add(1, std::memory_order_relaxed);
    if (target == this) {
        engine_->adopt(fd);
    } else {
        target->post(fd);
    }
}

void EventLoop::post(int fd) {
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(inboxLock_);
        wasEmpty = inbox_.empty();
        inbox_.push_back(fd);
    }
    // Only the post that finds the inbox empty writes; later ones are covered by that wake-up, as
    // takeInbox() takes the whole list.
    if (wasEmpty) {
        std::uint64_t one = 1;
        ssize_t n = ::write(wakeFd_, &one, sizeof one);
        (void)n;  // the counter is far from its limit: the write can't fail
    }
}

void EventLoop::takeInbox() {
    std::uint64_t count = 0;
    // Resets the counter before the inbox is taken. The other way round, this read could swallow
    // the wake-up of a socket posted in between and leave it waiting.
    ssize_t n = ::read(wakeFd_, &count, sizeof count);
    (void)n;
    std::vector<int> fds;
    {
        std::lock_guard<std::mutex> lock(inboxLock_);
        fds.swap(inbox_);
    }
    // The wake-up may also mean another loop needs memory this one holds.
    if (const std::uint32_t seen = memory_.takeShedRequest(index_)) engine_->shedLargest(seen);
    for (int fd : fds) engine_->adopt(fd);
    fds.clear();
    std::lock_guard<std::mutex> lock(inboxLock_);
    // Hands the emptied vector back for its capacity, unless new sockets arrived while the lock
    // was free.
    if (inbox_.empty()) inbox_.swap(fds);
}

bool EventLoop::watchListener(bool on) {
    if (on == listening_) return true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &listenerTag;
    if (epoll_ctl(epollFd_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener_.fd(), &ev) != 0) return false;
    listening_ = on;
    return true;
}

void EventLoop::acceptReady(std::int64_t nowMs) {
    // Bounded, so a flood of connections can't starve the others.
    for (int i = 0; i < 64; ++i) {
        Listener::Accepted a = listener_.accept(nowMs);
        switch (a.status) {
            case Listener::AcceptStatus::accepted: place(a.fd); continue;
            case Listener::AcceptStatus::skip: continue;
            case Listener::AcceptStatus::empty: return;
            case Listener::AcceptStatus::retryLater:
                watchListener(false);
                // With the listener out of the epoll set, run() has to wake by timeout and add it
                // again at this time.
                resumeAtMs_ = a.retryAtMs;
                return;
            case Listener::AcceptStatus::fatal:
                watchListener(false);
                stopped_ = true;
                failure_.set(std::move(a.error));
                return;
        }
    }
}

bool EventLoop::watchPodMemory(std::int64_t nowMs) {
    const PodMemory::Level level = pod_.level(nowMs);
    // Sheds at most once per reading: until a new one is taken, the level can't show what the last
    // shed freed.
    if (level == PodMemory::Level::over && pod_.readings() != shedReading_) {
        shedReading_ = pod_.readings();
        engine_->shedForKernel(pod_.excess());
    }
    const bool paused = level != PodMemory::Level::clear;
    if (paused != memoryPaused_) {
        memoryPaused_ = paused;
        // During a retry delay or after a fatal error the listener stays out; only the flag
        // changes, and run() checks it when the delay ends.
        if (resumeAtMs_ < 0 && !stopped_) {
            watchListener(!paused);
            if (!paused) acceptReady(nowMs);
        }
    }
    return !paused;
}

void EventLoop::run() {
    constexpr int maxEvents = 256;
    epoll_event events[maxEvents];
    running_.store(true, std::memory_order_release);
    std::int64_t now = monotonicMs();
    for (;;) {
        // The shortest wait wins, and -1 means none is due: with 500 ms from expire() and 120 ms
        // until accepting resumes, epoll_wait gets 120.
        int timeout = engine_->expire(now);
        if (engine_->hasReady()) timeout = 0;
        if (resumeAtMs_ >= 0) {
            int untilResume = resumeAtMs_ > now ? static_cast<int>(resumeAtMs_ - now) : 0;
            timeout = timeout < 0 ? untilResume : std::min(timeout, untilResume);
        }
        // No event tells that memory has eased, so a paused loop wakes at least once per period to
        // look.
        if (memoryPaused_) timeout = timeout < 0 ? PodMemory::periodMs : std::min<int>(timeout, PodMemory::periodMs);
        int n = epoll_wait(epollFd_, events, maxEvents, timeout);
        now = monotonicMs();
        engine_->setNow(now);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == &listenerTag) {
                if (!stopped_ && resumeAtMs_ < 0 && watchPodMemory(now)) acceptReady(now);
            } else if (events[i].data.ptr == &wakeTag_) {
                takeInbox();
            } else {
                engine_->onEvent(static_cast<Connection*>(events[i].data.ptr), events[i].events);
            }
        }
        // Connections that used up their turn go again after the events.
        engine_->runReady();
        if (resumeAtMs_ >= 0 && now >= resumeAtMs_ && !stopped_) {
            resumeAtMs_ = -1;
            if (!memoryPaused_ && watchListener(true)) acceptReady(now);
        }
        watchPodMemory(now);
        // Comes after the last use of events: a later entry may still point to a connection that
        // an earlier one ended.
        engine_->endBatch();
    }
}

}  // namespace http::detail

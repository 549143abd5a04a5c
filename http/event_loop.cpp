/*
 * Runs one epoll loop that accepts connections and hands their readiness to the engine. open()
 * must succeed before run(), since it creates the epoll set and the engine that run() uses. Each
 * pass takes the engine's next deadline as its timeout, waits, refreshes the clock, dispatches the
 * events and then resumes paused accepting. A fatal accept failure ends accepting here, while the
 * loop goes on serving its connections.
 */
#include "http/event_loop.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace http::detail {
namespace {
// Marks the listener's events; connections carry their Conn pointer.
char listenerTag;
}  // namespace

void ServeFailure::set(Error e) {
    std::lock_guard<std::mutex> lock(lock_);
    // The first failure wins, so wait() returns the same error however many loops fail later.
    if (failed_) return;
    failed_ = true;
    error_ = std::move(e);
    changed_.notify_all();
}

Error ServeFailure::wait() {
    std::unique_lock<std::mutex> lock(lock_);
    // The predicate lets a failure set before this call return at once, and ignores spurious
    // wake-ups.
    changed_.wait(lock, [this] { return failed_; });
    return error_;
}

EventLoop::~EventLoop() {
    delete engine_;
    if (epollFd_ >= 0) ::close(epollFd_);
}

Error EventLoop::open() {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) return Error::fromErrno("epoll_create1", errno);
    engine_ = new ConnectionEngine(epollFd_, mux_);
    if (!watchListener(true)) return Error::fromErrno("epoll_ctl", errno);
    return {};
}

bool EventLoop::watchListener(bool on) {
    // Adding a registered descriptor or removing an absent one fails in epoll_ctl, so a repeated
    // request ends here.
    if (on == listening_) return true;
    epoll_event ev{};
    // Exclusive: a new connection wakes one loop, not all of them.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &listenerTag;
    if (epoll_ctl(epollFd_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener_.fd(), &ev) != 0) return false;
    listening_ = on;
    return true;
}

void EventLoop::acceptReady(std::int64_t nowMs) {
    // A bounded batch, so that a flood of connections can't starve the others.
    for (int i = 0; i < 64; ++i) {
        Listener::Accepted a = listener_.accept(nowMs);
        switch (a.outcome) {
            case Listener::Outcome::accepted:
                engine_->adopt(a.fd);
                continue;
            case Listener::Outcome::skip:
                continue;
            case Listener::Outcome::empty:
                return;
            case Listener::Outcome::retryLater:
                // The listener is level-triggered: left in the set, its waiting connections would
                // end every epoll_wait at once during the pause.
                watchListener(false);
                resumeAtMs_ = a.retryAtMs;
                return;
            case Listener::Outcome::fatal:
                watchListener(false);
                stopped_ = true;
                failure_.set(std::move(a.error));
                return;
        }
    }
}

void EventLoop::run() {
    constexpr int maxEvents = 256;
    epoll_event events[maxEvents];
    std::int64_t now = monotonicMs();
    for (;;) {
        int timeout = engine_->expire(now);
        if (resumeAtMs_ >= 0) {
            // With now at 1200 and a resume at 1500 this is 300; an engine timeout of 100 still
            // wins, and -1 gives way to 300.
            int untilResume = resumeAtMs_ > now ? static_cast<int>(resumeAtMs_ - now) : 0;
            timeout = timeout < 0 ? untilResume : std::min(timeout, untilResume);
        }
        int n = epoll_wait(epollFd_, events, maxEvents, timeout);
        now = monotonicMs();
        engine_->setNow(now);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == &listenerTag) {
                if (!stopped_ && resumeAtMs_ < 0) acceptReady(now);
            } else {
                engine_->onEvent(static_cast<Conn*>(events[i].data.ptr), events[i].events);
            }
        }
        if (resumeAtMs_ >= 0 && now >= resumeAtMs_ && !stopped_) {
            // Cleared before accepting, because acceptReady may set a new pause.
            resumeAtMs_ = -1;
            if (watchListener(true)) acceptReady(now);
        }
    }
}

}  // namespace http::detail

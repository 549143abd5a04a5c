// SPDX-License-Identifier: MIT
#include "server_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "raw_client.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Appends to `into` until the stream ends, an error occurs or, with `toEnd` false, nothing more is
// there. Needs a non-blocking descriptor: EAGAIN is what ends a pass over a pipe that is still
// open.
void readAvailable(int fd, std::string& into, bool toEnd) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // An empty pipe isn't yet at its end while some process holds the write side. Each quiet
        // spell gets up to 2 s; a hang-up also wakes poll, and the next read then returns 0.
        if (n < 0 && errno == EAGAIN && toEnd) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) > 0) continue;
        }
        return;
    }
}

}  // namespace

// The environment variable wins over the path compiled in as a macro.
std::string binaryPath() {
    if (const char* path = std::getenv("GREETING_BINARY")) return path;
    return GREETING_BINARY;
}

bool ExitStatus::exited() const { return WIFEXITED(raw); }
// Meaningful only when exited() is true, as signal() is only when signaled() is.
int ExitStatus::code() const { return WEXITSTATUS(raw); }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }

// A raw status of 9, for example, gives "killed by KILL".
std::string ExitStatus::describe() const {
    if (exited()) return "exit status " + std::to_string(code());
    if (signaled()) return std::string("killed by ") + sigabbrev_np(signal());
    return "wait status " + std::to_string(raw);
}

// When a pipe or the fork fails, `pid_` stays -1 and started() is false.
ServerProcess::ServerProcess(const Launch& launch) {
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (launch.stdoutFd < 0 && ::pipe2(outPipe, O_CLOEXEC) != 0) return;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return;

    // Everything the child needs is made before fork.
    const std::string path = binaryPath();
    // These pointers borrow from `path` and `launch`, which both outlive the exec.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (launch.environment) {
        for (const std::string& e : *launch.environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    const int childOut = launch.stdoutFd >= 0 ? launch.stdoutFd : outPipe[1];

    pid_t pid = ::fork();
    if (pid == 0) {
        int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, 0);
        ::dup2(childOut, 1);
        ::dup2(errPipe[1], 2);
        // Ignored signals stay ignored across exec, so what the test process ignores has to be
        // undone before the chosen ones are set.
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
        }
        for (int sig : launch.ignoredSignals) ::signal(sig, SIG_IGN);
        sigset_t mask;
        sigemptyset(&mask);
        for (int sig : launch.blockedSignals) sigaddset(&mask, sig);
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);
        // The group goes first: once the user is no longer root, setgid would be refused. Status
        // 126 tells this failure from a failed exec, 127.
        if (launch.user) {
            if (::setgid(*launch.user) != 0 || ::setuid(*launch.user) != 0) ::_exit(126);
        }
        if (launch.environment) {
            ::execve(path.c_str(), argv.data(), envp.data());
        } else {
            ::execv(path.c_str(), argv.data());
        }
        ::_exit(127);
    }
    // The parent's copies of the write ends must go, or its reads would never see end of file.
    if (outPipe[1] >= 0) ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid < 0) {
        if (outPipe[0] >= 0) ::close(outPipe[0]);
        ::close(errPipe[0]);
        return;
    }
    pid_ = pid;
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    if (outFd_ >= 0) ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
    ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

// running() reaps a child that has already ended, so no signal goes to a pid that may have been
// reused.
ServerProcess::~ServerProcess() {
    if (pid_ > 0 && running()) {
        ::kill(pid_, SIGTERM);
        if (!waitForExit(Millis(2000))) {
            ::kill(pid_, SIGKILL);
            waitForExit(Millis(5000));
        }
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

// Reaps the child on the first call after its end and keeps the status, since waitpid can deliver
// it only once.
bool ServerProcess::running() {
    if (status_) return false;
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
        status_ = ExitStatus{raw};
        return false;
    }
    return r == 0;
}

std::optional<ExitStatus> ServerProcess::waitForExit(Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(Millis(5));
    }
    // The child is gone, so read on to end of file for its last output.
    drain(true);
    return status_;
}

bool ServerProcess::waitUntilServing(Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // Checked before each attempt, so an early exit ends the wait at once.
        if (!running()) return false;
        if (testkit::RawClient::connectTo(testkit::loopback4, 8080).connected()) return true;
        std::this_thread::sleep_for(Millis(10));
    }
    return false;
}

void ServerProcess::drain(bool toEnd) {
    if (outFd_ >= 0) readAvailable(outFd_, out_, toEnd);
    if (errFd_ >= 0) readAvailable(errFd_, err_, toEnd);
}

// Once the process has ended the pipes are read to their end; before that, only what is there now.
const std::string& ServerProcess::out() {
    drain(!running());
    return out_;
}

const std::string& ServerProcess::err() {
    drain(!running());
    return err_;
}

}  // namespace e2e

// SPDX-License-Identifier: MIT
// The server binary as a child process: started with chosen arguments, signal
// dispositions and standard output, watched through its output pipes and its
// exit status, and stopped by pid (TERM, then KILL) when the guard goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using Millis = std::chrono::milliseconds;

// The path of the binary under test.
std::string binaryPath();

struct Launch {
    std::vector<std::string> args;    // after argv[0]
    std::vector<int> ignoredSignals;  // SIG_IGN when the program starts; every other signal at its default
    std::vector<int> blockedSignals;  // in the signal mask when the program starts; no other
    // Standard output: -1 for a pipe that the test reads, else this descriptor.
    int stdoutFd = -1;
    // Run as this user and group instead of root, when set.
    std::optional<uid_t> user;
    // The whole environment ("NAME=value" each), when set; else the test's own.
    std::optional<std::vector<std::string>> environment;
};

// How a process ended, as waitpid tells it.
struct ExitStatus {
    int raw = 0;
    bool exited() const;
    int code() const;
    bool signaled() const;
    int signal() const;
    std::string describe() const;
};

class ServerProcess {
public:
    explicit ServerProcess(const Launch& launch);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Waits until a connection to 127.0.0.1:8080 succeeds. False when the
    // process ended first or `timeout` passed.
    bool waitUntilServing(Millis timeout = Millis(5000));
    // Waits for the process to end; nothing when it still runs after `timeout`.
    std::optional<ExitStatus> waitForExit(Millis timeout = Millis(5000));
    // True while the process runs (it hasn't been reaped).
    bool running();

    // All output read so far, standard output (when a pipe) and standard error.
    const std::string& out();
    const std::string& err();

private:
    void drain(bool toEnd);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<ExitStatus> status_;
};

}  // namespace e2e

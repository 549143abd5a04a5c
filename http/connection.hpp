// The connection engine: every connection of one event loop as a small state
// machine, the input buffers they borrow only while a request is in flight,
// and the half-closed connections waiting out their delay before closing.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "http/client_memory.hpp"
#include "http/date.hpp"
#include "http/http.hpp"
#include "http/input_buffer.hpp"
#include "http/parser.hpp"
#include "http/persistence.hpp"
#include "http/response.hpp"

namespace http::detail {

struct Conn;

class ConnectionEngine {
public:
    // `memory`, when given, is the process-wide budget this engine charges
    // every byte its clients make it hold to (input buffers, output waiting to
    // be sent, scratch grown for one answer), as loop number `loop`.
    ConnectionEngine(int epollFd, const Router& routes, ClientMemory* memory = nullptr, int loop = 0);
    ~ConnectionEngine();
    ConnectionEngine(const ConnectionEngine&) = delete;
    ConnectionEngine& operator=(const ConnectionEngine&) = delete;

    // Takes over an accepted socket: registers it and serves what it has sent.
    // The caller has already counted it in load().
    void adopt(int fd);
    // Connections this engine serves or has been handed, for balancing the
    // loops; read by the other loops.
    std::atomic<int>& load() { return load_; }
    // Readiness reported by epoll for `c`.
    void onEvent(Conn* c, std::uint32_t events);
    // Gives another turn to each connection that used up its turn with work
    // left; those that use it up again wait for the next call.
    void runReady();
    bool hasReady() const { return readyHead_ != nullptr; }
    // Another loop needs memory that a connection of this one holds: ends
    // this loop's largest holder (see shed).
    void shedLargest();
    // Closes the half-closed connections whose delay is over. Returns the
    // milliseconds until the next one is due, or -1 when none waits.
    int expire(std::int64_t nowMs);
    void setNow(std::int64_t nowMs) { nowMs_ = nowMs; }

    // A connection without a socket, for tests, fuzzing and benchmarks: its
    // input comes from memory and its answers are returned instead of sent,
    // through the same drive loop that serves sockets. The caller owns the
    // record until closeMemory. Each call returns what has become of the
    // connection: kept open, closed, or half-closed and lingering.
    Conn* openMemory();
    // Handles `bytes` as if one read had returned them; appends what would be sent.
    Outcome feedMemory(Conn* c, std::string_view bytes, std::string& output);
    // Handles `bytes` while the peer reads nothing: what would be sent waits.
    Outcome feedMemoryUnread(Conn* c, std::string_view bytes);
    // The peer's end of input.
    Outcome endMemory(Conn* c, std::string& output);
    void closeMemory(Conn* c);

private:
    enum class Answer : std::uint8_t { routed, options, expectationFailed };
    // What making room for a read came to.
    enum class Room : std::uint8_t {
        ok,
        wait,     // another loop is asked to free memory first: try again next turn
        refused,  // this request holds the most: it gets the 431 answer
        failed,   // no memory from the system: the connection ends
    };

    void drive(Conn* c);
    void turn(Conn* c);
    void yield(Conn* c);
    bool process(Conn* c);
    bool fill(Conn* c);
    bool flushPending(Conn* c);
    bool sendOut(Conn* c);
    void dispatch(Conn* c);
    void drainAfterAnswer(Conn* c, bool closing);
    void consumeBody(Conn* c);
    void consumeDrain(Conn* c);
    void refuseExpectation(Conn* c, bool hasBody);
    void beginOptionsBody(Conn* c);
    void beginBody(Conn* c);
    void refuseBody(Conn* c, Answer answer);
    bool respond(Conn* c, Answer answer);
    void moveToNextRequest(Conn* c, bool closeAfter);
    void beginLinger(Conn* c);
    void discardWhileLingering(Conn* c);
    void closeNow(Conn* c);
    void end(Conn* c);
    void holdRequest(Conn* c);
    void restoreRequest(Conn* c);
    bool endOfInput(Conn* c);
    void release(Conn* c);
    void unlinkLinger(Conn* c);
    Outcome deliver(Conn* c, std::string_view bytes, bool ended, std::string* output);

    void dropBuffer(Conn* c);
    void releaseIfIdle(Conn* c);
    Room makeRoom(Conn* c);
    Room admit(Conn* c, std::size_t bytes, bool growing);
    Room reserveScratch(Conn* c);
    void releaseScratch();
    static std::size_t held(const Conn* c);
    void retrack(Conn* c);
    Conn* largestHeavy() const;
    void publishLargest();
    void shed(Conn* v);
    bool appendPending(Conn* c, std::string_view bytes, bool owed = false);
    void dropPending(Conn* c);
    // What the loop's epoll set reports for `c`: 0 takes it out of the set.
    void setInterest(Conn* c, std::uint32_t events);
    static constexpr std::uint32_t inputInterest = EPOLLIN | EPOLLRDHUP;
    static constexpr std::uint32_t outputInterest = EPOLLOUT;

    int epollFd_;
    const Router& routes_;
    std::int64_t nowMs_ = 0;

    // Per-loop scratch, reused by every request so steady state allocates nothing.
    Request req_;
    parser::Controls controls_;
    std::string pathScratch_;
    std::string routeScratch_;
    std::string out_;   // every answer produced from one read, sent in one write
    std::string body_;  // the response writer's buffer
    ResponseWriter writer_;
    DateCache date_;
    ResponseMemo memo_;

    BufferPool buffers_;
    // Connections holding more of the budget than a plain input buffer: the
    // ones that may be shed for another's room.
    std::vector<Conn*> heavy_;
    std::uint32_t published_ = 0;  // the largest of heavy_, as published to the budget
    std::size_t scratchHeld_ = 0;  // bytes charged for the scratch of the answers being produced
    bool stalled_ = false;         // the connection being driven waits for another loop's memory

    // Read by the other loops when they place a new connection: a cache line
    // of its own, so the fields this loop writes on every request don't share it.
    alignas(64) std::atomic<int> load_{0};
    alignas(64) std::vector<Conn*> freeConns_;
    Conn* lingerHead_ = nullptr;  // all delays are equal, so a FIFO is in deadline order
    Conn* lingerTail_ = nullptr;
    // Connections that yielded with input left, in the order they yielded.
    Conn* readyHead_ = nullptr;
    Conn* readyTail_ = nullptr;
    std::size_t turnRead_ = 0;  // bytes read for the connection being driven
};

}  // namespace http::detail

// SPDX-License-Identifier: MIT
// One loop's share of the client memory budget: what its connections hold,
// charged first; when the budget is full, the largest holder is shed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "http/detail/client_memory.hpp"
#include "http/detail/connection.hpp"
#include "http/detail/input_buffer.hpp"

namespace http::detail {

// Ends a connection to free memory for another (the engine).
class Shedder {
public:
    virtual void shed(Connection* victim) = 0;

protected:
    ~Shedder() = default;
};

// The loop's account with the process-wide budget. It draws whole chunks, so
// that taking and giving back one request's buffer touches only these
// counters. Without a budget every charge succeeds.
class BudgetAccount {
public:
    BudgetAccount(ClientMemory* memory, int loop) : memory_(memory), loop_(loop) {}

    // False when the budget has no room; `growing`: past the plain size.
    bool charge(std::size_t bytes, bool growing = false);
    // Within the chunks already drawn: no call out, so no stack frame.
    bool chargeDrawn(std::size_t bytes);
    void uncharge(std::size_t bytes);
    // False, changing nothing, when chunks would be given back.
    bool unchargeDrawn(std::size_t bytes);
    // For bytes that already exist, whatever the budget says.
    void chargeAnyway(std::size_t bytes);
    // Up to an eighth past the budget; false when even that is full.
    bool chargePast(std::size_t bytes);

    ClientMemory* memory() const { return memory_; }
    int loop() const { return loop_; }

private:
    bool grant(std::size_t need, bool growing);
    void giveBackSpare();

    ClientMemory* memory_;
    int loop_;
    std::size_t held_ = 0;     // bytes the loop's connections hold
    std::size_t granted_ = 0;  // taken from the budget, held_ or more
    // malloc_trim runs once given_, the bytes given back since the last one, reaches this.
    static constexpr std::size_t trimAfter = 4u << 20;
    std::size_t given_ = 0;
};

class MemoryShare {
public:
    enum class Verdict : std::uint8_t {
        ok,
        wait,     // another loop must free memory first: try again next turn
        refused,  // the asker holds the most: it is the one to end
        failed,   // no memory from the system: the connection ends
    };
    // A connection holding no more than a plain input buffer, no output and
    // no request waiting for more input is never shed for another.
    static constexpr std::size_t plainBytes = InputBuffer::mappedFor(InputBuffer::defaultSize);

    MemoryShare(ClientMemory* memory, int loop) : account_(memory, loop) {}
    ~MemoryShare();
    MemoryShare(const MemoryShare&) = delete;
    MemoryShare& operator=(const MemoryShare&) = delete;

    static std::size_t held(const Connection* c);
    BudgetAccount& account() { return account_; }
    std::size_t kernelShare() const { return account_.memory() != nullptr ? account_.memory()->kernelShare() : 0; }

    // Space at the end of `c`'s input buffer: taken, compacted or grown.
    Verdict spaceToRead(Connection* c, Shedder& shedder);
    // An idle connection holds no buffer, only its small record. One keeping
    // its buffer for a request still coming may be shed for others.
    void releaseIfIdle(Connection* c);
    void dropBuffer(Connection* c);
    void dropOutput(Connection* c);
    // All `c` holds, as it ends.
    void dropAll(Connection* c);

    // Charges `bytes` more for `c` (`growing`: past a plain buffer). With no
    // room, sheds the largest holder and tries again, unless that is `c`
    // (refused) or another loop's (wait).
    Verdict admit(Connection* c, std::size_t bytes, bool growing, Shedder& shedder);

    // Charges answer scratch for the connection being driven: ok or refused,
    // never wait. Only this loop's unfinished requests are shed for it, never
    // a client reading its answer.
    Verdict holdScratch(Connection* c, std::size_t bytes, Shedder& shedder);
    // Moves up to `bytes` of it to the answer's pending output.
    std::size_t takeScratch(std::size_t bytes);
    // Gives it back; true when there was any, so grown scratch gets shrunk.
    bool releaseScratch() {
        if (scratch_ == 0) return false;
        account_.uncharge(scratch_);
        scratch_ = 0;
        return true;
    }

    // After what `c` holds changed: updates the heavy holders and the largest.
    void retrack(Connection* c);
    // The loop's largest holder, or nullptr; of those with an unfinished
    // request when `unfinished`.
    Connection* largest(bool unfinished = false) const;
    const std::vector<Connection*>& heavyHolders() const { return heavy_; }
    void publishLargest();

private:
    // Few spares: a keep-alive connection holds a buffer only while a request is in flight.
    static constexpr std::size_t keptBuffers = 16;
    Verdict spaceToReadAny(Connection* c, Shedder& shedder);
    void dropBufferAny(Connection* c);
    // nullptr when the system has no memory. The caller charges its bytes first.
    InputBuffer* takeBuffer();
    void giveBuffer(InputBuffer* b);

    BudgetAccount account_;
    InputBuffer* spare_[keptBuffers];
    std::size_t spares_ = 0;
    // Connections holding more than a plain buffer, or output: the ones that may be shed.
    std::vector<Connection*> heavy_;
    std::uint32_t published_ = 0;  // the largest of heavy_, as last published
    std::size_t scratch_ = 0;      // charged for the answers being made
};

}  // namespace http::detail

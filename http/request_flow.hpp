// SPDX-License-Identifier: MIT
// One request's way through a connection: its header block parsed, the
// decision of how the connection goes on, its body read or drained, and the
// answer produced into the loop's output. The flow owns the loop's scratch
// for it (the parsed request, the decoded path, the writer's buffer, the
// output), reused by every request so that steady serving allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/connection.hpp"
#include "http/date.hpp"
#include "http/exchange.hpp"
#include "http/http.hpp"
#include "http/parser.hpp"
#include "http/room.hpp"
#include "http/router.hpp"

namespace http::detail {

// The limits on request bodies, each with its check, in one place.
struct BodyLimits {
    // A body of this many bytes or more, declared or found so while a chunked
    // one is read, is not read before the answer.
    static constexpr std::uint64_t readLimit = 262144;
    // "OPTIONS *" may carry up to this many body bytes.
    static constexpr std::uint64_t optionsLimit = 4096;

    static constexpr bool tooLargeToRead(std::uint64_t bytes) { return bytes >= readLimit; }
    static constexpr bool tooLargeForOptions(std::uint64_t bytes) { return bytes > optionsLimit; }
    // After an answer that ends the connection, up to readLimit bytes of the
    // body are read and dropped: none of a body declared longer, and no more
    // once that many are in.
    static constexpr bool tooLargeToDrain(std::uint64_t declared) { return declared > readLimit; }
    static constexpr bool drainedEnough(std::uint64_t read) { return read >= readLimit; }
};

class RequestFlow {
public:
    // Stop producing answers for pipelined requests once this much waits to be sent.
    static constexpr std::size_t outputBatchLimit = 256 * 1024;
    // What the loop's output keeps of its storage between answers.
    static constexpr std::size_t outputKept = outputBatchLimit + 4096;

    // How handling a connection's input ended.
    enum class Stop : std::uint8_t {
        input,      // it needs more input, or its outcome is decided
        batchFull,  // enough output waits to be sent first
    };

    RequestFlow(const Router& routes, Room& room, Shedder& shedder);

    // Handles what `c`'s input holds. Inline: a turn begins with a look at
    // a connection that most often has nothing read yet.
    Stop process(Connection* c) {
        if (c->phase == Phase::headers && c->start == c->end) return Stop::input;
        return processInput(c);
    }
    // `c`'s peer sent its last byte. True when an answer is still to be sent;
    // otherwise the connection is to be closed at once.
    bool endOfInput(Connection* c);

    // A refusal's fixed answer for `c`, whose connection then ends; the
    // caller sends it. Every refusal, the engine's too, goes through here.
    static std::string_view refusal(Connection* c, parser::Refusal r);
    void refuse(Connection* c, parser::Refusal r) { out_.append(refusal(c, r)); }

    // A connection's turn begins: the answers it makes are dated now.
    void startTurn() { date_.refresh(); }
    // What the answers produced so far come to: sent in one write.
    OutputBuffer& output() { return out_; }
    // Gives back the scratch charged for the answers of the turn, and the
    // storage grown for them. Inline: almost every turn charged none.
    void settleScratch() {
        if (room_.releaseScratch()) shrinkScratch();
    }

private:
    enum class Answer : std::uint8_t { routed, options, expectationFailed };

    void shrinkScratch();
    Stop processInput(Connection* c);
    // Almost every answer needs none.
    bool reserveScratch(Connection* c) {
        const std::size_t bytes = router::answerScratch(req_);
        return bytes == 0 || holdScratch(c, bytes);
    }
    bool holdScratch(Connection* c, std::size_t bytes);
    void dispatch(Connection* c);
    void refuseExpectation(Connection* c, bool hasBody);
    void beginOptionsBody(Connection* c);
    void beginBody(Connection* c);
    void refuseBody(Connection* c, Answer a);
    void bodyNotRead(Connection* c);
    void answerThenDrain(Connection* c, Answer a);
    void consumeBody(Connection* c);
    void consumeDrain(Connection* c);
    void restoreRequest(Connection* c);
    void respond(Connection* c, Answer a);
    // The answer, then the next request.
    void answer(Connection* c, Answer a);
    void moveToNextRequest(Connection* c);

    const Router& routes_;
    Room& room_;
    Shedder& shedder_;

    Request req_;
    parser::Controls controls_;
    router::Target target_ = router::Target::path;  // what req_'s target asks for
    std::string pathScratch_;
    std::string routeScratch_;
    OutputBuffer out_;  // every answer produced from one read, sent in one write
    BodyBuffer body_;   // the response writer's buffer
    ResponseWriter writer_;
    DateCache date_;
    ResponseMemo memo_;
    Exchange exchange_{writer_, out_, body_, date_, &memo_};  // the answer being made
};

}  // namespace http::detail

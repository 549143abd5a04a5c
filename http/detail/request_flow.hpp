// SPDX-License-Identifier: MIT
// One request's way through a connection, from its header block to its
// answer, in the loop's reused scratch: steady serving allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/detail/connection.hpp"
#include "http/detail/date.hpp"
#include "http/detail/exchange.hpp"
#include "http/detail/memory_share.hpp"
#include "http/detail/parser.hpp"
#include "http/detail/router.hpp"
#include "http/http.hpp"

namespace http::detail {

struct BodyLimits {
    // A body this large or larger (declared, or found while reading chunks)
    // is not read before the answer.
    static constexpr std::uint64_t readLimit = 262144;
    static constexpr std::uint64_t optionsLimit = 4096;

    static constexpr bool tooLargeToRead(std::uint64_t bytes) { return bytes >= readLimit; }
    static constexpr bool tooLargeForOptions(std::uint64_t bytes) { return bytes > optionsLimit; }
    // After an answer that ends the connection, up to readLimit bytes of the
    // body are read and dropped; none when more is declared.
    static constexpr bool tooLargeToDrain(std::uint64_t declared) { return declared > readLimit; }
    static constexpr bool drainedEnough(std::uint64_t read) { return read >= readLimit; }
};

class RequestFlow {
public:
    // Stop producing answers for pipelined requests once this much waits to be sent.
    static constexpr std::size_t outputBatchLimit = 256 * 1024;
    // Storage the loop's output keeps between answers.
    static constexpr std::size_t outputKept = outputBatchLimit + 4096;

    enum class Stop : std::uint8_t {
        input,      // it needs more input, or its outcome is decided (input ended too)
        batchFull,  // enough output waits to be sent first
        stream,     // an answer is begun whose rest the engine takes as a stream
    };

    RequestFlow(const Router& routes, MemoryShare& share, Shedder& shedder);

    // Inline: most turns begin with no input.
    Stop process(Connection* c) {
        if (c->phase == Phase::headers && c->in.empty() && !c->inputEnded) return Stop::input;
        return processInput(c);
    }
    // The rest of the answer just begun, to go after the output.
    std::unique_ptr<RedirectStream> takeStream() { return std::move(stream_); }

    // Every refusal's fixed answer, the engine's too; the caller sends it and
    // the connection ends.
    static std::string_view refusal(Connection* c, parser::Refusal r);
    void refuse(Connection* c, parser::Refusal r);

    void startTurn() { date_.refresh(); }
    OutputBuffer& output() { return out_; }
    // Gives back the turn's answer scratch, and storage grown for it.
    void settleScratch() {
        if (share_.releaseScratch()) shrinkScratch();
    }

private:
    enum class Answer : std::uint8_t { routed, options, expectationFailed };

    void shrinkScratch();
    Stop processInput(Connection* c);
    Stop endOfInput(Connection* c);
    bool reserveScratch(Connection* c);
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
    [[gnu::noinline]] void finishStreamed();
    void answer(Connection* c, Answer a);
    void moveToNextRequest(Connection* c);

    const Router& routes_;
    MemoryShare& share_;
    Shedder& shedder_;

    Request req_;
    parser::Controls controls_;
    router::Target target_ = router::Target::path;
    std::string pathScratch_;
    std::string routeScratch_;
    OutputBuffer out_;  // every answer from one read, sent in one write
    BodyBuffer body_;   // the response writer's buffer
    ResponseWriter writer_;
    DateCache date_;
    ResponseMemo memo_;
    Exchange exchange_{writer_, out_, body_, date_, &memo_};
    std::unique_ptr<RedirectStream> stream_;
};

}  // namespace http::detail

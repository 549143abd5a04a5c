// SPDX-License-Identifier: MIT
// The serializer: completes a handler's output into one response (status
// line, field order, framing; RFC 9112, 6 and 9.3).
#pragma once

#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "http/detail/date.hpp"
#include "http/detail/output_buffer.hpp"
#include "http/detail/persistence.hpp"
#include "http/detail/short_bytes.hpp"
#include "http/http.hpp"

namespace http {

class WriterAccess {
protected:
    static std::vector<Header::Field>& fieldsOf(Header& h) { return h.fields_; }
    static char*& nextOf(ResponseWriter& w) { return w.next_; }
    static std::size_t& spaceLeftOf(ResponseWriter& w) { return w.spaceLeft_; }
    static WriterAccess*& answerOf(ResponseWriter& w) { return w.answer_; }
};

}  // namespace http

namespace http::detail {

// What a handler writes is held here until it returns, so an answer that
// fits gets its length. Fixed in size: a write that fits is one copy.
class BodyBuffer {
public:
    static constexpr std::size_t capacity = ResponseWriter::bufferSize;

    std::string_view view() const { return {data_, size_}; }
    char* end() { return data_ + size_; }
    void setEnd(const char* end) { size_ = static_cast<std::size_t>(end - data_); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t spaceLeft() const { return capacity - size_; }
    void clear() { size_ = 0; }
    // At most spaceLeft() bytes.
    void append(std::string_view p) {
        shortbytes::copy(data_ + size_, p.data(), p.size());
        size_ += p.size();
    }

private:
    std::size_t size_ = 0;
    char data_[capacity];
};

// The loop's last small response whose handler set no field. It depends only
// on status, connection flags and body, so an equal one is copied with a
// fresh Date.
struct ResponseMemo {
    static constexpr std::size_t maxBody = 256;
    bool valid = false;
    Outcome end = Outcome::keep;  // how the connection went on after it
    int status = 0;
    unsigned key = 0;  // the flags the completion depends on
    std::size_t bodySize = 0;
    char body[maxBody];
    std::string bytes;
    std::size_t dateAt = 0;  // offset of the Date value
    std::time_t dated = -1;  // the second its Date says

    bool sameBody(std::string_view b) const {
        return b.size() == bodySize && shortbytes::equal(body, b.data(), bodySize);
    }
    bool answers(int s, unsigned k, std::string_view b) const {
        return valid && status == s && key == k && sameBody(b);
    }
    [[gnu::always_inline]] void copyTo(OutputBuffer& out, DateCache& date) {
        const std::string_view now = date.now();
        if (date.second() != dated) {
            bytes.replace(dateAt, DateCache::length, now);
            dated = date.second();
        }
        out.append(bytes);
    }
};

struct Exchange : WriterAccess {
    // Bound once to the loop's writer and buffers.
    Exchange(ResponseWriter& w, OutputBuffer& out, BodyBuffer& body, DateCache& date, ResponseMemo* memo = nullptr)
        : writer(w), out_(out), body_(body), date_(date), memo_(memo) {}
    // Bound and begun, for a single answer.
    Exchange(ResponseWriter& w, const Request& req, const Persistence& persistence, Ending& ending, OutputBuffer& out,
             BodyBuffer& body, DateCache& date, ResponseMemo* memo = nullptr)
        : Exchange(w, out, body, date, memo) {
        begin(req, persistence, ending);
    }
    ~Exchange() {
        if (answerOf(writer) == this) answerOf(writer) = nullptr;
        closeWrites();
    }
    // Begins the answer to `req`: `persistence` is what the request says
    // about its connection, for the header to word; the answer may make
    // `ending` stricter.
    void begin(const Request& req, const Persistence& persistence, Ending& ending) {
        request_ = &req;
        persistence_ = &persistence;
        ending_ = &ending;
        dateAt_ = std::string::npos;
        status_ = 0;
        headWritten_ = false;
        chunking_ = false;
        answerOf(writer) = this;
        writer.header().clear();
        body_.clear();
        openWrites();
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    void setStatus(int code) {
        if (status_ == 0) status_ = code;
    }
    // The handler's status; after a write, the 200 that write set.
    void statusFromHandler(int code);
    // A write the writer couldn't copy in itself: empty, larger than the
    // room left, after a status without a body.
    WriteResult writeMore(std::string_view bytes);
    static bool bodyAllowedFor(int status) {
        return !((status >= 100 && status <= 199) || status == 204 || status == 304);
    }
    // Completes the response once the handler has returned; an answer equal
    // to the loop's last one is copied. Inlined: it is most of a greeting.
    [[gnu::always_inline]] void finish() {
        handlerReturned();
        if (memoMayHold() && memo_->answers(status_, memoKey(), body_.view())) {
            memo_->copyTo(out_, date_);
            ending_->tighten(memo_->end);
            return;
        }
        complete();
    }
    // Completes the head of an answer whose body the caller sends after it,
    // as one made after the handler returned; true when it is chunked.
    bool finishHead() {
        handlerReturned();
        if (!headWritten_) writeHead(false, {});
        return chunking_;
    }
    // Whether the connection ends after this response; known once finished.
    bool closeAfter() const { return ending_->closes(); }
    // Frees writer fields grown past `keep` bytes.
    static void shrinkScratch(ResponseWriter& w, std::size_t keep);

    ResponseWriter& writer;

private:
    const Request& req() const { return *request_; }
    const Persistence& persistence() const { return *persistence_; }
    Ending& ending() { return *ending_; }

    struct HeadPlan;
    WriteResult writeAny(std::string_view bytes);
    // Writes the status line and the fields; `firstBytes` is the body in hand,
    // whole when `handlerDone`.
    void writeHead(bool handlerDone, std::string_view firstBytes);
    void planLength(HeadPlan& plan, bool handlerDone, std::string_view firstBytes);
    void planPersistence(HeadPlan& plan);
    void planBody(HeadPlan& plan, std::string_view firstBytes);
    void settleConnection(HeadPlan& plan);
    void writeStatusLine(bool v11);
    void writeFields(const HeadPlan& plan, std::string_view firstBytes);
    // Appends body bytes in the response's framing, head first.
    void appendBody(std::string_view bytes);
    bool memoMayHold() const {
        return memo_ != nullptr && !headWritten_ && writer.header().begin() == writer.header().end();
    }
    // What completion depends on besides status and body.
    unsigned memoKey() const {
        const Persistence& p = *persistence_;
        return (request_->method == "HEAD") | request_->versionAtLeast(1, 1) << 1 |
               static_cast<unsigned>(p.asked()) << 2 | static_cast<unsigned>(ending_->decided()) << 4 |
               p.bodyUnread() << 6 | (request_->method == "CONNECT") << 7;
    }
    void complete();
    // Open writes let the writer copy body bytes in itself.
    void openWrites() {
        nextOf(writer) = body_.end();
        spaceLeftOf(writer) = body_.spaceLeft();
    }
    void closeWrites() {
        nextOf(writer) = nullptr;
        spaceLeftOf(writer) = 0;
    }
    void handlerReturned() {
        takeWrites();
        closeWrites();
        answerOf(writer) = nullptr;  // what the handler writes now is refused
        setStatus(200);
    }
    void takeWrites() {
        char* next = nextOf(writer);
        if (next == nullptr || next == body_.end()) return;
        body_.setEnd(next);
        setStatus(200);
    }

    OutputBuffer& out_;
    BodyBuffer& body_;
    DateCache& date_;
    ResponseMemo* memo_;
    const Request* request_ = nullptr;
    const Persistence* persistence_ = nullptr;
    Ending* ending_ = nullptr;
    std::size_t dateAt_ = std::string::npos;  // where writeHead put the Date value
    int status_ = 0;
    bool headWritten_ = false;
    bool chunking_ = false;
};

}  // namespace http::detail

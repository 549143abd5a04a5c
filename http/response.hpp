// The response writer's engine side: how a handler's output is completed into
// the bytes of one response (status line, header order, framing).
#pragma once

#include <string>
#include <string_view>

#include "http/date.hpp"
#include "http/http.hpp"

namespace http::detail {

std::string_view statusText(int status);

// One request and its answer while it is being produced. The writer's body
// buffer and the outgoing bytes belong to the event loop and are reused.
struct Exchange {
    Exchange(ResponseWriter& w, const Request& req, std::string& out, std::string& body, DateCache& date);
    ~Exchange() { writer.exchange_ = nullptr; }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Set by the engine before the handler runs.
    bool wantsClose = false;        // the request's version or Connection header ends the connection
    bool wants10KeepAlive = false;  // a version 1.0 request asking for keep-alive
    bool forceClose = false;        // the connection will end: its state is unknown after this request
    bool bodyTooBig = false;        // a body too large to read: "Connection: close" is added

    void writeHeader(int code);
    WriteResult write(std::string_view bytes);
    // Completes the response after the handler has returned.
    void finish();
    // Whether the connection must end after this response (known once finished).
    bool closeAfter() const { return closeAfter_; }

    ResponseWriter& writer;
    const Request& req;

private:
    void sendHeader(bool handlerDone, std::string_view firstBytes);
    void emit(std::string_view bytes);

    std::string& out_;
    std::string& body_;
    DateCache& date_;
    int status_ = 0;
    bool headerSent_ = false;
    bool chunking_ = false;
    bool closeAfter_ = false;
};

}  // namespace http::detail

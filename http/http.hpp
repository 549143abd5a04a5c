// SPDX-License-Identifier: MIT
// The HTTP/1.1 server library: what a program needs to register handlers on the
// default router and serve them. Everything else lives behind this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/short_bytes.hpp"

namespace http {

// A failure returned by a call, printed by its text. A default Error means success.
class Error {
public:
    Error() = default;
    explicit Error(std::string text, int number = 0) : text_(std::move(text)), number_(number) {}

    // The system call `call` failed with errno `number`: "accept4: too many open files".
    static Error fromErrno(std::string_view call, int number);
    // The network operation `op` on `address` failed: "listen tcp :8080: " + cause.
    static Error op(std::string_view op, std::string_view address, const Error& cause);

    explicit operator bool() const { return !text_.empty(); }
    const std::string& text() const { return text_; }
    int number() const { return number_; }  // the errno behind it, or 0

private:
    std::string text_;
    int number_ = 0;
};

// Writes `text` and a line feed to standard output in one write, under a lock.
void println(std::string_view text);

namespace detail {
struct Exchange;
}

// Response header fields. Names are kept in canonical form ("Content-Type") and
// written sorted by name. Cleared fields keep their storage for the next response.
class Header {
public:
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void del(std::string_view name);
    // The first value for `name`, or nullptr.
    const std::string* get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name) != nullptr; }
    void clear() { used_ = 0; }

    struct Field {
        std::string name;
        std::string value;
    };
    const Field* begin() const { return fields_.data(); }
    const Field* end() const { return fields_.data() + used_; }

private:
    friend struct detail::Exchange;
    std::vector<Field> fields_;  // entries from used_ on are spare, not live
    std::size_t used_ = 0;
};

struct HeaderField {
    std::string_view name;
    std::string_view value;
};

// The field lines of a parsed request, read where they lie in the header
// block: a request costs no memory per field, however many it sends. Each
// line is "name:value" with optional blanks around the value and a CRLF or LF
// end; the parser has checked that form before a handler sees it.
class FieldLines {
public:
    class iterator {
    public:
        using value_type = HeaderField;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(std::string_view rest) : rest_(rest) { read(); }
        const HeaderField& operator*() const { return field_; }
        const HeaderField* operator->() const { return &field_; }
        iterator& operator++() {
            rest_.remove_prefix(lineLength_);
            read();
            return *this;
        }
        iterator operator++(int) {
            iterator was = *this;
            ++*this;
            return was;
        }
        bool operator==(const iterator& o) const {
            return rest_.data() == o.rest_.data() || (rest_.empty() && o.rest_.empty());
        }

    private:
        void read();
        std::string_view rest_;
        std::size_t lineLength_ = 0;
        HeaderField field_;
    };

    FieldLines() = default;
    explicit FieldLines(std::string_view lines) : lines_(lines) {}
    iterator begin() const { return iterator(lines_); }
    iterator end() const { return iterator(); }
    bool empty() const { return lines_.empty(); }
    // The field lines as sent, each with its line end.
    std::string_view bytes() const { return lines_; }

private:
    std::string_view lines_;
};

// A parsed request. The views point into the connection's buffer and stay valid
// only while the handler runs.
struct Request {
    std::string_view method;
    std::string_view target;   // the request-target as sent
    std::string_view version;  // "HTTP/1.1"
    int versionMajor = 1;
    int versionMinor = 1;
    std::string_view scheme;     // absolute form only
    std::string_view authority;  // absolute and authority form only
    std::string_view path;       // percent-decoded
    std::string_view rawQuery;
    bool hasQuery = false;  // the target held a '?', even with nothing after it
    FieldLines headers;
    std::int64_t contentLength = 0;  // the declared length; 0 for none, and for a chunked body
    bool chunked = false;            // the body is chunked: its length is known only at its end

    bool versionAtLeast(int major, int minor) const {
        return versionMajor > major || (versionMajor == major && versionMinor >= minor);
    }
    // The first value of the header `name` (any case), or an empty view.
    std::string_view header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

struct WriteResult {
    std::size_t n = 0;
    Error err;
};

// The handle through which a handler answers. Body bytes are held in a
// 2048-byte buffer; a response that fits is sent with a Content-Length.
class ResponseWriter {
public:
    static constexpr std::size_t bufferSize = 2048;

    Header& header() { return header_; }
    // Sets the status; only the first call counts.
    void setStatus(int status);
    // Inline: a write that fits what is left of the body buffer, the usual
    // one, is a copy. An empty write takes the long way, as it still sets
    // the status.
    WriteResult write(std::string_view bytes) {
        if (bytes.size() - 1 < room_) {
            detail::shortbytes::copy(next_, bytes.data(), bytes.size());
            next_ += bytes.size();
            room_ -= bytes.size();
            return {bytes.size(), {}};
        }
        return writeMore(bytes);
    }

private:
    friend struct detail::Exchange;
    WriteResult writeMore(std::string_view bytes);

    Header header_;
    detail::Exchange* exchange_ = nullptr;
    // The free part of the body buffer while the answer being made may take
    // body bytes; no room when every write must go through the answer.
    char* next_ = nullptr;
    std::size_t room_ = 0;
};

namespace detail {
WriteResult fprintfPercent(ResponseWriter& w, std::string_view format);
}

// Formatted printing into the response writer, with a format and no arguments:
// "%%" writes one '%', and every other byte of the format, a lone '%' included,
// is written as it stands. Inline: a format without '%' is written as it is.
inline WriteResult fprintf(ResponseWriter& w, std::string_view format) {
    if (!detail::shortbytes::contains(format.data(), format.size(), '%')) return w.write(format);
    return detail::fprintfPercent(w, format);
}

using Handler = void (*)(ResponseWriter&, const Request&);

// A table from path patterns to handlers. A pattern ending in '/' names a
// subtree, any other pattern one path; the longest matching pattern wins.
class Router {
public:
    void handle(std::string_view pattern, Handler handler);
    // The handler for a clean path, or nullptr when no pattern matches.
    Handler match(std::string_view path) const;

private:
    struct Entry {
        std::string pattern;
        Handler handler;
    };
    std::vector<Entry> entries_;  // longest pattern first
};

// The process-wide router, used by every server that names none of its own.
Router& defaultRouter();
void handle(std::string_view pattern, Handler handler);

// A server record. Every setting not named here has its default: no TLS, no
// time-outs, a request-header limit of 1 MiB, keep-alive on. The record and
// the router it names must outlive serving.
struct Server {
    std::string addr;          // "host:port"; an empty host means every local address
    Router* router = nullptr;  // nullptr: the default router
    // The bytes that clients may make the server hold in all, process-wide:
    // their requests' input, the answers they haven't read yet, the scratch
    // of an answer. Past it, the connection holding the most is ended: an
    // unfinished request is refused (431), a connection holding only output
    // is closed. 0 is a quarter of the memory the process may use (its
    // memory cgroup's limit, or the machine's; 32 MiB when neither is known).
    std::size_t clientMemory = 0;

    // Opens the listening socket for `addr`: bound and listening, no
    // connection accepted yet. Fails when this record is already listening.
    Error listen();
    // The port listen() bound, also the one chosen when `addr` asked for port
    // 0; 0 before listen().
    int port() const;
    // Serves on the socket listen() opened, one event loop per CPU the process
    // may run on. Returns only when serving fails, or at once when listen()
    // has not opened a socket.
    Error serve();
    // listen(), then serve().
    Error listenAndServe();

    // The socket listen() opened, nullptr before; set by listen() alone, and
    // opaque to a program. It lives as long as the process: loops still use
    // it after serve() returned, having closed it.
    struct Listening;
    Listening* listening = nullptr;
};

}  // namespace http

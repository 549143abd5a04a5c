// SPDX-License-Identifier: MIT
// The HTTP/1.1 server library's public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// A default-constructed Error means success.
class Error {
public:
    Error() = default;
    explicit Error(std::string text, int number = 0) : text_(std::move(text)), number_(number) {}

    // "accept4: too many open files"
    static Error fromErrno(std::string_view call, int number);
    // "listen tcp :8080: " + cause
    static Error op(std::string_view op, std::string_view address, const Error& cause);

    explicit operator bool() const { return !text_.empty(); }
    const std::string& text() const { return text_; }
    int number() const { return number_; }  // the errno behind it, or 0

private:
    std::string text_;
    int number_ = 0;
};

// Writes `text` and a line feed to standard output in one write.
void println(std::string_view text);

// The serializer's base, the only way into a writer's and a header's insides.
class WriterAccess;

// Names in canonical form ("Content-Type"), written sorted. clear() keeps the
// storage for the next response.
class Header {
public:
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void del(std::string_view name);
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
    friend class WriterAccess;
    std::vector<Field> fields_;  // spare from used_ on
    std::size_t used_ = 0;
};

struct HeaderField {
    std::string_view name;
    std::string_view value;
};

// Read in place in the header block, so a request costs no memory per field.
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

private:
    std::string_view lines_;
};

// The views point into the connection's buffer: valid only while the handler runs.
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
    bool hasQuery = false;  // even a '?' with nothing after it
    FieldLines headers;
    std::int64_t contentLength = 0;  // 0 for none and for a chunked body
    bool chunked = false;

    bool versionAtLeast(int major, int minor) const {
        return versionMajor > major || (versionMajor == major && versionMinor >= minor);
    }
    // The first value of `name` (any case), or an empty view.
    std::string_view header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

struct WriteResult {
    std::size_t n = 0;
    Error err;
};

// A body that fits the buffer is sent with a Content-Length.
class ResponseWriter {
public:
    static constexpr std::size_t bufferSize = 2048;

    Header& header() { return header_; }
    // Only the first call counts.
    void setStatus(int status);
    // A write that fits the buffer is a plain copy, inlined.
    WriteResult write(std::string_view bytes) {
        if (bytes.size() - 1 < spaceLeft_) {  // empty: wraps, out of line
            copyShort(next_, bytes.data(), bytes.size());
            next_ += bytes.size();
            spaceLeft_ -= bytes.size();
            return {bytes.size(), {}};
        }
        return writeMore(bytes);
    }

private:
    friend class WriterAccess;
    friend WriteResult fprintf(ResponseWriter& w, std::string_view format);
    WriteResult writeMore(std::string_view bytes);
    static WriteResult printPercent(ResponseWriter& w, std::string_view format);

    // A body is usually a few short strings: inline word copies beat a call
    // into the C library for each.
    template <typename Word>
    static void copyWords(char* to, const char* from, std::size_t n) {
        Word head, tail;
        std::memcpy(&head, from, sizeof(Word));
        std::memcpy(&tail, from + n - sizeof(Word), sizeof(Word));
        std::memcpy(to, &head, sizeof(Word));
        std::memcpy(to + n - sizeof(Word), &tail, sizeof(Word));
    }
    static void copyShort(char* to, const char* from, std::size_t n) {
        if (n > 16) {
            std::memcpy(to, from, n);
        } else if (n >= 8) {
            copyWords<std::uint64_t>(to, from, n);
        } else if (n >= 4) {
            copyWords<std::uint32_t>(to, from, n);
        } else {
            for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
        }
    }
    static bool hasPercent(std::string_view s) {
        if (s.size() > 16 || s.size() < 8) return std::memchr(s.data(), '%', s.size()) != nullptr;
        // A byte equal to '%' is a zero byte of w ^ pattern.
        auto has = [](const char* p) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            const std::uint64_t x = w ^ 0x2525252525252525u;
            return ((x - 0x0101010101010101u) & ~x & 0x8080808080808080u) != 0;
        };
        return has(s.data()) || has(s.data() + s.size() - 8);
    }

    Header header_;
    WriterAccess* answer_ = nullptr;  // the answer being made, if any
    // The free part of the body buffer; 0 when every write must go out of line.
    char* next_ = nullptr;
    std::size_t spaceLeft_ = 0;
};

// A format without arguments: "%%" writes one '%', every other byte (a lone '%'
// too) is written as it stands.
inline WriteResult fprintf(ResponseWriter& w, std::string_view format) {
    if (!ResponseWriter::hasPercent(format)) return w.write(format);
    return ResponseWriter::printPercent(w, format);
}

using Handler = void (*)(ResponseWriter&, const Request&);

// A pattern ending in '/' names a subtree, any other one path; the longest
// matching pattern wins.
class Router {
public:
    void handle(std::string_view pattern, Handler handler);
    // nullptr when no pattern matches the clean path.
    Handler match(std::string_view path) const;

private:
    struct Entry {
        std::string pattern;
        Handler handler;
    };
    std::vector<Entry> entries_;  // longest pattern first
};

// Used by every server that names no router of its own.
Router& defaultRouter();
void handle(std::string_view pattern, Handler handler);

// Defaults for what isn't here: no TLS, no time-outs, a 1 MiB request-header
// limit, keep-alive on. The record and its router must outlive serving; a
// copy or a move of it is not listening.
struct Server {
    std::string addr;          // "host:port"; an empty host means every local address
    Router* router = nullptr;  // nullptr: the default router
    // The bytes all clients together may make the server hold. Past it, the
    // connection holding the most is ended (431 if its request is unfinished).
    // 0: a quarter of the process's memory limit (cgroup or machine).
    std::size_t clientMemory = 0;

    // Binds and listens on `addr`; fails when already listening.
    Error listen();
    // The bound port (the chosen one for port 0); 0 before listen().
    int port() const;
    // One event loop per usable CPU. Returns only on failure, or at once
    // without listen().
    Error serve();
    Error listenAndServe();

    // Forgets the socket listen() opened; the socket itself stays for the
    // loops, which still use it after serve() returns.
    ~Server();
};

}  // namespace http

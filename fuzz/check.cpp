// SPDX-License-Identifier: MIT
#include "check.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "http/detail/parser.hpp"
#include "http/detail/texts.hpp"

namespace fuzzcheck {

// Derives read sizes from the input's own bytes and the salt, so the same input, salt and bounds
// give the same split and a failure can be replayed. The sizes add up to at least in.size(); the
// last may overshoot, and runSplit clips it. Empty input gives an empty list. Both bounds must be
// non-zero, as they are used as divisors.
std::vector<std::size_t> splitSizes(std::string_view in, std::uint64_t salt, std::size_t largeRead,
                                    std::size_t smallRead) {
    std::uint64_t h = 1469598103934665603ull ^ salt;
    for (unsigned char c : in) h = (h ^ c) * 1099511628211ull;
    std::vector<std::size_t> sizes;
    std::size_t total = 0;
    while (total < in.size()) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 29;
        // The low three bits choose the bound, so about one read in eight may be large; the bits
        // above the lowest eight choose the size. With smallRead 16 the result is 1 to 16. The 1
        // added keeps a size from being zero, which the loop needs to end.
        std::size_t n = 1 + (h >> 8) % ((h & 7) == 0 ? largeRead : smallRead);
        sizes.push_back(n);
        total += n;
    }
    return sizes;
}
namespace {

// Compared byte for byte, line feed included, with the body of a 404 that carries one.
constexpr std::string_view notFoundBody = "404 page not found\n";

bool isTokenByte(unsigned char c) {
    // Setting bit 0x20 folds upper-case letters onto lower-case ones; digits are tested apart,
    // without the fold.
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Folds ASCII letters only, independent of the locale. The sizes are compared first because
// std::equal takes no end for b and would read past a shorter one.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
               return lower(x) == lower(y);
           });
}

bool allDigits(std::string_view s) {
    // At most 18 digits, so that toNumber's result fits a 64-bit size_t without wrapping; an empty
    // string is not a number.
    return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks nothing itself: callers must already have tested the digits and limited their count. In
// base 16, "1a" gives 1, then 1 * 16 + 10 = 26.
std::size_t toNumber(std::string_view s, int base) {
    std::size_t v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        v = v * static_cast<std::size_t>(base) + static_cast<std::size_t>(d);
    }
    return v;
}

// A response starts here: the output never holds anything else between responses.
bool startsResponse(std::string_view rest) { return rest.starts_with("HTTP/1.0 ") || rest.starts_with("HTTP/1.1 "); }

// True when `rest` starts with one of the fixed refusals; it must then be all of it.
bool isRefusal(std::string_view rest) {
    using http::parser::Refusal;
    for (auto r : {Refusal::badRequest, Refusal::unsupportedVersion, Refusal::missingHost, Refusal::tooManyHosts,
                   Refusal::malformedHost, Refusal::invalidHeaderName, Refusal::invalidHeaderValue,
                   Refusal::headersTooLarge, Refusal::notImplemented}) {
        std::string_view text = http::detail::texts::refusal(r);
        if (text.empty()) fail("a refusal without its text");
        if (rest.starts_with(text)) {
            if (rest.size() != text.size()) fail("bytes after a refusal", rest);
            return true;
        }
    }
    return false;
}

// A chunked body: sizes in hex, each chunk followed by CRLF, then "0" CRLF CRLF.
std::size_t chunkedLength(std::string_view rest, std::string& body) {
    // Returns how many bytes the whole encoding takes, and appends the decoded data to body. For
    // "5\r\nhello\r\n0\r\n\r\n" pos goes to 3 after the size line, to 10 after the chunk, to 13
    // after the zero size, and 15 is returned. Trailer fields are refused, since the empty line
    // must follow the zero chunk at once.
    std::size_t pos = 0;
    for (;;) {
        std::size_t eol = rest.find("\r\n", pos);
        if (eol == std::string_view::npos) fail("chunked response: a size line without its end");
        std::string_view size = rest.substr(pos, eol - pos);
        // Eight hex digits cap a chunk at 4294967295 bytes, so n + 2 below can't wrap in a 64-bit
        // size_t.
        if (size.empty() || size.size() > 8 || !std::all_of(size.begin(), size.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c));
            })) {
            fail("chunked response: bad chunk size", size);
        }
        std::size_t n = toNumber(size, 16);
        pos = eol + 2;
        if (n == 0) {
            if (rest.substr(pos, 2) != "\r\n") fail("chunked response: no empty line after the last chunk");
            return pos + 2;
        }
        // Must come before the substr calls: one starting beyond the end of rest would throw
        // instead of reporting the fault.
        if (rest.size() - pos < n + 2) fail("chunked response: a chunk cut short");
        body.append(rest.substr(pos, n));
        if (rest.substr(pos + n, 2) != "\r\n") fail("chunked response: no CRLF after a chunk");
        pos += n + 2;
    }
}

}  // namespace

// Ends the process and does not return. The detail is cut to 4096 bytes before escaping, so the
// printed text can be longer than that.
void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", escaped(detail.substr(0, 4096)).c_str());
    std::fflush(stderr);
    std::abort();
}

// Writes the same constant that readResponses expects in a greeting, so the two must change
// together. A failed write counts as a broken rule, not as a condition to handle.
void sayHello(http::ResponseWriter& w, const http::Request&) {
    if (auto result = http::fprintf(w, testkit::greetingBody); result.err)
        fail("the greeting's write failed", result.err.text());
}

// Built on the first call and never deleted, so an engine may keep the reference until the process
// ends, static destructors included.
const http::Router& greetingRouter() {
    static const http::Router* routes = [] {
        auto* m = new http::Router;
        m->handle("/", sayHello);
        return m;
    }();
    return *routes;
}

void endInput(http::detail::MemoryDriver& engine, http::detail::Connection* c, Run& run) {
    run.fedOutput = run.output.size();
    run.fate = run.fed == Outcome::keep ? engine.end(c, run.output) : run.fed;
    engine.close(c);
    // Whatever the engine still holds for sending now would go to the next
    // connection that gets an answer: a fresh connection fed nothing collects it.
    std::string left;
    http::detail::Connection* probe = engine.open();
    engine.feed(probe, {}, left);
    engine.close(probe);
    if (!left.empty()) fail("an answer left unsent, for the next connection to send", left);
}

Run runSplit(http::detail::MemoryDriver& engine, std::string_view input, std::span<const std::size_t> sizes) {
    Run run;
    http::detail::Connection* c = engine.open();
    std::size_t i = 0;
    while (!input.empty() && run.fed == Outcome::keep) {
        std::size_t n = std::min(input.size(), std::max<std::size_t>(1, sizes.empty() ? input.size() : sizes[i]));
        if (i + 1 < sizes.size()) ++i;
        run.fed = engine.feed(c, input.substr(0, n), run.output);
        input.remove_prefix(n);
    }
    endInput(engine, c, run);
    return run;
}

// Returns the first match. A missing field and an empty value both give an empty view; has() tells
// them apart.
std::string_view Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (equalsIgnoreCase(n, name)) return v;
    }
    return {};
}

bool Response::has(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

// Whether the response itself announces the end of the connection: version 1.0 ends it unless
// keep-alive is named, 1.1 keeps it unless close is named. The exact comparison is enough because
// readResponses refuses other Connection values.
bool Response::closes() const {
    if (refusal || closeDelimited) return true;
    std::string_view connection = header("Connection");
    if (connection == "close") return true;
    return minor == 0 && connection != "keep-alive";
}

// Splits the output into responses, in order, and leaves no byte unexplained. With headAllowed, a
// head followed by nothing or by another response is taken as the answer to a HEAD request;
// without it, a missing body is a fault.
std::vector<Response> readResponses(std::string_view output, bool headAllowed) {
    std::vector<Response> all;
    std::string_view rest = output;
    while (!rest.empty()) {
        if (!startsResponse(rest)) fail("bytes that don't start a response", rest);
        // Tested before the general parsing, which would reject a refusal for having no Date.
        // isRefusal has already made sure that nothing follows, so the loop can stop here.
        if (isRefusal(rest)) {
            Response r;
            r.refusal = true;
            r.status = (rest[9] - '0') * 100 + (rest[10] - '0') * 10 + (rest[11] - '0');
            r.head = rest;
            r.body.assign(rest.substr(rest.find("\r\n\r\n") + 4));
            all.push_back(r);
            break;
        }
        Response r;
        r.minor = rest[7] - '0';
        std::size_t headEnd = rest.find("\r\n\r\n");
        if (headEnd == std::string_view::npos) fail("a response head without its end", rest);
        // Keeps the CRLF of the last header line but not that of the blank line. Each line then
        // ends in CRLF, so the searches below find an end, and the look at head[i + 1] after a CR
        // stays inside the head.
        r.head = rest.substr(0, headEnd + 2);
        for (std::size_t i = 0; i < r.head.size(); ++i) {
            if ((r.head[i] == '\n') != (i > 0 && r.head[i - 1] == '\r') ||
                (r.head[i] == '\r' && r.head[i + 1] != '\n')) {
                fail("a bare CR or LF in a response head", r.head);
            }
        }

        // Status line: "HTTP/1.x NNN Reason".
        std::size_t eol = r.head.find("\r\n");
        std::string_view line = r.head.substr(0, eol);
        // 14 is "HTTP/1.1 200 " with its 13 characters plus at least one of the reason; the length
        // test also guards the indexing that follows it.
        if (line.size() < 14 || !std::isdigit(static_cast<unsigned char>(line[9])) ||
            !std::isdigit(static_cast<unsigned char>(line[10])) ||
            !std::isdigit(static_cast<unsigned char>(line[11])) || line[12] != ' ') {
            fail("a malformed status line", line);
        }
        r.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');

        // Header lines: a token, ": ", a value with no control bytes but HT.
        std::size_t pos = eol + 2;
        while (pos < r.head.size()) {
            std::size_t end = r.head.find("\r\n", pos);
            std::string_view field = r.head.substr(pos, end - pos);
            pos = end + 2;
            std::size_t colon = field.find(": ");
            if (colon == std::string_view::npos || colon == 0 ||
                !std::all_of(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(colon),
                             [](char c) { return isTokenByte(static_cast<unsigned char>(c)); })) {
                fail("a malformed header line", field);
            }
            std::string_view value = field.substr(colon + 2);
            // Read as unsigned char, so that bytes from 0x80 up pass instead of appearing negative
            // and thus below 0x20.
            for (unsigned char c : value) {
                if ((c < 0x20 && c != '\t') || c == 0x7f) fail("a control byte in a header value", field);
            }
            r.headers.emplace_back(field.substr(0, colon), value);
        }
        for (std::string_view once :
             {"Date", "Content-Length", "Transfer-Encoding", "Connection", "Content-Type", "Location"}) {
            if (std::count_if(r.headers.begin(), r.headers.end(),
                              [&](const auto& h) { return equalsIgnoreCase(h.first, once); }) > 1) {
                fail("a header repeated", r.head);
            }
        }
        // Only the fixed refusals go without a Date.
        if (r.header("Date").size() != 29 || !r.header("Date").ends_with(" GMT"))
            fail("a missing or malformed Date", r.head);
        // has() is needed because an absent Connection is allowed while an empty one is not, and
        // header() returns the same for both.
        if (std::string_view c = r.header("Connection"); r.has("Connection") && c != "close" && c != "keep-alive") {
            fail("an unexpected Connection value", r.head);
        }
        if (r.minor == 1 && r.header("Connection") == "keep-alive") fail("keep-alive promised to version 1.1", r.head);

        rest.remove_prefix(headEnd + 4);
        const bool hasLength = r.has("Content-Length");
        const bool chunked = r.has("Transfer-Encoding");
        if (hasLength && chunked) fail("both Content-Length and Transfer-Encoding", r.head);
        if (hasLength) {
            std::string_view declared = r.header("Content-Length");
            if (!allDigits(declared)) fail("a malformed Content-Length", r.head);
            std::size_t n = toNumber(declared, 10);
            // A HEAD answer declares the length of a body it doesn't send: Content-Length 12 with
            // nothing after the head is bodiless here. With a length of 0 there is nothing to tell
            // apart, so the response isn't marked.
            if (n > 0 && headAllowed && (rest.empty() || startsResponse(rest))) {
                r.bodiless = true;
            } else {
                if (rest.size() < n) fail("a body shorter than its Content-Length", r.head);
                r.body.assign(rest.substr(0, n));
                rest.remove_prefix(n);
            }
        } else if (chunked) {
            if (r.header("Transfer-Encoding") != "chunked" || r.minor == 0)
                fail("an unexpected Transfer-Encoding", r.head);
            std::size_t n = chunkedLength(rest, r.body);
            rest.remove_prefix(n);
        } else if (headAllowed && (rest.empty() || startsResponse(rest))) {
            r.bodiless = true;
        } else if (r.minor == 0) {
            // With no framing the body runs to the end of the output, so no later response can be
            // recognised. closes() reports such a response as ending the connection.
            r.closeDelimited = true;
            r.body.assign(rest);
            rest = {};
        } else {
            fail("a version 1.1 response with neither length nor chunking", r.head);
        }

        // The answers this server gives.
        const bool sent = !r.bodiless;
        switch (r.status) {
            case 200:
                if (r.header("Content-Type") == "text/plain; charset=utf-8") {
                    // A bodiless answer has an empty body, so the text is compared only when one
                    // was sent.
                    if (sent && r.body != testkit::greetingBody) fail("a 200 whose body isn't the greeting", r.body);
                } else if (r.header("Content-Length") != "0" || r.has("Content-Type")) {
                    fail("a 200 that is neither the greeting nor the OPTIONS answer", r.head);
                }
                break;
            case 301:
                if (r.header("Location").empty()) fail("a redirect without a Location", r.head);
                break;
            case 404:
                if (sent && r.body != notFoundBody) fail("an unexpected 404 body", r.body);
                break;
            case 400:  // the target "*": version 1.1 ends the connection, 1.0 follows its own rules
            case 417:
                // Neither answer may carry a body. A 417 must name close in both versions, a 400
                // only in 1.1.
                if (!r.body.empty() || ((r.status == 417 || r.minor == 1) && r.header("Connection") != "close")) {
                    fail("an unexpected 400 or 417", r.head);
                }
                break;
            default: fail("an unexpected status", r.head);
        }
        all.push_back(std::move(r));
    }
    return all;
}

namespace {

// The end of the line starting at `at` when it ends in CRLF, else npos.
std::size_t crlfLineEnd(std::string_view in, std::size_t at) {
    const std::size_t lf = in.find('\n', at);
    if (lf == std::string_view::npos || lf == at || in[lf - 1] != '\r') return std::string_view::npos;
    if (in.substr(at, lf - 1 - at).find('\r') != std::string_view::npos) return std::string_view::npos;
    return lf + 1;
}

// Where a chunked body starting at `at` ends, or npos when it is cut off or
// malformed (the connection then ends after its answer).
std::size_t chunkedEnd(std::string_view in, std::size_t at) {
    for (;;) {
        const std::size_t end = crlfLineEnd(in, at);
        if (end == std::string_view::npos) return end;
        std::size_t digits = 0;
        while (at + digits < end && std::isxdigit(static_cast<unsigned char>(in[at + digits]))) ++digits;
        if (digits == 0 || digits > 15) return std::string_view::npos;
        const std::size_t size = toNumber(in.substr(at, digits), 16);
        at = end;
        if (size == 0) {
            // Trailer lines, then the empty line.
            for (;;) {
                const std::size_t e = crlfLineEnd(in, at);
                if (e == std::string_view::npos) return e;
                if (e == at + 2) return e;
                at = e;
            }
        }
        if (in.size() - at < size + 2 || in.substr(at + size, 2) != "\r\n") return std::string_view::npos;
        at += size + 2;
    }
}

}  // namespace

std::size_t completeRequests(std::string_view in) {
    std::size_t n = 0, at = 0;
    while (at < in.size()) {
        while (at < in.size() && (in[at] == '\r' || in[at] == '\n')) ++at;  // empty lines before a request
        // The header block ends at an empty line after a line feed.
        std::size_t end = std::string_view::npos;
        for (std::size_t i = at + 1; i < in.size(); ++i) {
            if (in[i] == '\n' && (in[i - 1] == '\n' || (i >= at + 2 && in[i - 1] == '\r' && in[i - 2] == '\n'))) {
                end = i + 1;
                break;
            }
        }
        if (end == std::string_view::npos) return n;
        ++n;
        // Its framing, read from the field lines.
        std::string_view lengthValue;
        int lengths = 0, codings = 0, folded = 0;
        bool chunked = false;
        std::string_view block = in.substr(at, end - at);
        for (std::size_t line = block.find('\n') + 1; line < block.size();) {
            std::size_t lf = block.find('\n', line);
            std::string_view l = block.substr(line, lf - line);
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            line = lf + 1;
            if (l.empty()) continue;
            if (l[0] == ' ' || l[0] == '\t') ++folded;
            const std::size_t colon = l.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view value = l.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            if (equalsIgnoreCase(l.substr(0, colon), "Content-Length")) {
                ++lengths;
                lengthValue = value;
            } else if (equalsIgnoreCase(l.substr(0, colon), "Transfer-Encoding")) {
                ++codings;
                chunked = equalsIgnoreCase(value, "chunked");
            }
        }
        if (folded > 0 || lengths > 1 || codings > 1 || (codings == 1 && (!chunked || lengths > 0)) ||
            (lengths == 1 && !allDigits(lengthValue))) {
            // Framing the server refuses or answers once before it ends the
            // connection; counted loosely, every header block end after it.
            for (std::size_t i = end; i < in.size(); ++i) {
                if (in[i] == '\n' && (in[i - 1] == '\n' || (in[i - 1] == '\r' && in[i - 2] == '\n'))) ++n;
            }
            return n;
        }
        if (chunked) {
            at = chunkedEnd(in, end);
            if (at == std::string_view::npos) return n;
        } else if (lengths == 1) {
            const std::size_t length = toNumber(lengthValue, 10);
            if (in.size() - end < length) return n;
            at = end + length;
        } else {
            at = end;
        }
    }
    return n;
}

void checkAnswerCount(const std::vector<Response>& responses, std::string_view input, std::string_view output) {
    // A refusal may answer a request whose header block never ended.
    const std::size_t requests = completeRequests(input);
    std::size_t answers = 0;
    for (const Response& r : responses) answers += r.refusal ? 0 : 1;
    if (answers > requests || responses.size() > requests + 1) {
        std::fprintf(stderr, "%zu answers (%zu refusals) for %zu complete requests\n", responses.size(),
                     responses.size() - answers, requests);
        fail("more answers than requests sent", output);
    }
}

// Compares what the responses promise with what the engine did. The responses must be views into
// run.output, since positions are compared by pointer. Only the last response may end the
// connection, and if it does, the engine should have stopped keeping the connection during
// feeding, with the two exceptions below.
void checkFate(const std::vector<Response>& responses, const Run& run, std::string_view input) {
    for (std::size_t i = 0; i + 1 < responses.size(); ++i) {
        if (responses[i].closes()) fail("a response after one that ends the connection", run.output);
    }
    // If fedOutput is 300, a last response whose head starts at offset 300 or later was written by
    // endMemory and passes.
    if (responses.empty() || !responses.back().closes() || run.fed != Outcome::keep) return;
    // An answer made at the end of input has nothing after it to wait for.
    if (responses.back().head.data() >= run.output.data() + run.fedOutput) return;
    std::string lower(input);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A closing answer on a connection still kept is tolerated when the input contains "expect"
    // anywhere, in any case, but never for a refusal or for a body delimited by the close.
    if (responses.back().refusal || responses.back().closeDelimited || lower.find("expect") == std::string::npos) {
        fail("the connection stays open after a response that ends it", run.output);
    }
}

}  // namespace fuzzcheck

// Any report stops the run, also when a harness is started by hand.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

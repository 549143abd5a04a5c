// SPDX-License-Identifier: MIT
// The serializer alone: what the request and the engine's persistence decision
// say, what the handler set and wrote, in; the exact bytes of the response and
// whether the connection ends after it, out. Each row runs one exchange as the
// engine runs it: the handler's fields and status, its writes (the body buffer
// holds ResponseWriter::bufferSize bytes; a body that outgrows it is sent
// before the handler is done), then the completion. The Date value the server
// writes is the one thing masked; a handler's own Date is kept as it stands.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_table.hpp"
#include "http/detail/date.hpp"
#include "http/detail/exchange.hpp"
#include "http/detail/persistence.hpp"

namespace {

using http::ResponseWriter;
using http::detail::DateCache;
using http::detail::Outcome;
using http::detail::Persistence;
using Asked = Persistence::Asked;

// The request as the serializer sees it, and what the connection decided for
// it before the handler ran.
struct Side {
    const char* method;
    int minor;  // HTTP/1.minor
    Persistence persistence;
    Outcome decided;  // how the connection ends, as decided before the answer
};

Persistence tooBig() {
    Persistence p(true, Asked::keepAlive);
    p.markBodyUnread();
    return p;
}

// Version 1.1 persists unless asked not to; 1.0 only on "keep-alive".
const Side get11{"GET", 1, {true, Asked::keepAlive}, Outcome::keep};
const Side head11{"HEAD", 1, {true, Asked::keepAlive}, Outcome::keep};
const Side get11Close{"GET", 1, {true, Asked::close}, Outcome::close};
// Ambiguous framing: the connection ends whatever the answer says.
const Side get11Linger{"GET", 1, {true, Asked::keepAlive}, Outcome::linger};
// A request body too big to read.
const Side post11TooBig{"POST", 1, tooBig(), Outcome::linger};
const Side get10{"GET", 0, {false, Asked::close}, Outcome::close};
const Side get10KeepAlive{"GET", 0, {false, Asked::keepAlive10}, Outcome::keep};
const Side head10KeepAlive{"HEAD", 0, {false, Asked::keepAlive10}, Outcome::keep};

enum class After { keep, close };

// The handler's fields, added in this order before any write:
// with("X-A", "1").add("X-B", "2").
struct Fields {
    std::vector<std::pair<std::string, std::string>> list;
    Fields add(std::string name, std::string value) const {
        Fields more = *this;
        more.list.emplace_back(std::move(name), std::move(value));
        return more;
    }
};
Fields with(std::string name, std::string value) { return Fields{}.add(std::move(name), std::move(value)); }
const Fields none;

// The handler's writes, in order.
using Writes = std::vector<std::string>;
template <typename... Bytes>
Writes writes(const Bytes&... each) {
    return Writes{std::string(each)...};
}
const Writes nothing;

struct Case {
    const char* name;
    Side side;
    int status;  // 0: the handler sets none
    Fields fields;
    Writes writes;
    std::string out;  // the server's Date value written as "<date>"
    After after;
    bool writesRefused = false;  // a status that allows no body
    int lateStatus = 0;          // a status the handler sets after its writes: the first one counts
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string hello = "Hello World!";
std::string bytes(std::size_t n, char c = 'a') { return std::string(n, c); }

// One chunk of a chunked body.
std::string chunk(std::string_view data) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string size;
    for (std::size_t v = data.size(); v > 0; v >>= 4) size.insert(size.begin(), hex[v & 15]);
    return size + "\r\n" + std::string(data) + "\r\n";
}
const std::string lastChunk = "0\r\n\r\n";

const std::string plainText = "Content-Type: text/plain; charset=utf-8\r\n";

// Names in any case, in no order, one of them twice.
const Fields unsorted = with("x-b", "2")
                            .add("Cache-Control", "no-cache")
                            .add("X-A", "1")
                            .add("set-cookie", "b=2")
                            .add("Set-Cookie", "a=1")
                            .add("accept-ranges", "bytes");

const Case cases[] = {
    // Fields the server adds: Date, the length of a body that fits the
    // buffer, the sniffed type, in that order after the handler's own.
    {"Plain", get11, 0, none, writes(hello),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\n" + plainText + "\r\nHello World!", After::keep},
    {"WritesJoined", get11, 0, none, writes("Hello ", "", "World!"),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\n" + plainText + "\r\nHello World!", After::keep},
    {"NothingWritten", get11, 0, none, nothing, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
     After::keep},
    {"SniffedHtml", get11, 0, none, writes("\n <!DOCTYPE html><p>"),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 20\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
     "\n <!DOCTYPE html><p>",
     After::keep},
    {"SniffedBinary", get11, 0, none, writes(std::string("\x00\x01\x02", 3)),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\nContent-Type: application/octet-stream\r\n\r\n" +
         std::string("\x00\x01\x02", 3),
     After::keep},
    {"OwnContentTypeKept", get11, 0, with("content-type", "application/json"), writes("{}"),
     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 2\r\n\r\n{}", After::keep},
    // An encoded body can't be sniffed.
    {"OwnContentEncodingNotSniffed", get11, 0, with("Content-Encoding", "gzip"), writes("\x1f\x8b\x08"),
     "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nDate: <date>\r\nContent-Length: 3\r\n\r\n\x1f\x8b\x08", After::keep},
    {"StatusText", get11, 404, none, writes("gone"),
     "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Length: 4\r\n" + plainText + "\r\ngone", After::keep},
    {"StatusWithoutText", get11, 299, none, nothing,
     "HTTP/1.1 299 status code 299\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", After::keep},

    // HEAD: the length of what was written, no body.
    {"Head", head11, 0, none, writes(hello),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\n" + plainText + "\r\n", After::keep},
    {"HeadNothingWritten", head11, 0, none, nothing, "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n", After::keep},
    {"HeadOwnLength", head11, 0, with("Content-Length", "5000"), nothing,
     "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nDate: <date>\r\n\r\n", After::keep},
    {"HeadBeyondBuffer", head11, 0, none, writes(bytes(3000)),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + plainText + "\r\n", After::keep},

    // Statuses that allow no body: no length, no body, the handler's framing dropped.
    {"NoContent", get11, 204, with("Content-Length", "5").add("Transfer-Encoding", "chunked").add("X-A", "b"),
     writes("body"), "HTTP/1.1 204 No Content\r\nX-A: b\r\nDate: <date>\r\n\r\n", After::keep, true},
    {"NotModified", get11, 304, with("Content-Type", "text/html").add("ETag", "\"v1\"").add("Content-Length", "9"),
     nothing, "HTTP/1.1 304 Not Modified\r\nEtag: \"v1\"\r\nDate: <date>\r\n\r\n", After::keep},
    {"Informational", get11, 100, none, writes("x"), "HTTP/1.1 100 Continue\r\nDate: <date>\r\n\r\n", After::keep,
     true},

    // Version 1.0: closed after the answer unless kept alive, and kept alive
    // only when the answer's end is known without the close.
    {"Version10", get10, 0, none, writes(hello),
     "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\n" + plainText + "\r\nHello World!", After::close},
    {"Version10KeepAlive", get10KeepAlive, 0, none, writes(hello),
     "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\n" + plainText +
         "Connection: keep-alive\r\n\r\nHello World!",
     After::keep},
    {"Version10KeepAliveNoContent", get10KeepAlive, 204, none, nothing,
     "HTTP/1.0 204 No Content\r\nDate: <date>\r\nConnection: keep-alive\r\n\r\n", After::keep},
    {"Version10KeepAliveHeadBeyondBuffer", head10KeepAlive, 0, none, writes(bytes(3000)),
     "HTTP/1.0 200 OK\r\nDate: <date>\r\n" + plainText + "Connection: keep-alive\r\n\r\n", After::keep},
    // Version 1.0 can't chunk: the end of the connection ends the body.
    {"Version10BeyondBuffer", get10, 0, none, writes(bytes(3000)),
     "HTTP/1.0 200 OK\r\nDate: <date>\r\n" + plainText + "\r\n" + bytes(3000), After::close},
    {"Version10KeepAliveBeyondBuffer", get10KeepAlive, 0, none, writes(bytes(3000)),
     "HTTP/1.0 200 OK\r\nDate: <date>\r\n" + plainText + "\r\n" + bytes(3000), After::close},
    {"Version10OwnChunkedCodingDropped", get10, 0, with("Transfer-Encoding", "chunked"), writes(hello),
     "HTTP/1.0 200 OK\r\nDate: <date>\r\n\r\nHello World!", After::close},
    {"Version10KeepAliveOwnClose", get10KeepAlive, 0, with("Connection", "close"), writes(hello),
     "HTTP/1.0 200 OK\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 12\r\n" + plainText + "\r\nHello World!",
     After::close},

    // The connection rules' "Connection: close" comes after the server's
    // other fields, and replaces a handler's Connection that doesn't close.
    {"CloseAsked", get11Close, 0, none, writes(hello),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\n" + plainText + "Connection: close\r\n\r\nHello World!",
     After::close},
    {"CloseAskedOverOwnKeepAlive", get11Close, 0, with("Connection", "keep-alive"), writes(hello),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\n" + plainText + "Connection: close\r\n\r\nHello World!",
     After::close},
    {"CloseForced", get11Linger, 0, none, writes(hello),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\n" + plainText + "Connection: close\r\n\r\nHello World!",
     After::close},
    {"RequestBodyTooBig", post11TooBig, 413, with("Connection", "keep-alive"), nothing,
     "HTTP/1.1 413 Request Entity Too Large\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
     After::close},
    {"OwnClose", get11, 0, with("Connection", "close"), writes(hello),
     "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 12\r\n" + plainText + "\r\nHello World!",
     After::close},
    // Connection tokens are matched in any case, as the parser matches them.
    {"OwnCloseAnyCase", get11, 0, with("Connection", "Close"), writes(hello),
     "HTTP/1.1 200 OK\r\nConnection: Close\r\nDate: <date>\r\nContent-Length: 12\r\n" + plainText + "\r\nHello World!",
     After::close},

    // The handler's Content-Length: kept when it is a number, then the body
    // is sent as written, however long.
    {"OwnLength", get11, 0, with("Content-Length", "12"), writes(hello),
     "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nDate: <date>\r\n" + plainText + "\r\nHello World!", After::keep},
    {"OwnLengthNotANumber", get11, 0, with("Content-Length", "12x"), writes(hello),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\n" + plainText + "\r\nHello World!", After::keep},
    {"OwnLengthBeyondBuffer", get11, 0, with("Content-Length", "3000"), writes(bytes(3000)),
     "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nDate: <date>\r\n" + plainText + "\r\n" + bytes(3000), After::keep},

    // A write sets the status: one set after it, even after an empty write
    // or one that filled the buffer, is not the answer's.
    {"StatusAfterWrite", get11, 0, none, writes(hello),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\n" + plainText + "\r\nHello World!", After::keep, false,
     204},
    {"StatusAfterEmptyWrite", get11, 0, none, writes(""),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", After::keep, false, 404},
    {"StatusAfterTheBufferFilled", get11, 0, none, writes(bytes(2000), bytes(48)),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2048\r\n" + plainText + "\r\n" + bytes(2048), After::keep,
     false, 304},
    {"StatusAfterAChunk", get11, 0, none, writes(bytes(2048), "b"),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + plainText + "Transfer-Encoding: chunked\r\n\r\n" + chunk(bytes(2048)) +
         chunk("b") + lastChunk,
     After::keep, false, 204},

    // A body that outgrows the buffer: chunked on version 1.1, in chunks of
    // what the buffer held and of each write too big for it.
    {"ExactlyTheBuffer", get11, 0, none, writes(bytes(2048)),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2048\r\n" + plainText + "\r\n" + bytes(2048), After::keep},
    {"OneByteBeyondBuffer", get11, 0, none, writes(bytes(2048), "b"),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + plainText + "Transfer-Encoding: chunked\r\n\r\n" + chunk(bytes(2048)) +
         chunk("b") + lastChunk,
     After::keep},
    {"ChunksOfTheBuffer", get11, 0, none, writes(bytes(2000), bytes(1000, 'b')),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + plainText + "Transfer-Encoding: chunked\r\n\r\n" +
         chunk(bytes(2000) + bytes(48, 'b')) + chunk(bytes(952, 'b')) + lastChunk,
     After::keep},
    {"OneLargeWrite", get11, 0, none, writes(bytes(5000)),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + plainText + "Transfer-Encoding: chunked\r\n\r\n" + chunk(bytes(5000)) +
         lastChunk,
     After::keep},
    {"ChunkedAndClose", get11Close, 0, none, writes(bytes(3000)),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + plainText + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
         chunk(bytes(3000)) + lastChunk,
     After::close},
    // The handler's own coding: "chunked" is done by the server, "identity"
    // leaves the body to end with the connection.
    {"OwnChunkedCoding", get11, 0, with("Transfer-Encoding", "chunked"), writes(hello),
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(hello) + lastChunk, After::keep},
    {"OwnIdentityCoding", get11, 0, with("Transfer-Encoding", "identity"), writes(hello),
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nDate: <date>\r\nConnection: close\r\n\r\nHello World!",
     After::close},

    // The handler's fields: names in canonical form, sorted by name, values
    // of one name in the order added, trimmed, never breaking the line.
    {"SortedByName", get11, 0, unsorted, writes(hello),
     "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nCache-Control: no-cache\r\nSet-Cookie: b=2\r\nSet-Cookie: a=1\r\n"
     "X-A: 1\r\nX-B: 2\r\nDate: <date>\r\nContent-Length: 12\r\n" +
         plainText + "\r\nHello World!",
     After::keep},
    {"ValueTrimmed", get11, 0, with("X-A", " \t1 2\t "), nothing,
     "HTTP/1.1 200 OK\r\nX-A: 1 2\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", After::keep},
    {"ValueLineBreaksBlanked", get11, 0, with("X-A", "a\r\nSet-Cookie: b\nc\rd"), nothing,
     "HTTP/1.1 200 OK\r\nX-A: a  Set-Cookie: b c d\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", After::keep},
    // A handler's Date replaces the server's.
    {"OwnDate", get11, 0, with("X-A", "1").add("Date", "Sun, 06 Nov 1994 08:49:37 GMT"), writes(hello),
     "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nX-A: 1\r\nContent-Length: 12\r\n" + plainText +
         "\r\nHello World!",
     After::keep},
};

// Replaces the server's Date value, the clock's second at some point of the
// run, with "<date>".
std::string maskServerDate(std::string out, const std::string& before, const std::string& after) {
    for (const std::string& value : {before, after}) {
        const std::string line = "\r\nDate: " + value + "\r\n";
        if (std::size_t at = out.find(line); at != std::string::npos) {
            out.replace(at, line.size(), "\r\nDate: <date>\r\n");
            break;
        }
    }
    return out;
}

// Runs the row's exchange, with the memo the engine keeps between exchanges
// when `memo` is set, and checks the bytes and the connection's fate.
void runCase(const Case& c, DateCache& date, http::detail::ResponseMemo* memo) {
    http::Request req;
    req.method = c.side.method;
    req.target = "/";
    req.path = "/";
    req.version = c.side.minor == 1 ? "HTTP/1.1" : "HTTP/1.0";
    req.versionMajor = 1;
    req.versionMinor = c.side.minor;
    ResponseWriter w;
    http::detail::OutputBuffer out;
    http::detail::BodyBuffer body;
    const std::string before(date.now());
    bool closeAfter = false;
    {
        http::detail::Ending ending;
        ending.decide(c.side.decided);
        http::detail::Exchange x(w, req, c.side.persistence, ending, out, body, date, memo);
        for (const auto& [name, value] : c.fields.list) w.header().add(name, value);
        if (c.status != 0) w.setStatus(c.status);
        for (const std::string& bytes : c.writes) {
            const http::WriteResult r = w.write(bytes);
            if (c.writesRefused) {
                EXPECT_TRUE(r.err) << "a write of " << bytes.size() << " bytes was taken";
                EXPECT_EQ(0u, r.n);
            } else {
                EXPECT_FALSE(r.err) << r.err.text();
                EXPECT_EQ(bytes.size(), r.n);
            }
        }
        if (c.lateStatus != 0) w.setStatus(c.lateStatus);
        x.finish();
        closeAfter = x.closeAfter();
        // The answer is complete: a write now has nowhere to go.
        const http::WriteResult late = w.write("late");
        EXPECT_EQ("http: response already finished", late.err.text());
        EXPECT_EQ(0u, late.n);
    }
    const std::string after(date.now());
    EXPECT_TRUE(enginetable::sameBytes(c.out, maskServerDate(std::string(out.view()), before, after)));
    EXPECT_EQ(c.after == After::close, closeAfter) << "whether the connection ends after the answer";
}

class SerializerTable : public testing::TestWithParam<Case> {};

TEST_P(SerializerTable, Bytes) {
    DateCache date;
    runCase(GetParam(), date, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Serializer, SerializerTable, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

// The engine keeps the last small answer of a handler that set no field and
// copies it, with a new Date, when the next one is equal. Every row after every
// row through one memo, and again: an answer copied for a request that differs
// in anything the completion depends on would show here.
TEST(SerializerMemo, EveryRowAfterEveryRow) {
    DateCache date;
    for (const Case& first : cases) {
        for (const Case& then : cases) {
            SCOPED_TRACE(std::string(then.name) + " after " + first.name);
            http::detail::ResponseMemo memo;
            runCase(first, date, &memo);
            runCase(then, date, &memo);
            runCase(then, date, &memo);
            if (HasFailure()) return;  // one pair's report is enough
        }
    }
}

// A copy from the memo carries the Date of the second it is made in, the
// second after and the second before as well.
TEST(SerializerMemo, ACopyIsDatedWhenMade) {
    DateCache date;
    http::detail::ResponseMemo memo;
    const Case& plain = cases[0];
    auto answerAt = [&](std::time_t t) {
        date.setTime(t);
        http::Request req;
        req.method = "GET";
        req.target = req.path = "/";
        req.version = "HTTP/1.1";
        req.versionMajor = 1;
        req.versionMinor = 1;
        ResponseWriter w;
        http::detail::OutputBuffer out;
        http::detail::BodyBuffer body;
        http::detail::Ending ending;
        ending.decide(plain.side.decided);
        http::detail::Exchange x(w, req, plain.side.persistence, ending, out, body, date, &memo);
        w.write(hello);
        x.finish();
        return std::string(out.view());
    };
    auto dated = [](std::string_view value) {
        return "HTTP/1.1 200 OK\r\nDate: " + std::string(value) + "\r\nContent-Length: 12\r\n" + plainText +
               "\r\nHello World!";
    };
    EXPECT_EQ(dated("Sun, 06 Nov 1994 08:49:37 GMT"), answerAt(784111777));
    EXPECT_EQ(dated("Sun, 06 Nov 1994 08:49:37 GMT"), answerAt(784111777));
    EXPECT_EQ(dated("Sun, 06 Nov 1994 08:49:38 GMT"), answerAt(784111778));
    EXPECT_EQ(dated("Sun, 06 Nov 1994 08:49:38 GMT"), answerAt(784111778));
    EXPECT_EQ(dated("Sun, 06 Nov 1994 08:49:36 GMT"), answerAt(784111776));
    EXPECT_EQ(dated("Fri, 01 Jan 2027 00:00:00 GMT"), answerAt(1798761600));
}

}  // namespace

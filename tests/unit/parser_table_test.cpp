// SPDX-License-Identifier: MIT
// The request parser alone: header-block bytes in, what it makes of them out.
// An accepted block is checked for every output the engine acts on: the
// request line's parts, the target's form and decoded path, the version, the
// framing, the connection controls and the field lines as the parser keeps them.
// A refused one for which refusal, and an unfinished one for waiting. Every
// row is parsed whole, split in two at every point and one byte at a time, as
// the engine calls the parser again on each read with the progress it kept:
// the result must never depend on how the bytes came in. Each call sees its
// bytes in an allocation of exactly their size, so a look past them is
// reported by the address checker.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_table.hpp"
#include "http/detail/ascii.hpp"
#include "http/detail/parser.hpp"
#include "requests.hpp"

namespace {

using http::parser::maxHeaderBytes;
using http::parser::Refusal;
using http::parser::Status;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The target's form, as the parse result shows it.
enum class Form { origin, absolute, authority, asterisk };

// What one parse came to, copied out of the views the parser leaves in the buffer.
struct Outcome {
    Status status = Status::needMore;
    Refusal refusal = Refusal::badRequest;  // when refused
    // The rest only when complete.
    std::size_t length = 0;
    std::string method, target;
    Form form = Form::origin;
    std::string scheme, authority, path;
    bool hasQuery = false;
    std::string rawQuery;
    int major = 0, minor = 0;
    std::int64_t contentLength = 0;
    bool chunked = false;
    bool close = false, keepAlive = false, ambiguous = false, preface = false;
    std::string expect;
    Fields fields;

    bool operator==(const Outcome&) const = default;
};

const char* statusName(Status s) {
    switch (s) {
        case Status::complete: return "complete";
        case Status::needMore: return "needMore";
        case Status::refused: return "refused";
    }
    return "?";
}

const char* refusalName(Refusal r) {
    switch (r) {
        case Refusal::badRequest: return "badRequest";
        case Refusal::unsupportedVersion: return "unsupportedVersion";
        case Refusal::missingHost: return "missingHost";
        case Refusal::tooManyHosts: return "tooManyHosts";
        case Refusal::malformedHost: return "malformedHost";
        case Refusal::invalidHeaderName: return "invalidHeaderName";
        case Refusal::invalidHeaderValue: return "invalidHeaderValue";
        case Refusal::headersTooLarge: return "headersTooLarge";
        case Refusal::notImplemented: return "notImplemented";
    }
    return "?";
}

const char* formName(Form f) {
    switch (f) {
        case Form::origin: return "origin";
        case Form::absolute: return "absolute";
        case Form::authority: return "authority";
        case Form::asterisk: return "asterisk";
    }
    return "?";
}

Form formOf(const http::Request& r) {
    if (r.target == "*") return Form::asterisk;
    if (!r.scheme.empty()) return Form::absolute;
    if (!r.authority.empty()) return Form::authority;
    return Form::origin;
}

// Long values (the rows at the size limit) are shown by their start and size.
std::string shown(std::string_view s) {
    if (s.size() <= 120) return enginetable::printable(s);
    return enginetable::printable(s.substr(0, 60)) + "... (" + std::to_string(s.size()) + " bytes)";
}

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << statusName(o.status);
    if (o.status == Status::refused) *os << " " << refusalName(o.refusal);
    if (o.status != Status::complete) return;
    *os << " length " << o.length << ", method " << shown(o.method) << ", target " << shown(o.target) << ", "
        << formName(o.form) << " form, scheme " << shown(o.scheme) << ", authority " << shown(o.authority) << ", path "
        << shown(o.path) << ", query " << (o.hasQuery ? shown(o.rawQuery) : "none") << ", version " << o.major << "."
        << o.minor << ", contentLength " << o.contentLength << (o.chunked ? ", chunked" : "")
        << (o.close ? ", close" : "") << (o.keepAlive ? ", keep-alive" : "")
        << (o.ambiguous ? ", ambiguous framing" : "") << (o.preface ? ", preface" : "") << ", expect "
        << shown(o.expect) << ", fields {";
    for (const auto& [name, value] : o.fields) *os << " " << shown(name) << ": " << shown(value) << ";";
    *os << " }";
}

// Rows longer than this are split at sampled points only, and fed in pieces
// instead of byte by byte.
constexpr std::size_t exhaustiveLimit = 4096;

// Parses `in` as the engine does: after each read the buffer holds all bytes so
// far, and parse is called again with the progress it kept, until it answers.
// `ends` are the sizes of the buffer after each read, ascending.
Outcome parseInReads(std::string_view in, const std::vector<std::size_t>& ends,
                     decltype(&http::parser::parse) parse = http::parser::parse) {
    http::Request req;
    http::parser::Controls controls;
    std::string scratch;
    std::size_t scanned = 0;
    for (std::size_t have : ends) {
        std::unique_ptr<char[]> copy(new char[have]);
        std::memcpy(copy.get(), in.data(), have);
        const std::string_view buf(copy.get(), have);
        const http::parser::Result r = parse(buf, scanned, req, controls, scratch);
        EXPECT_LE(scanned, have) << "progress beyond the bytes given";
        if (r.status == Status::needMore) continue;
        Outcome o;
        o.status = r.status;
        if (r.status == Status::refused) {
            o.refusal = r.refusal;
            return o;
        }
        o.length = r.length;
        o.method = req.method;
        o.target = req.target;
        o.form = formOf(req);
        o.scheme = req.scheme;
        o.authority = req.authority;
        o.path = req.path;
        o.hasQuery = req.hasQuery;
        o.rawQuery = req.rawQuery;
        o.major = req.versionMajor;
        o.minor = req.versionMinor;
        o.contentLength = req.contentLength;
        o.chunked = req.chunked;
        o.close = controls.connectionClose;
        o.keepAlive = controls.connectionKeepAlive;
        o.ambiguous = controls.ambiguousFraming;
        o.preface = controls.preface;
        o.expect = controls.expect;
        for (const http::HeaderField& f : req.headers) o.fields.emplace_back(f.name, f.value);
        return o;
    }
    return Outcome{};
}

std::vector<std::size_t> whole(std::size_t n) { return {n}; }

std::vector<std::size_t> inPieces(std::size_t n, std::size_t step) {
    std::vector<std::size_t> ends;
    for (std::size_t i = step; i < n; i += step) ends.push_back(i);
    ends.push_back(n);
    return ends;
}

// Where a row is split in two: everywhere in a short row; in a long one the
// first and last bytes, a spread between, and the bytes around the size limit.
std::vector<std::size_t> splitPoints(std::size_t n) {
    std::set<std::size_t> points;
    if (n <= exhaustiveLimit) {
        for (std::size_t i = 1; i < n; ++i) points.insert(i);
    } else {
        for (std::size_t i = 1; i < 64; ++i) {
            points.insert(i);
            points.insert(n - i);
            points.insert(n * i / 64);
        }
        for (std::size_t i = maxHeaderBytes - 3; i <= maxHeaderBytes + 3; ++i) {
            if (i < n) points.insert(i);
        }
    }
    return {points.begin(), points.end()};
}

// Runs `in` whole (also without the quick read of the request line), in two
// reads at every split point, or in many small reads.
enum class Way { whole, splitInTwo, byteByByte };

void checkEveryRead(std::string_view in, const Outcome& expected, Way way) {
    switch (way) {
        case Way::whole:
            EXPECT_EQ(expected, parseInReads(in, whole(in.size())));
            EXPECT_EQ(expected, parseInReads(in, whole(in.size()), http::parser::parseWithoutQuickLine))
                << "without the quick read of the request line";
            break;
        case Way::splitInTwo:
            for (std::size_t cut : splitPoints(in.size())) {
                EXPECT_EQ(expected, parseInReads(in, {cut, in.size()})) << "split after byte " << cut;
                if (testing::Test::HasFailure()) return;  // one split's report is enough
            }
            break;
        case Way::byteByByte:
            EXPECT_EQ(expected, parseInReads(in, inPieces(in.size(), in.size() <= exhaustiveLimit ? 1 : 997)));
            break;
    }
}

struct Version {
    int major;
    int minor;
};
constexpr Version v10{1, 0}, v11{1, 1}, v12{1, 2}, v20{2, 0};

// The request line's parts.
struct Line {
    std::string method;
    std::string target;
    Version version;
};
Line line(std::string method, std::string target, Version version) {
    return Line{std::move(method), std::move(target), version};
}

// What the target comes to. A query of nullopt: no '?' in the target.
struct Target {
    Form form;
    std::string scheme, authority, path;
    std::optional<std::string> query;
};
Target origin(std::string path, std::optional<std::string> query = std::nullopt) {
    return Target{Form::origin, "", "", std::move(path), std::move(query)};
}
Target absolute(std::string scheme, std::string authority, std::string path,
                std::optional<std::string> query = std::nullopt) {
    return Target{Form::absolute, std::move(scheme), std::move(authority), std::move(path), std::move(query)};
}
Target authority(std::string hostPort) { return Target{Form::authority, "", std::move(hostPort), "", std::nullopt}; }
Target asterisk() { return Target{Form::asterisk, "", "", "*", std::nullopt}; }

constexpr std::int64_t chunkedBody = -1;  // for the body column

enum ControlFlags : unsigned {
    none = 0,
    closeAsked = 1u << 0,      // "close" among the Connection tokens
    keepAliveAsked = 1u << 1,  // "keep-alive" among them
    suspectFraming = 1u << 2,  // framing a proxy in front could read otherwise
    h2Preface = 1u << 3,       // the version 2 connection preface
};

// The field lines in the order sent: with("Host", "x").add("A", "b").
struct FieldList {
    Fields list;
    FieldList add(std::string name, std::string value) const {
        FieldList more = *this;
        more.list.emplace_back(std::move(name), std::move(value));
        return more;
    }
};
FieldList with(std::string name, std::string value) { return FieldList{}.add(std::move(name), std::move(value)); }
FieldList host(std::string value) { return with("Host", std::move(value)); }
const FieldList noFields;

// A block the parser accepts. `after` follows the block in the same bytes (a
// body, the next request) and must be left alone: the block's length is that
// of `in`.
struct Accepted {
    const char* name;
    std::string in;
    Line line;
    Target target;
    std::int64_t body;  // the Content-Length, or chunkedBody
    unsigned controls;
    FieldList fields;
    std::string after = "";
    std::string expect = "";  // the first Expect value
};

void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

Outcome expectedOf(const Accepted& c) {
    Outcome o;
    o.status = Status::complete;
    o.length = c.in.size();
    o.method = c.line.method;
    o.target = c.line.target;
    o.form = c.target.form;
    o.scheme = c.target.scheme;
    o.authority = c.target.authority;
    o.path = c.target.path;
    o.hasQuery = c.target.query.has_value();
    o.rawQuery = c.target.query.value_or("");
    o.major = c.line.version.major;
    o.minor = c.line.version.minor;
    o.chunked = c.body == chunkedBody;
    o.contentLength = o.chunked ? 0 : c.body;
    o.close = (c.controls & closeAsked) != 0;
    o.keepAlive = (c.controls & keepAliveAsked) != 0;
    o.ambiguous = (c.controls & suspectFraming) != 0;
    o.preface = (c.controls & h2Preface) != 0;
    o.expect = c.expect;
    o.fields = c.fields.list;
    return o;
}

// A GET whose header block is exactly `size` bytes, blank line included.
const std::string fillHead = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
std::string fill(std::size_t size) { return std::string(size - fillHead.size() - 4, 'a'); }
using testkit::blockOfSize;

const Accepted acceptedCases[] = {
    // Each form of target. Two slashes start a path in the origin form; an
    // absolute form without a path leaves it empty for the router; CONNECT
    // names a host and port and needs no Host field.
    {"OriginForm", "GET /a/b HTTP/1.1\r\nHost: x\r\n\r\n", line("GET", "/a/b", v11), origin("/a/b"), 0, none,
     host("x")},
    {"OriginFormDoubleSlash", "GET //a/b HTTP/1.1\r\nHost: x\r\n\r\n", line("GET", "//a/b", v11), origin("//a/b"), 0,
     none, host("x")},
    {"AbsoluteFormWithPort", "GET http://example.com:8080/a/b?x=1 HTTP/1.1\r\nHost: example.com:8080\r\n\r\n",
     line("GET", "http://example.com:8080/a/b?x=1", v11), absolute("http", "example.com:8080", "/a/b", "x=1"), 0, none,
     host("example.com:8080")},
    {"AbsoluteFormUserinfoAndIpv6", "GET HTTPS://u:p@[::1]:443/ HTTP/1.1\r\nHost: [::1]:443\r\n\r\n",
     line("GET", "HTTPS://u:p@[::1]:443/", v11), absolute("HTTPS", "u:p@[::1]:443", "/"), 0, none, host("[::1]:443")},
    {"AbsoluteFormWithoutPath", "GET http://example.com?q HTTP/1.1\r\nHost: example.com\r\n\r\n",
     line("GET", "http://example.com?q", v11), absolute("http", "example.com", "", "q"), 0, none, host("example.com")},
    {"AuthorityForm", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", line("CONNECT", "example.com:443", v11),
     authority("example.com:443"), 0, none, noFields},
    {"AsteriskForm", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", line("OPTIONS", "*", v11), asterisk(), 0, none,
     host("x")},
    {"Http2Preface", "PRI * HTTP/2.0\r\n\r\n", line("PRI", "*", v20), asterisk(), 0, h2Preface, noFields, "SM\r\n\r\n"},

    // The path decoded, the query as sent: an escape there isn't checked.
    {"PercentDecodedPath", "GET /a%20b/%41%c3%A9%2F%00?x=%20&y HTTP/1.1\r\nHost: x\r\n\r\n",
     line("GET", "/a%20b/%41%c3%A9%2F%00?x=%20&y", v11), origin(std::string("/a b/A\xc3\xa9/\0", 10), "x=%20&y"), 0,
     none, host("x")},
    {"PercentDecodedAbsoluteForm", "GET http://x/%7Euser HTTP/1.1\r\nHost: x\r\n\r\n",
     line("GET", "http://x/%7Euser", v11), absolute("http", "x", "/~user"), 0, none, host("x")},
    {"BadEscapeInQueryOnly", "GET /a?%zz HTTP/1.1\r\nHost: x\r\n\r\n", line("GET", "/a?%zz", v11), origin("/a", "%zz"),
     0, none, host("x")},
    {"EmptyQuery", "GET /a? HTTP/1.1\r\nHost: x\r\n\r\n", line("GET", "/a?", v11), origin("/a", ""), 0, none,
     host("x")},
    {"QueryHoldsQuestionMarks", "GET /?a?b HTTP/1.1\r\nHost: x\r\n\r\n", line("GET", "/?a?b", v11), origin("/", "a?b"),
     0, none, host("x")},

    // Versions: 1.0 needs no Host and persists only when asked to. Any token
    // is a method, its case kept.
    {"Version10WithoutHost", "GET / HTTP/1.0\r\n\r\n", line("GET", "/", v10), origin("/"), 0, none, noFields},
    {"Version10KeepAlive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", line("GET", "/", v10), origin("/"), 0,
     keepAliveAsked, with("Connection", "Keep-Alive")},
    {"Version12", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", line("GET", "/", v12), origin("/"), 0, none, host("x")},
    {"VersionNumbersWithZeros", "GET / HTTP/001.0010\r\nHost: x\r\n\r\n", line("GET", "/", Version{1, 10}), origin("/"),
     0, none, host("x")},
    {"MethodExtensionToken", "FROB-IT~1 / HTTP/1.1\r\nHost: x\r\n\r\n", line("FROB-IT~1", "/", v11), origin("/"), 0,
     none, host("x")},

    // The request line read in one pass: a long target, a '?' or an escape
    // past its first sixteen bytes, bytes from 0x80 as sent, a method other
    // than GET, a version of 1.1 written otherwise.
    {"LongTargetQueryAndEscapes", "GET /0123456789abcdef/%41%2f?q=0123456789abcdef%zz? HTTP/1.1\r\nHost: x\r\n\r\n",
     line("GET", "/0123456789abcdef/%41%2f?q=0123456789abcdef%zz?", v11),
     origin("/0123456789abcdef/A/", "q=0123456789abcdef%zz?"), 0, none, host("x")},
    {"TargetHighBytes", "GET /\x80\xff?\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", line("GET", "/\x80\xff?\xc3\xa9", v11),
     origin("/\x80\xff", "\xc3\xa9"), 0, none, host("x")},
    {"EscapeAfterLongQueryStart", "GET /?0123456789abcdefghij%zz HTTP/1.1\r\nHost: x\r\n\r\n",
     line("GET", "/?0123456789abcdefghij%zz", v11), origin("/", "0123456789abcdefghij%zz"), 0, none, host("x")},
    {"MethodLikeGet", "GETS / HTTP/1.1\r\nHost: x\r\n\r\n", line("GETS", "/", v11), origin("/"), 0, none, host("x")},
    {"MethodShort", "G / HTTP/1.1\nHost: x\n\n", line("G", "/", v11), origin("/"), 0, none, host("x")},
    {"MethodLowerCase", "get / HTTP/1.1\r\nHost: x\r\n\r\n", line("get", "/", v11), origin("/"), 0, none, host("x")},
    {"Version1Point10", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", line("GET", "/", Version{1, 10}), origin("/"), 0, none,
     host("x")},
    {"Version01Point1", "GET / HTTP/01.1\r\nHost: x\r\n\r\n", line("GET", "/", v11), origin("/"), 0, none, host("x")},

    // Field lines: names as sent and matched in any case, values without the
    // blanks around them, any line end.
    {"NameCaseKeptAndMatched", "POST / HTTP/1.1\r\nhOsT: x\r\ncontent-LENGTH: 5\r\nEXPECT: 100-continue\r\n\r\n",
     line("POST", "/", v11), origin("/"), 5, none,
     with("hOsT", "x").add("content-LENGTH", "5").add("EXPECT", "100-continue"), "hello", "100-continue"},
    {"ValuesTrimmed", "GET / HTTP/1.1\r\nHost:x\r\nA:  \t b c \t \r\nB:\r\nC: \t\r\n\r\n", line("GET", "/", v11),
     origin("/"), 0, none, host("x").add("A", "b c").add("B", "").add("C", "")},
    {"ValueTabAndHighBytes", "GET / HTTP/1.1\r\nHost: x\r\nX: a\tb\x80\xff\r\n\r\n", line("GET", "/", v11), origin("/"),
     0, none, host("x").add("X", "a\tb\x80\xff")},
    {"BareLineFeeds", "GET / HTTP/1.1\nHost: x\nA: 1\n\n", line("GET", "/", v11), origin("/"), 0, none,
     host("x").add("A", "1")},
    {"MixedLineEnds", "GET / HTTP/1.1\nHost: x\r\nA: 1\n\r\n", line("GET", "/", v11), origin("/"), 0, none,
     host("x").add("A", "1")},
    {"ConnectionTokens", "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, keep-alive\r\nConnection: , CLOSE \r\n\r\n",
     line("GET", "/", v11), origin("/"), 0, closeAsked | keepAliveAsked,
     host("x").add("Connection", "Upgrade, keep-alive").add("Connection", ", CLOSE")},
    // A token that only holds "close" is another token.
    {"ConnectionNotQuiteClose", "GET / HTTP/1.1\r\nHost: x\r\nConnection: closed, x-close\r\n\r\n",
     line("GET", "/", v11), origin("/"), 0, none, host("x").add("Connection", "closed, x-close")},
    // The names acted on, told in any case by loads of their bytes: a name
    // one byte off, at either end or where a '-' is, is another field.
    {"NamesActedOnInCapitals",
     "POST / HTTP/1.1\r\nHOST: x\r\nEXPECT: e\r\nCONNECTION: close\r\nCONTENT-LENGTH: 5\r\n\r\n",
     line("POST", "/", v11), origin("/"), 5, closeAsked,
     with("HOST", "x").add("EXPECT", "e").add("CONNECTION", "close").add("CONTENT-LENGTH", "5"), "hello", "e"},
    {"TransferEncodingInCapitals", "POST / HTTP/1.1\r\nhost: x\r\nTRANSFER-ENCODING: chunked\r\n\r\n",
     line("POST", "/", v11), origin("/"), chunkedBody, none, with("host", "x").add("TRANSFER-ENCODING", "chunked"),
     "0\r\n\r\n"},
    {"NamesOneByteOff",
     "POST / HTTP/1.1\r\nHost: x\r\nHosu: y\r\nGost: y\r\nExpecu: e\r\nDxpect: e\r\nConnectioo: close\r\n"
     "Bonnection: close\r\nContent_Length: 5\r\nContent-Lengti: 5\r\nContent-Lengt: 5\r\n"
     "Transfer_Encoding: chunked\r\nTransfer-Encodinh: chunked\r\nUransfer-Encoding: chunked\r\n\r\n",
     line("POST", "/", v11), origin("/"), 0, none,
     host("x")
         .add("Hosu", "y")
         .add("Gost", "y")
         .add("Expecu", "e")
         .add("Dxpect", "e")
         .add("Connectioo", "close")
         .add("Bonnection", "close")
         .add("Content_Length", "5")
         .add("Content-Lengti", "5")
         .add("Content-Lengt", "5")
         .add("Transfer_Encoding", "chunked")
         .add("Transfer-Encodinh", "chunked")
         .add("Uransfer-Encoding", "chunked")},
    {"HostAfterOtherFields", "GET / HTTP/1.1\r\nHosts: a\r\nHos: b\r\nhOST: c\r\n\r\n", line("GET", "/", v11),
     origin("/"), 0, none, with("Hosts", "a").add("Hos", "b").add("hOST", "c")},
    // A name of letters, digits and '-' whose colon is within the sixteen
    // bytes from its start is told by one load; one with its colon just past
    // them, or with fewer than sixteen bytes left, the longer way alike.
    {"NamesAroundSixteenBytes",
     "GET / HTTP/1.1\r\nHost: x\r\nAbcdefghij-12345: a\r\nAbcdefghij-1234: b\r\nAbcdefghij-123456: c\r\nA-B:d\r\n\r\n",
     line("GET", "/", v11), origin("/"), 0, none,
     host("x").add("Abcdefghij-12345", "a").add("Abcdefghij-1234", "b").add("Abcdefghij-123456", "c").add("A-B", "d")},
    // A Host value of common bytes is scanned and checked in the sixteen
    // bytes after "Host: ": one whose end is the last of them or past them,
    // or with any other blanks or line end, is read the longer way alike.
    {"HostCommonBareLineFeeds", "GET / HTTP/1.1\nHost: 127.0.0.1:8080\n\n", line("GET", "/", v11), origin("/"), 0, none,
     host("127.0.0.1:8080")},
    {"HostCommonEndLast", "GET / HTTP/1.1\r\nhOST: www.example.com\r\n\r\n", line("GET", "/", v11), origin("/"), 0,
     none, with("hOST", "www.example.com")},
    {"HostCommonEndPast", "GET / HTTP/1.1\r\nHost: 0123456789abcdef\r\n\r\n", line("GET", "/", v11), origin("/"), 0,
     none, host("0123456789abcdef")},
    {"HostCommonBlanksAround", "GET / HTTP/1.1\r\nHost:  127.0.0.1:8080 \t\r\n\r\n", line("GET", "/", v11), origin("/"),
     0, none, host("127.0.0.1:8080")},
    {"HostEmpty", "GET / HTTP/1.1\r\nHost: \r\nX-Fill: 0123456789abcdef\r\n\r\n", line("GET", "/", v11), origin("/"), 0,
     none, host("").add("X-Fill", "0123456789abcdef")},
    {"FirstExpectCounts", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nExpect: x\r\n\r\n",
     line("GET", "/", v11), origin("/"), 0, none, host("x").add("Expect", "100-Continue").add("Expect", "x"), "",
     "100-Continue"},

    // Framing.
    {"LengthRepeatedIdentical", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n",
     line("POST", "/", v11), origin("/"), 5, none, host("x").add("Content-Length", "5").add("content-length", "5"),
     "hello"},
    {"LengthLeadingZerosAndLargest", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0009223372036854775807\r\n\r\n",
     line("POST", "/", v11), origin("/"), 9223372036854775807, none,
     host("x").add("Content-Length", "0009223372036854775807")},
    {"HeadWithZeroLength", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", line("HEAD", "/", v11),
     origin("/"), 0, none, host("x").add("Content-Length", "0")},
    {"Chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n", line("POST", "/", v11), origin("/"),
     chunkedBody, none, host("x").add("Transfer-Encoding", "Chunked"), "0\r\n\r\n"},
    // Chunked frames the body; the length beside it makes the framing suspect.
    {"ChunkedBesideLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     line("POST", "/", v11), origin("/"), chunkedBody, suspectFraming,
     host("x").add("Content-Length", "5").add("Transfer-Encoding", "chunked"), "0\r\n\r\n"},
    {"CodingListIdentityThenChunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity, chunked\r\n\r\n",
     line("POST", "/", v11), origin("/"), chunkedBody, suspectFraming,
     host("x").add("Transfer-Encoding", "identity, chunked")},
    {"CodingsOnTwoLines",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n",
     line("POST", "/", v11), origin("/"), chunkedBody, suspectFraming,
     host("x").add("Transfer-Encoding", "identity").add("Transfer-Encoding", "chunked")},
    // Identity alone frames nothing: the body is the Content-Length's.
    {"IdentityOnly", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n",
     line("POST", "/", v11), origin("/"), 2, suspectFraming,
     host("x").add("Transfer-Encoding", "identity").add("Content-Length", "2"), "hi"},
    // Version 1.0 has no transfer codings: even an unknown one is only suspect.
    {"Version10CodingIgnored", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n",
     line("POST", "/", v10), origin("/"), 3, suspectFraming,
     with("Transfer-Encoding", "gzip, chunked").add("Content-Length", "3"), "abc"},

    // The size limit counts the whole block, blank line included.
    {"BlockAtLimit", blockOfSize(maxHeaderBytes), line("GET", "/", v11), origin("/"), 0, none,
     host("x").add("X-Fill", fill(maxHeaderBytes))},
};

class AcceptedTable : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedTable, Whole) { checkEveryRead(GetParam().in + GetParam().after, expectedOf(GetParam()), Way::whole); }

TEST_P(AcceptedTable, SplitInTwo) {
    checkEveryRead(GetParam().in + GetParam().after, expectedOf(GetParam()), Way::splitInTwo);
}

TEST_P(AcceptedTable, ByteByByte) {
    checkEveryRead(GetParam().in + GetParam().after, expectedOf(GetParam()), Way::byteByByte);
}

INSTANTIATE_TEST_SUITE_P(Parser, AcceptedTable, testing::ValuesIn(acceptedCases),
                         [](const testing::TestParamInfo<Accepted>& row) { return std::string(row.param.name); });

// A block the parser refuses, or one it must still wait on: `refusal` is
// nullopt when the bytes so far are no block yet and no fault either.
struct Refused {
    const char* name;
    std::string in;
    std::optional<Refusal> refusal;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

Outcome expectedOf(const Refused& c) {
    Outcome o;
    if (c.refusal) {
        o.status = Status::refused;
        o.refusal = *c.refusal;
    }
    return o;
}

using testkit::withField;

// A block over the limit whose only fault is a line with no colon that ends
// past the limit: a read that stops at the limit can't see the line whole.
std::string faultPastLimit() {
    const std::string line = "NoColonAcrossTheLimit";
    std::string out = fillHead + std::string(maxHeaderBytes - 10 - fillHead.size() - 2, 'a') + "\r\n";
    return out + line + "\r\n\r\n";
}

// A block over the limit with a line without a colon well inside it.
std::string faultBeforeLimit() {
    std::string out = "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\nX-Fill: ";
    return out + std::string(maxHeaderBytes, 'a') + "\r\n\r\n";
}

constexpr std::optional<Refusal> waiting = std::nullopt;

const Refused refusedCases[] = {
    // Lines that aren't field lines: refused at once, but only once whole.
    {"ObsoleteLineFolding", withField("X: a\r\n b"), Refusal::badRequest},
    {"FoldingOfFirstField", "GET / HTTP/1.1\r\n\tHost: x\r\n\r\n", Refusal::badRequest},
    {"SpaceBeforeColon", withField("X : v"), Refusal::badRequest},
    {"TabBeforeColon", withField("X\t: v"), Refusal::badRequest},
    {"NoColon", withField("X"), Refusal::badRequest},
    {"EmptyName", withField(": v"), Refusal::badRequest},
    {"FoldedLineNotYetEnded", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b", waiting},
    {"SpaceBeforeColonNotYetEnded", "GET / HTTP/1.1\r\nHost: x\r\nX : v", waiting},
    {"BadRequestLineNotYetEnded", "G(T / HTTP/1.1", waiting},
    {"NoEmptyLineYet", "GET / HTTP/1.1\r\nHost: x\r\n", waiting},
    {"EmptyLineHalfThere", "GET / HTTP/1.1\r\nHost: x\r\n\r", waiting},
    {"EmptyRequestLine", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", Refusal::badRequest},
    {"EmptyRequestLineBareLineFeed", "\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", Refusal::badRequest},
    {"CarriageReturnAloneEndsNoLine", "GET / HTTP/1.1\rHost: x\r\n\r\n", Refusal::badRequest},

    // Request lines that are almost the common one.
    {"TwoBlanksAfterMethod", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", Refusal::badRequest},
    {"BlankAfterVersion", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n", Refusal::badRequest},
    {"TwoCarriageReturns", "GET / HTTP/1.1\r\r\nHost: x\r\n\r\n", Refusal::badRequest},
    {"VersionLowerCase", "GET / http/1.1\r\nHost: x\r\n\r\n", Refusal::badRequest},
    {"NoTarget", "GET HTTP/1.1\r\nHost: x\r\n\r\n", Refusal::badRequest},
    {"EmptyTarget", "GET  HTTP/1.1\r\nHost: x\r\n\r\n", Refusal::badRequest},
    {"TabInTarget", "GET /a\tb HTTP/1.1\r\nHost: x\r\n\r\n", Refusal::badRequest},
    {"DeleteInLongTarget", "GET /0123456789abcdef\x7f HTTP/1.1\r\nHost: x\r\n\r\n", Refusal::badRequest},
    {"ControlInQuery", "GET /?0123456789abcdef\x01 HTTP/1.1\r\nHost: x\r\n\r\n", Refusal::badRequest},
    {"BadEscapeInLongPath", "GET /0123456789abcdef%4 HTTP/1.1\r\nHost: x\r\n\r\n", Refusal::badRequest},
    {"RelativeTarget", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", Refusal::badRequest},
    {"TargetEndsAtLineFeed", "GET /a\nHost: x\r\n\r\n", Refusal::badRequest},

    // NUL and other control bytes, and an escape that is none.
    {"NulInMethod", std::string("GE\0T / HTTP/1.1\r\nHost: x\r\n\r\n", 28), Refusal::badRequest},
    {"NulInTarget", std::string("GET /\0 HTTP/1.1\r\nHost: x\r\n\r\n", 28), Refusal::badRequest},
    {"BadEscapeInPath", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", Refusal::badRequest},
    {"NulInName", withField(std::string("X\0Y: v", 6)), Refusal::invalidHeaderName},
    {"NulInValue", withField(std::string("X: a\0b", 6)), Refusal::invalidHeaderValue},
    {"DeleteInValue", withField("X: a\x7f"), Refusal::invalidHeaderValue},
    {"CarriageReturnInValue", withField("X: a\rb"), Refusal::invalidHeaderValue},
    {"ControlByteInValueNotYetEnded", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x01", waiting},
    // Of two byte faults the first one's refusal is given.
    {"NameFaultThenValueFault", withField("X(Y: v\r\nZ: \x01"), Refusal::invalidHeaderName},
    {"ValueFaultThenNameFault", withField("Z: \x01\r\nX(Y: v"), Refusal::invalidHeaderValue},

    // Host.
    {"MissingHost", "GET / HTTP/1.1\r\nX-Host: x\r\n\r\n", Refusal::missingHost},
    {"MissingHostAbsoluteForm", "GET http://x/ HTTP/1.1\r\n\r\n", Refusal::missingHost},
    {"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHOST: a\r\n\r\n", Refusal::tooManyHosts},
    {"TwoHostsVersion10", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", Refusal::tooManyHosts},
    {"MalformedHost", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", Refusal::malformedHost},
    {"TwoCommonHosts", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nhost: 127.0.0.1:8080\r\n\r\n", Refusal::tooManyHosts},
    {"MalformedHostCommonStart", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080/\r\n\r\n", Refusal::malformedHost},
    {"HostCarriageReturnInCommon", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r:8080\r\n\r\n", Refusal::malformedHost},
    // A control byte where a name acted on has its '-' makes another name.
    {"LengthNameWithControl", "POST / HTTP/1.1\r\nHost: x\r\nContent\rLength: x\r\n\r\n", Refusal::invalidHeaderName},
    {"CodingNameWithControl", "POST / HTTP/1.1\r\nHost: x\r\nTransfer\rEncoding: gzip\r\n\r\n",
     Refusal::invalidHeaderName},
    {"HostWithBlankBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", Refusal::badRequest},
    {"HostFolded", "GET / HTTP/1.1\r\nHost:\r\n x\r\n\r\n", Refusal::badRequest},
    {"HostNamedWithoutColon", "GET / HTTP/1.1\r\nHost\r\n\r\n", Refusal::badRequest},

    // Framing.
    {"LengthsConflict", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
     Refusal::badRequest},
    {"LengthsEqualInValueNotInForm", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\n",
     Refusal::badRequest},
    {"LengthList", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\n", Refusal::badRequest},
    {"LengthEmpty", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: \r\n\r\n", Refusal::badRequest},
    {"LengthOverflow", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n",
     Refusal::badRequest},
    {"LengthBadBesideChunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n",
     Refusal::badRequest},
    {"HeadWithLength", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n", Refusal::badRequest},
    {"ChunkedTwice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: CHUNKED\r\n\r\n",
     Refusal::badRequest},
    {"CodingUnknown", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     Refusal::notImplemented},
    {"CodingEmpty", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n", Refusal::notImplemented},

    // Versions.
    {"Version20NotPreface", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", Refusal::unsupportedVersion},
    {"Version09", "GET / HTTP/0.9\r\n\r\n", Refusal::unsupportedVersion},
    {"VersionEightDigits", "GET / HTTP/1.00000001\r\nHost: x\r\n\r\n", Refusal::badRequest},

    // Which rule speaks first when a block breaks several.
    {"FramingBeforeHost", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", Refusal::badRequest},
    {"CodingBeforeHost", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", Refusal::notImplemented},
    {"VersionBeforeHost", "GET / HTTP/3.0\r\n\r\n", Refusal::unsupportedVersion},
    {"HostBeforeFieldBytes", "GET / HTTP/1.1\r\nX(Y: \x01\r\n\r\n", Refusal::missingHost},
    {"LineFormBeforeEverything", "GET / HTTP/3.0\r\nTransfer-Encoding: gzip\r\nX : y\r\n\r\n", Refusal::badRequest},

    // The size limit.
    {"BlockOnePastLimit", blockOfSize(maxHeaderBytes + 1), Refusal::headersTooLarge},
    {"BlockPastLimitWithoutHost", "GET / HTTP/1.1\r\nX-Fill: " + std::string(maxHeaderBytes, 'a') + "\r\n\r\n",
     Refusal::headersTooLarge},
    {"UnendedOneShortOfLimit", fillHead + std::string(maxHeaderBytes - 1 - fillHead.size(), 'a'), waiting},
    {"UnendedAtLimit", fillHead + std::string(maxHeaderBytes - fillHead.size(), 'a'), Refusal::headersTooLarge},
    {"FaultBeforeLimit", faultBeforeLimit(), Refusal::badRequest},
    // A line judged only once whole, ending past the limit: too large, as
    // when a read stops at the limit before the line ends.
    {"FaultPastLimit", faultPastLimit(), Refusal::headersTooLarge},
};

class RefusedTable : public testing::TestWithParam<Refused> {};

TEST_P(RefusedTable, Whole) { checkEveryRead(GetParam().in, expectedOf(GetParam()), Way::whole); }
TEST_P(RefusedTable, SplitInTwo) { checkEveryRead(GetParam().in, expectedOf(GetParam()), Way::splitInTwo); }
TEST_P(RefusedTable, ByteByByte) { checkEveryRead(GetParam().in, expectedOf(GetParam()), Way::byteByByte); }

INSTANTIATE_TEST_SUITE_P(Parser, RefusedTable, testing::ValuesIn(refusedCases),
                         [](const testing::TestParamInfo<Refused>& row) { return std::string(row.param.name); });

// The scans below take sixteen bytes at a time: runs of these lengths end
// before, at and past a block's end, and a byte is put in each at both ends,
// next to them and in the middle (`extra` too, where it is inside the run).
constexpr std::size_t sizesAroundBlocks[] = {1, 15, 16, 17, 31, 32, 33};
std::vector<std::size_t> placesIn(std::size_t size, std::vector<std::size_t> extra = {}) {
    std::vector<std::size_t> places{0, 1};
    places.insert(places.end(), extra.begin(), extra.end());
    places.insert(places.end(), {size / 2, size - 2, size - 1});
    std::erase_if(places, [size](std::size_t at) { return at >= size; });
    return places;
}

// The Host field's bytes. Letters, digits, '.', '-' and ':' are told sixteen at
// a time, any other byte alone: each byte the field allows beside those, and
// each it refuses (the ones next to the common ranges, and those that look
// like a common byte once 0x20 is set), is put at every place around the
// blocks of sixteen, in a short value and a long one, with the Host field
// first and after another field.
TEST(HostBytes, EachByteAtEachPlace) {
    const std::string common = "a1.Z-9:q";
    const std::string allowed = "_~!$&'()*+,;=[]%";
    const std::string refused = std::string("/@`{<>?#\"\\^|} \t\x7f\x80\xc1\xff\x01\x0e\x1a") + '\0';
    const std::string before[] = {"", "X-Fill: 0123456789abcdef\r\n"};
    auto check = [&](const std::string& value, bool ok) {
        for (const std::string& first : before) {
            const std::string in = "GET / HTTP/1.1\r\n" + first + "Host: " + value + "\r\n\r\n";
            Outcome expected = expectedOf(Refused{"", in, Refusal::malformedHost});
            if (ok) {
                FieldList fields = first.empty() ? host(value) : with("X-Fill", "0123456789abcdef").add("Host", value);
                expected = expectedOf(Accepted{"", in, line("GET", "/", v11), origin("/"), 0, none, fields});
            }
            SCOPED_TRACE(enginetable::printable(in));
            checkEveryRead(in, expected, Way::whole);
            checkEveryRead(in, expected, Way::splitInTwo);
            if (testing::Test::HasFailure()) return;
        }
    };
    std::string all;
    for (int c = 0; c < 256; ++c) {
        if (http::ascii::isAlnum(static_cast<unsigned char>(c))) all += static_cast<char>(c);
    }
    check(all + ".-:" + allowed, true);
    check("127.0.0.1:8080", true);
    for (std::size_t size : sizesAroundBlocks) {
        std::string value;
        for (std::size_t i = 0; i < size; ++i) value += common[i % common.size()];
        check(value, true);
        for (std::size_t at : placesIn(size, {7})) {
            for (char c : allowed + refused) {
                // Blanks at either end are no part of the value.
                if ((c == ' ' || c == '\t') && (at == 0 || at == size - 1)) continue;
                std::string odd = value;
                odd[at] = c;
                check(odd, allowed.find(c) != std::string::npos);
            }
        }
    }
}

// Field name bytes. Letters, digits and '-' are passed sixteen at a time, any
// other byte alone: each other token byte, and each byte no name may hold, is
// put at every place around the blocks of sixteen. A name with a byte no
// token holds is refused once the block is whole, unless another fault speaks
// first.
TEST(FieldNameBytes, EachByteAtEachPlace) {
    const std::string otherToken = "!#$%&'*+.^_`|~";
    const std::string notToken = std::string("\"(),/;<=>?@[\\]{}\x01\x7f\x80\xff") + '\0';
    for (std::size_t size : sizesAroundBlocks) {
        std::string name;
        for (std::size_t i = 0; i < size; ++i) name += "Ab-9"[i % 4];
        for (std::size_t at : placesIn(size)) {
            for (char c : otherToken + notToken) {
                std::string odd = name;
                odd[at] = c;
                const std::string in = "GET / HTTP/1.1\r\nHost: x\r\n" + odd + ": v\r\n\r\n";
                Outcome expected = expectedOf(Refused{"", in, Refusal::invalidHeaderName});
                if (otherToken.find(c) != std::string::npos) {
                    expected = expectedOf(
                        Accepted{"", in, line("GET", "/", v11), origin("/"), 0, none, host("x").add(odd, "v")});
                }
                SCOPED_TRACE(enginetable::printable(in));
                checkEveryRead(in, expected, Way::whole);
                checkEveryRead(in, expected, Way::splitInTwo);
                if (testing::Test::HasFailure()) return;
            }
        }
    }
}

// Field value bytes, sixteen at a time up to the first control byte or DEL:
// HT, the blank and bytes from 0x80 go on, any other control byte or DEL is
// a fault, each put at every place around the blocks of sixteen, with the
// blanks before and after a value in each of their forms left out of it.
TEST(FieldValueBytes, EachByteAtEachPlace) {
    const std::string kept = "\t \x80\xff";
    const std::string faults = std::string("\x01\x1f\x7f\r\x0b") + '\0';
    const std::string blanks[] = {"", " ", "\t", " \t  "};
    for (std::size_t size : sizesAroundBlocks) {
        std::string value;
        for (std::size_t i = 0; i < size; ++i) value += "v1=;"[i % 4];
        for (std::size_t at : placesIn(size)) {
            for (char c : kept + faults) {
                if ((c == ' ' || c == '\t') && (at == 0 || at == size - 1)) continue;
                std::string odd = value;
                odd[at] = c;
                for (const std::string& before : blanks) {
                    const std::string& after = blanks[(&before - blanks + 1) % 4];
                    const std::string in = "GET / HTTP/1.1\r\nHost: x\r\nX-V:" + before + odd + after + "\r\n\r\n";
                    Outcome expected = expectedOf(Refused{"", in, Refusal::invalidHeaderValue});
                    if (kept.find(c) != std::string::npos) {
                        expected = expectedOf(
                            Accepted{"", in, line("GET", "/", v11), origin("/"), 0, none, host("x").add("X-V", odd)});
                    }
                    SCOPED_TRACE(enginetable::printable(in));
                    checkEveryRead(in, expected, Way::whole);
                    checkEveryRead(in, expected, Way::splitInTwo);
                    if (testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

}  // namespace

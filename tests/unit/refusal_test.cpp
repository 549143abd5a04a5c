// SPDX-License-Identifier: MIT
// Requests refused before routing: each gets its one fixed answer, written
// straight to the connection, and the connection ends (431 half-closes first).
// Rows of the neighbouring requests that are accepted show where each rule's
// border lies.
#include <string>
#include <vector>

#include "engine_table.hpp"
#include "http/detail/parser.hpp"
#include "requests.hpp"

namespace enginetable {
namespace {

// The plain 400, for faults that have no message of their own: a broken request line, a line that
// is no header field, a faulty Content-Length or a repeated "chunked". The NoBlank row spells out
// its expected answer byte by byte instead of calling refusal(), so one 400 expectation stays
// independent of that helper.
const std::string bad = refusal("400 Bad Request");
// For a version that is well formed but whose major number isn't 1. A version that doesn't parse,
// such as "HTTP/1.x" or "http/1.1", gets the plain 400 instead.
const std::string unsupportedVersion = refusal("400 Bad Request: unsupported protocol version");
const std::string missingHost = refusal("400 Bad Request: missing required Host header");
const std::string tooManyHosts = refusal("400 Bad Request: too many Host headers");
const std::string malformedHost = refusal("400 Bad Request: malformed Host header");
const std::string invalidName = refusal("400 Bad Request: invalid header name");
const std::string invalidValue = refusal("400 Bad Request: invalid header value");
// Expected together with End::linger, where the 400 and 501 refusals here expect End::close. The
// peer may still be sending an oversized block, and closing a TCP socket with unread input can
// reset the connection and lose the answer on its way.
const std::string tooLarge = refusal("431 Request Header Fields Too Large");
// The second argument is the body, which here differs from the status text; the Gzip row in
// codingCases() shows the full bytes.
const std::string notImplemented = refusal("501 Not Implemented", "Unsupported transfer encoding");
// The answer to "PRI * HTTP/2.0" once it has got through the version and Host checks. It comes
// from another helper than the refusals above, so the two kinds of 400 can't be swapped in a row
// unnoticed.
const std::string star400 = testkit::closingEmpty("400 Bad Request");

using testkit::blockOfSize;
const auto withHeader = testkit::withField;

// Faults in the first line of a request, whether in its method, target, version or blanks. Except
// in the rows that are about something else, a valid Host follows, so that the missing Host answer
// can't be what is tested. An empty line before the request isn't skipped but counts as a faulty
// request line.
std::vector<Case> requestLineCases() {
    // A refusal also ends the reading of what follows it. AfterAGreeting sends three requests at
    // once and expects one greeting and one 400, with nothing for the valid third;
    // RefusedWithBodyFollowing expects a single 400 though "hello" is still in the input. In
    // BareCarriageReturnEndsNothing the lone "\r" doesn't end the line, so "Host: x" becomes part
    // of the request line and spoils it.
    return {
        {"NoBlank", "GET\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
         "400 Bad Request",
         End::close},
        {"OneBlank", "GET /\r\nHost: x\r\n\r\n", bad, End::close},
        {"OneBlank10", "GET / \r\n\r\n", bad, End::close},
        {"EmptyLine", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"EmptyLineBareLineFeed", "\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"EmptyMethod", " / HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"MethodNotToken", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"MethodWithAt", "G@T / HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"MethodWithControlByte", "GE\x01T / HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"MethodNonAscii", "G\xc3\x89T / HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"EmptyTarget", "GET  HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"ThreeBlanks", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"VersionLowerCase", "GET / http/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"VersionWithoutMinor", "GET / HTTP/1\r\nHost: x\r\n\r\n", bad, End::close},
        {"VersionWithLetter", "GET / HTTP/1.x\r\nHost: x\r\n\r\n", bad, End::close},
        {"VersionTrailingBlank", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n", bad, End::close},
        {"VersionMissing", "GET / \r\nHost: x\r\n\r\n", bad, End::close},
        {"VersionOtherProtocol", "GET / HTTPS/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"TargetControlByte", "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"TargetDelete", "GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"TargetTab", "GET /a\tb HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"TargetBadEscape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"TargetShortEscape", "GET /a%4 HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"TargetEscapeAtEnd", "GET /a% HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"TargetRelative", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"AbsoluteFormBadHost", "GET http://a^b/ HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"AbsoluteFormBadPort", "GET http://a:8x/ HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"ConnectBadAuthority", "CONNECT exa^mple:443 HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::close},
        {"BareCarriageReturnEndsNothing", "GET / HTTP/1.1\rHost: x\r\n\r\n", bad, End::close},
        {"AfterAGreeting", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
         hello11 + bad, End::close},
        {"RefusedWithBodyFollowing", "POST /\r\nContent-Length: 5\r\n\r\nhello", bad, End::close},
    };
}

// The version is judged before Host: Major0WithoutHost lacks both a supported version and a Host,
// and gets the version answer. The one exception for major version 2 is the exact trio "PRI", "*"
// and "HTTP/2.0"; changing the target to "/" or the version to 2.1 brings the version answer back.
std::vector<Case> versionCases() {
    // In Http2PrefaceAndFrames the length 39 is 24 bytes of preface text plus 15 frame bytes. It
    // must be given, since the string would otherwise end at the first zero byte, and it must be
    // changed along with the literal. Http2PrefaceStart gets the same answer without "SM", so the
    // bytes after the first blank line don't affect it, nor do they draw a second answer.
    return {
        {"Major2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", unsupportedVersion, End::close},
        {"Major0", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", unsupportedVersion, End::close},
        {"Major0WithoutHost", "GET / HTTP/0.9\r\n\r\n", unsupportedVersion, End::close},
        {"Major3", "GET / HTTP/3.1\r\nHost: x\r\n\r\n", unsupportedVersion, End::close},
        {"PriWithPath", "PRI / HTTP/2.0\r\nHost: x\r\n\r\n", unsupportedVersion, End::close},
        {"PriStarVersion21", "PRI * HTTP/2.1\r\nHost: x\r\n\r\n", unsupportedVersion, End::close},
        // The connection preface is a request for "*".
        {"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", star400, End::close},
        {"Http2PrefaceAndFrames",
         std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x12\x04\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x64",
                     39),
         star400, End::close},
        {"Http2PrefaceStart", "PRI * HTTP/2.0\r\n\r\n", star400, End::close},
        // With header fields it is no preface, and needs a Host like any request.
        {"PriStarWithHeaders", "PRI * HTTP/2.0\r\nX: y\r\n\r\n", missingHost, End::close},
        {"PriStarWithHost", "PRI * HTTP/2.0\r\nHost: x\r\n\r\n", star400, End::close},
    };
}

// Host is required from version 1.1 on, 1.2 included, and a host in an absolute target doesn't
// replace it. Version 1.0 may leave it out, as rows in codingCases() show, but a 1.0 request that
// does send Host is held to the same limits on count and form.
std::vector<Case> hostCases() {
    // Names are compared without regard to case, so "Host" with "host" makes two, and two are
    // refused even when their values are equal. HostEmpty marks the border between missing and
    // empty: a Host field with no value counts as present and is accepted.
    return {
        {"Missing", "GET / HTTP/1.1\r\n\r\n", missingHost, End::close},
        {"MissingWithOtherHeaders", "GET / HTTP/1.1\r\nAccept: */*\r\nX-Host: x\r\n\r\n", missingHost, End::close},
        {"MissingAbsoluteForm", "GET http://example.com/ HTTP/1.1\r\n\r\n", missingHost, End::close},
        {"MissingVersion12", "GET / HTTP/1.2\r\n\r\n", missingHost, End::close},
        {"MissingOptionsStar", "OPTIONS * HTTP/1.1\r\n\r\n", missingHost, End::close},
        {"MissingWithBody", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", missingHost, End::close},
        {"MissingAfterAGreeting", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\n\r\n", hello11 + missingHost,
         End::close},
        {"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", tooManyHosts, End::close},
        {"TwoEqualHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", tooManyHosts, End::close},
        {"TwoHostsVersion10", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", tooManyHosts, End::close},
        {"TwoHostsConnect", "CONNECT a:443 HTTP/1.1\r\nHost: a\r\nHOST: a\r\n\r\n", tooManyHosts, End::close},
        {"HostWithBlank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", malformedHost, End::close},
        {"HostWithSlash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", malformedHost, End::close},
        {"HostWithUserinfo", "GET / HTTP/1.1\r\nHost: user@a\r\n\r\n", malformedHost, End::close},
        {"HostWithQuote", "GET / HTTP/1.1\r\nHost: \"a\"\r\n\r\n", malformedHost, End::close},
        {"HostNonAscii", "GET / HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n", malformedHost, End::close},
        {"HostVersion10Malformed", "GET / HTTP/1.0\r\nHost: a<b\r\n\r\n", malformedHost, End::close},
        // Accepted hosts.
        {"HostIpv6WithPort", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", hello11, End::keep},
        {"HostEmpty", "GET / HTTP/1.1\r\nHost:\r\n\r\n", hello11, End::keep},
        {"HostEveryAllowedByte", "GET / HTTP/1.1\r\nHost: a_b-c.d~e!$&'()*+,;=%20:80\r\n\r\n", hello11, End::keep},
        {"HostLowerCaseName", "GET / HTTP/1.1\r\nhost: x\r\n\r\n", hello11, End::keep},
    };
}

// Three answers are told apart here: a bad byte in a name, a bad byte in a value, and a line that
// has no header field form at all, which gets the plain 400. With two faulty lines the earlier one
// decides: "X(Y: v" before "Z: a\x01" gives the name answer, and the reverse order gives the value
// answer.
std::vector<Case> headerByteCases() {
    // A hex escape in a C++ literal takes in all the hex digits after it, so the character
    // following one must not be 0-9 or a-f in either case; "X\x01Y" works because Y is no hex
    // digit. In values, tab and bytes from 0x80 up are accepted, while other control bytes and
    // 0x7f are not. FirstLineFolded has no usable Host either, yet gets the plain 400, so line
    // form is judged before Host is looked for.
    return {
        {"NameWithParenthesis", withHeader("X(Y: v"), invalidName, End::close},
        {"NameWithSlash", withHeader("X/Y: v"), invalidName, End::close},
        {"NameWithQuote", withHeader("X\"Y: v"), invalidName, End::close},
        {"NameWithControlByte", withHeader("X\x01Y: v"), invalidName, End::close},
        {"NameNonAscii", withHeader("X\xffY: v"), invalidName, End::close},
        {"NameInvalidBeforeValueInvalid", withHeader("X(Y: v\r\nZ: a\x01"), invalidName, End::close},
        {"ValueInvalidBeforeNameInvalid", withHeader("Z: a\x01\r\nX(Y: v"), invalidValue, End::close},
        {"ValueNul", withHeader(std::string("X: a\0b", 6)), invalidValue, End::close},
        {"ValueControlByte", withHeader("X: a\x01"), invalidValue, End::close},
        {"ValueEscape", withHeader("X: \x1b[31m"), invalidValue, End::close},
        {"ValueDelete", withHeader("X: a\x7f"), invalidValue, End::close},
        {"ValueBareCarriageReturn", withHeader("X: a\rb"), invalidValue, End::close},
        {"ValueOnVersion10", "GET / HTTP/1.0\r\nX: \x02\r\n\r\n", invalidValue, End::close},
        // Accepted bytes.
        {"NameEveryTokenByte", withHeader("!#$%&'*+-.^_`|~09azAZ: v"), hello11, End::keep},
        {"ValueTabAndHighBytes", withHeader("X: a\tb caf\xc3\xa9 \xff\x80"), hello11, End::keep},
        {"ValueWithColonsAndQuotes", withHeader("X: \"a:b\" (c) <d>"), hello11, End::keep},
        // Lines that aren't header fields at all.
        {"LineWithoutColon", withHeader("NoColon"), bad, End::close},
        {"EmptyName", withHeader(": v"), bad, End::close},
        {"BlankBeforeColon", withHeader("X : v"), bad, End::close},
        {"TabBeforeColon", withHeader("X\t: v"), bad, End::close},
        {"FoldedLine", withHeader("X: a\r\n b"), bad, End::close},
        {"FirstLineFolded", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", bad, End::close},
    };
}

// The limit covers the whole block from the first byte of the request line to the blank line, not
// single lines. A block of exactly the limit is accepted and one byte more is refused.
std::vector<Case> headerSizeCases() {
    // Taken from the parser, so the border rows move with it. The lambdas below capture it by
    // value, which keeps it valid for one that runs after this function has returned.
    const std::size_t limit = http::parser::maxHeaderBytes;
    // TargetFillsLimit subtracts 27 because "GET /" has 5 bytes and the rest after the fill has
    // 22, which makes the block exactly `limit` long. RequestLineWithoutEnd has no line end at
    // all: the refusal must come from the byte count alone, without waiting for a block to be
    // complete.
    return {
        {"BlockAtLimit", Bytes::lazy([=] { return blockOfSize(limit); }), hello11, End::keep},
        {"BlockOverLimit", Bytes::lazy([=] { return blockOfSize(limit + 1); }), tooLarge, End::linger},
        {"BlockFarOverLimit", Bytes::lazy([=] { return blockOfSize(limit + 100000); }), tooLarge, End::linger},
        {"RequestLineWithoutEnd", Bytes::lazy([=] { return "GET /" + std::string(limit, 'a'); }), tooLarge,
         End::linger},
        {"TargetFillsLimit",
         Bytes::lazy([=] { return "GET /" + std::string(limit - 27, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"; }), hello11,
         End::keep},
        {"ManyHeadersOverLimit", Bytes::lazy([=] {
             // Many short lines, none of them near the limit, must add up to a refusal. The text
             // starts at 25 bytes and grows by 42 a line until it first exceeds the limit; with a
             // limit of 100 it would go 25, 67, 109 and stop there.
             std::string r = "GET / HTTP/1.1\r\nHost: x\r\n";
             while (r.size() <= limit) r += "X-Many: 0123456789abcdef0123456789abcdef\r\n";
             // The last header line already has its own line end, so this one is the blank line.
             // The block is complete and well formed, which leaves its size as the only fault.
             return r + "\r\n";
         }),
         tooLarge, End::linger},
    };
}

// A Content-Length must be plain decimal digits, with blanks allowed only around them. It is
// checked even beside "Transfer-Encoding: chunked", as LengthEmptyBesideChunked shows. Repeated
// fields pass if they agree, but the list form "5, 5" on one line is refused although its numbers
// agree too.
std::vector<Case> lengthCases() {
    // LengthOverflow uses 2^63, one more than the largest signed 64-bit value, so it is the
    // smallest number that must fail for size. HeadWithLength is refused for having a body, not
    // for its number, which is valid. In LengthEmpty a complete second request follows, and the
    // single 400 expected shows that it isn't served.
    return {
        {"LengthLetters", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", bad, End::close},
        // An empty value is not "no body": what follows would be served as a
        // request that a proxy in front never saw.
        {"LengthEmpty", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", bad,
         End::close},
        {"LengthBlanksOnly", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: \t \r\n\r\n", bad, End::close},
        {"LengthEmptyVersion10", "POST / HTTP/1.0\r\nContent-Length:\r\n\r\n", bad, End::close},
        {"LengthEmptyBesideChunked",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: \r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", bad,
         End::close},
        {"LengthNegative", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", bad, End::close},
        {"LengthPlusSign", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nhello", bad, End::close},
        {"LengthHex", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0x5\r\n\r\nhello", bad, End::close},
        {"LengthInnerBlank", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1 2\r\n\r\n", bad, End::close},
        {"LengthList", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\nhello", bad, End::close},
        {"LengthOverflow", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n", bad,
         End::close},
        {"LengthsConflict", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", bad,
         End::close},
        {"LengthsConflictAcrossCase", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\ncontent-length: 0\r\n\r\n",
         bad, End::close},
        {"HeadWithLength", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", bad, End::close},
        {"HeadWithBadLength", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n", bad, End::close},
        {"BadLengthVersion10", "POST / HTTP/1.0\r\nContent-Length: five\r\n\r\n", bad, End::close},
        // Accepted lengths.
        {"LengthsEqual", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", hello11,
         End::keep, answerLast},
        {"LengthLeadingZeros", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 005\r\n\r\nhello", hello11, End::keep,
         answerLast},
        {"LengthWithBlanksAround", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:   5 \t\r\n\r\nhello", hello11,
         End::keep, answerLast},
    };
}

// From version 1.1 on, a coding other than "chunked" or "identity" gets the 501, wherever it
// stands in the list, and so does an empty field. Naming "chunked" twice gets the 400. Several
// Transfer-Encoding lines count as one list, and "Chunked, CHUNKED" is a repeat because case
// doesn't matter.
std::vector<Case> codingCases() {
    // For version 1.0 the same fields change how the connection ends, not whether the request is
    // answered. ChunkedVersion10KeepAliveThenRequest asks for keep-alive and sends a second
    // request, yet expects one answer only: with doubtful framing, nobody can tell where the next
    // request begins. Rows that ask for keep-alive expect hello10Close, while GzipVersion10, which
    // doesn't ask, expects hello10.
    return {
        {"Gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
         "Unsupported transfer encoding",
         End::close},
        {"GzipThenChunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", notImplemented,
         End::close},
        {"ChunkedThenDeflate", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, deflate\r\n\r\n",
         notImplemented, End::close},
        {"UnknownCoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x-custom\r\n\r\n", notImplemented,
         End::close},
        {"EmptyCoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n", notImplemented, End::close},
        {"GzipOnSecondLine",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", notImplemented,
         End::close},
        {"GzipVersion12", "POST / HTTP/1.2\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", notImplemented, End::close},
        {"GzipWithBodyFollowing", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b\x08",
         notImplemented, End::close},
        {"ChunkedTwiceInList", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", bad,
         End::close},
        {"ChunkedTwiceAnyCase", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked, CHUNKED\r\n\r\n", bad,
         End::close},
        {"ChunkedOnTwoLines",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", bad,
         End::close},
        // Version 1.0 ignores Transfer-Encoding for the answer, but its framing
        // is faulty: the connection ends after the answer, half-closed first.
        {"GzipVersion10", "GET / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", hello10, End::linger},
        {"GzipVersion10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n\r\n",
         hello10Close, End::linger},
        {"ChunkedTwiceVersion10KeepAlive",
         "GET / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", hello10Close,
         End::linger},
        // A list other than one "chunked" is answered, then the connection ends.
        {"IdentityOnly", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", hello11Close, End::linger},
        {"IdentityWithLength",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello", hello11Close,
         End::linger},
        {"ChunkedVersion10FramedByLength",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello",
         hello10Close, End::linger},
        {"ChunkedVersion10KeepAliveThenRequest",
         "GET / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
         "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         hello10Close, End::linger},
        {"ExpectOtherVersion10Chunked", "GET / HTTP/1.0\r\nExpect: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         testkit::closingEmpty("417 Expectation Failed", "1.0"), End::linger},
    };
}

INSTANTIATE_TEST_SUITE_P(RefusedRequestLine, EngineTable, testing::ValuesIn(requestLineCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(RefusedVersion, EngineTable, testing::ValuesIn(versionCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(RefusedHost, EngineTable, testing::ValuesIn(hostCases()), CaseName());
// The names CaseName() yields must be unique within one table and consist of letters, digits and
// underscores, or GoogleTest stops at registration. Two tables may use the same name, since the
// prefix keeps them apart.
INSTANTIATE_TEST_SUITE_P(RefusedHeaderBytes, EngineTable, testing::ValuesIn(headerByteCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(RefusedHeaderSize, EngineTable, testing::ValuesIn(headerSizeCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(RefusedLength, EngineTable, testing::ValuesIn(lengthCases()), CaseName());
// The FramingRegression rows run through this same suite and add pairs of "chunked" with faulty
// lengths, so a change to how the two fields work together should be checked against both tables.
INSTANTIATE_TEST_SUITE_P(RefusedCoding, EngineTable, testing::ValuesIn(codingCases()), CaseName());

}  // namespace
}  // namespace enginetable

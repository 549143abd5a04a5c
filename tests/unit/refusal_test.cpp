// Requests refused before routing: each gets its one fixed answer, written
// straight to the connection, and the connection ends (431 half-closes first).
// Rows of the neighbouring requests that are accepted show where each rule's
// border lies.
#include <string>
#include <vector>

#include "engine_table.hpp"
#include "http/parser.hpp"

namespace enginetable {
namespace {

const std::string bad = refusal("400 Bad Request");
const std::string unsupportedVersion = refusal("400 Bad Request: unsupported protocol version");
const std::string missingHost = refusal("400 Bad Request: missing required Host header");
const std::string tooManyHosts = refusal("400 Bad Request: too many Host headers");
const std::string malformedHost = refusal("400 Bad Request: malformed Host header");
const std::string invalidName = refusal("400 Bad Request: invalid header name");
const std::string invalidValue = refusal("400 Bad Request: invalid header value");
const std::string tooLarge = refusal("431 Request Header Fields Too Large");
const std::string notImplemented = refusal("501 Not Implemented", "Unsupported transfer encoding");
const std::string star400 = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";

std::string withHeader(std::string_view line) {
    std::string out = "GET / HTTP/1.1\r\nHost: x\r\n";
    return out.append(line).append("\r\n\r\n");
}

// A GET whose header block is exactly `size` bytes, blank line included.
std::string blockOfSize(std::size_t size) {
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
    return head + std::string(size - head.size() - 4, 'a') + "\r\n\r\n";
}

std::vector<Case> requestLineCases() {
    return {
        {"NoBlank", "GET\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
         "400 Bad Request",
         End::closed},
        {"OneBlank", "GET /\r\nHost: x\r\n\r\n", bad, End::closed},
        {"OneBlank10", "GET / \r\n\r\n", bad, End::closed},
        {"EmptyLine", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"EmptyLineBareLineFeed", "\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"EmptyMethod", " / HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"MethodNotToken", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"MethodWithAt", "G@T / HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"MethodWithControlByte", "GE\x01T / HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"MethodNonAscii", "G\xc3\x89T / HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"EmptyTarget", "GET  HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"ThreeBlanks", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"VersionLowerCase", "GET / http/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"VersionWithoutMinor", "GET / HTTP/1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"VersionWithLetter", "GET / HTTP/1.x\r\nHost: x\r\n\r\n", bad, End::closed},
        {"VersionTrailingBlank", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n", bad, End::closed},
        {"VersionMissing", "GET / \r\nHost: x\r\n\r\n", bad, End::closed},
        {"VersionOtherProtocol", "GET / HTTPS/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"TargetControlByte", "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"TargetDelete", "GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"TargetTab", "GET /a\tb HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"TargetBadEscape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"TargetShortEscape", "GET /a%4 HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"TargetEscapeAtEnd", "GET /a% HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"TargetRelative", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"AbsoluteFormBadHost", "GET http://a^b/ HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"AbsoluteFormBadPort", "GET http://a:8x/ HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"ConnectBadAuthority", "CONNECT exa^mple:443 HTTP/1.1\r\nHost: x\r\n\r\n", bad, End::closed},
        {"BareCarriageReturnEndsNothing", "GET / HTTP/1.1\rHost: x\r\n\r\n", bad, End::closed},
        {"AfterAGreeting", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
         hello11 + bad, End::closed},
        {"RefusedWithBodyFollowing", "POST /\r\nContent-Length: 5\r\n\r\nhello", bad, End::closed},
    };
}

std::vector<Case> versionCases() {
    return {
        {"Major2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", unsupportedVersion, End::closed},
        {"Major0", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", unsupportedVersion, End::closed},
        {"Major0WithoutHost", "GET / HTTP/0.9\r\n\r\n", unsupportedVersion, End::closed},
        {"Major3", "GET / HTTP/3.1\r\nHost: x\r\n\r\n", unsupportedVersion, End::closed},
        {"PriWithPath", "PRI / HTTP/2.0\r\nHost: x\r\n\r\n", unsupportedVersion, End::closed},
        {"PriStarVersion21", "PRI * HTTP/2.1\r\nHost: x\r\n\r\n", unsupportedVersion, End::closed},
        // The connection preface is a request for "*".
        {"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", star400, End::closed},
        {"Http2PrefaceAndFrames",
         std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x12\x04\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x64", 39),
         star400, End::closed},
        {"Http2PrefaceStart", "PRI * HTTP/2.0\r\n\r\n", star400, End::closed},
        // With header fields it is no preface, and needs a Host like any request.
        {"PriStarWithHeaders", "PRI * HTTP/2.0\r\nX: y\r\n\r\n", missingHost, End::closed},
        {"PriStarWithHost", "PRI * HTTP/2.0\r\nHost: x\r\n\r\n", star400, End::closed},
    };
}

std::vector<Case> hostCases() {
    return {
        {"Missing", "GET / HTTP/1.1\r\n\r\n", missingHost, End::closed},
        {"MissingWithOtherHeaders", "GET / HTTP/1.1\r\nAccept: */*\r\nX-Host: x\r\n\r\n", missingHost, End::closed},
        {"MissingAbsoluteForm", "GET http://example.com/ HTTP/1.1\r\n\r\n", missingHost, End::closed},
        {"MissingVersion12", "GET / HTTP/1.2\r\n\r\n", missingHost, End::closed},
        {"MissingOptionsStar", "OPTIONS * HTTP/1.1\r\n\r\n", missingHost, End::closed},
        {"MissingWithBody", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", missingHost, End::closed},
        {"MissingAfterAGreeting", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\n\r\n", hello11 + missingHost,
         End::closed},
        {"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", tooManyHosts, End::closed},
        {"TwoEqualHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", tooManyHosts, End::closed},
        {"TwoHostsVersion10", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", tooManyHosts, End::closed},
        {"TwoHostsConnect", "CONNECT a:443 HTTP/1.1\r\nHost: a\r\nHOST: a\r\n\r\n", tooManyHosts, End::closed},
        {"HostWithBlank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", malformedHost, End::closed},
        {"HostWithSlash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", malformedHost, End::closed},
        {"HostWithUserinfo", "GET / HTTP/1.1\r\nHost: user@a\r\n\r\n", malformedHost, End::closed},
        {"HostWithQuote", "GET / HTTP/1.1\r\nHost: \"a\"\r\n\r\n", malformedHost, End::closed},
        {"HostNonAscii", "GET / HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n", malformedHost, End::closed},
        {"HostVersion10Malformed", "GET / HTTP/1.0\r\nHost: a<b\r\n\r\n", malformedHost, End::closed},
        // Accepted hosts.
        {"HostIpv6WithPort", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", hello11, End::open},
        {"HostEmpty", "GET / HTTP/1.1\r\nHost:\r\n\r\n", hello11, End::open},
        {"HostEveryAllowedByte", "GET / HTTP/1.1\r\nHost: a_b-c.d~e!$&'()*+,;=%20:80\r\n\r\n", hello11, End::open},
        {"HostLowerCaseName", "GET / HTTP/1.1\r\nhost: x\r\n\r\n", hello11, End::open},
    };
}

std::vector<Case> headerByteCases() {
    return {
        {"NameWithParenthesis", withHeader("X(Y: v"), invalidName, End::closed},
        {"NameWithSlash", withHeader("X/Y: v"), invalidName, End::closed},
        {"NameWithQuote", withHeader("X\"Y: v"), invalidName, End::closed},
        {"NameWithControlByte", withHeader("X\x01Y: v"), invalidName, End::closed},
        {"NameNonAscii", withHeader("X\xffY: v"), invalidName, End::closed},
        {"NameInvalidBeforeValueInvalid", withHeader("X(Y: v\r\nZ: a\x01"), invalidName, End::closed},
        {"ValueInvalidBeforeNameInvalid", withHeader("Z: a\x01\r\nX(Y: v"), invalidValue, End::closed},
        {"ValueNul", withHeader(std::string("X: a\0b", 6)), invalidValue, End::closed},
        {"ValueControlByte", withHeader("X: a\x01"), invalidValue, End::closed},
        {"ValueEscape", withHeader("X: \x1b[31m"), invalidValue, End::closed},
        {"ValueDelete", withHeader("X: a\x7f"), invalidValue, End::closed},
        {"ValueBareCarriageReturn", withHeader("X: a\rb"), invalidValue, End::closed},
        {"ValueOnVersion10", "GET / HTTP/1.0\r\nX: \x02\r\n\r\n", invalidValue, End::closed},
        // Accepted bytes.
        {"NameEveryTokenByte", withHeader("!#$%&'*+-.^_`|~09azAZ: v"), hello11, End::open},
        {"ValueTabAndHighBytes", withHeader("X: a\tb caf\xc3\xa9 \xff\x80"), hello11, End::open},
        {"ValueWithColonsAndQuotes", withHeader("X: \"a:b\" (c) <d>"), hello11, End::open},
        // Lines that aren't header fields at all.
        {"LineWithoutColon", withHeader("NoColon"), bad, End::closed},
        {"EmptyName", withHeader(": v"), bad, End::closed},
        {"BlankBeforeColon", withHeader("X : v"), bad, End::closed},
        {"TabBeforeColon", withHeader("X\t: v"), bad, End::closed},
        {"FoldedLine", withHeader("X: a\r\n b"), bad, End::closed},
        {"FirstLineFolded", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", bad, End::closed},
    };
}

std::vector<Case> headerSizeCases() {
    const std::size_t limit = http::parser::maxHeaderBytes;
    return {
        {"BlockAtLimit", Bytes::lazy([=] { return blockOfSize(limit); }), hello11, End::open},
        {"BlockOverLimit", Bytes::lazy([=] { return blockOfSize(limit + 1); }), tooLarge, End::halfClosed},
        {"BlockFarOverLimit", Bytes::lazy([=] { return blockOfSize(limit + 100000); }), tooLarge, End::halfClosed},
        {"RequestLineWithoutEnd", Bytes::lazy([=] { return "GET /" + std::string(limit, 'a'); }), tooLarge,
         End::halfClosed},
        {"TargetFillsLimit",
         Bytes::lazy([=] { return "GET /" + std::string(limit - 27, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"; }),
         hello11, End::open},
        {"ManyHeadersOverLimit", Bytes::lazy([=] {
             std::string r = "GET / HTTP/1.1\r\nHost: x\r\n";
             while (r.size() <= limit) r += "X-Many: 0123456789abcdef0123456789abcdef\r\n";
             return r + "\r\n";
         }),
         tooLarge, End::halfClosed},
    };
}

std::vector<Case> lengthCases() {
    return {
        {"LengthLetters", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", bad, End::closed},
        // An empty value is not "no body": what follows would be served as a
        // request that a proxy in front never saw.
        {"LengthEmpty", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", bad,
         End::closed},
        {"LengthBlanksOnly", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: \t \r\n\r\n", bad, End::closed},
        {"LengthEmptyVersion10", "POST / HTTP/1.0\r\nContent-Length:\r\n\r\n", bad, End::closed},
        {"LengthEmptyBesideChunked",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: \r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", bad,
         End::closed},
        {"LengthNegative", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", bad, End::closed},
        {"LengthPlusSign", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nhello", bad, End::closed},
        {"LengthHex", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0x5\r\n\r\nhello", bad, End::closed},
        {"LengthInnerBlank", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1 2\r\n\r\n", bad, End::closed},
        {"LengthList", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\nhello", bad, End::closed},
        {"LengthOverflow", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n", bad,
         End::closed},
        {"LengthsConflict", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
         bad, End::closed},
        {"LengthsConflictAcrossCase", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\ncontent-length: 0\r\n\r\n",
         bad, End::closed},
        {"HeadWithLength", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", bad, End::closed},
        {"HeadWithBadLength", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n", bad, End::closed},
        {"BadLengthVersion10", "POST / HTTP/1.0\r\nContent-Length: five\r\n\r\n", bad, End::closed},
        // Accepted lengths.
        {"LengthsEqual", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", hello11,
         End::open, answerLast},
        {"LengthLeadingZeros", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 005\r\n\r\nhello", hello11, End::open,
         answerLast},
        {"LengthWithBlanksAround", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:   5 \t\r\n\r\nhello", hello11,
         End::open, answerLast},
    };
}

std::vector<Case> codingCases() {
    return {
        {"Gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
         "Unsupported transfer encoding",
         End::closed},
        {"GzipThenChunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", notImplemented,
         End::closed},
        {"ChunkedThenDeflate", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, deflate\r\n\r\n",
         notImplemented, End::closed},
        {"UnknownCoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x-custom\r\n\r\n", notImplemented,
         End::closed},
        {"EmptyCoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n", notImplemented, End::closed},
        {"GzipOnSecondLine", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
         notImplemented, End::closed},
        {"GzipVersion12", "POST / HTTP/1.2\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", notImplemented, End::closed},
        {"GzipWithBodyFollowing", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b\x08", notImplemented,
         End::closed},
        {"ChunkedTwiceInList", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", bad,
         End::closed},
        {"ChunkedTwiceAnyCase", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked, CHUNKED\r\n\r\n", bad,
         End::closed},
        {"ChunkedOnTwoLines",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", bad,
         End::closed},
        // Version 1.0 ignores Transfer-Encoding for the answer, but its framing
        // is faulty: the connection ends after the answer, half-closed first.
        {"GzipVersion10", "GET / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", hello10, End::halfClosed},
        {"GzipVersion10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n\r\n",
         hello10Close, End::halfClosed},
        {"ChunkedTwiceVersion10KeepAlive",
         "GET / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", hello10Close,
         End::halfClosed},
        // A list other than one "chunked" is answered, then the connection ends.
        {"IdentityOnly", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", hello11Close,
         End::halfClosed},
        {"IdentityWithLength",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello", hello11Close,
         End::halfClosed},
        {"ChunkedVersion10FramedByLength",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello",
         hello10Close, End::halfClosed},
        {"ChunkedVersion10KeepAliveThenRequest",
         "GET / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
         "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         hello10Close, End::halfClosed},
        {"ExpectOtherVersion10Chunked",
         "GET / HTTP/1.0\r\nExpect: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
         End::halfClosed},
    };
}

INSTANTIATE_TEST_SUITE_P(RefusedRequestLine, EngineTable, testing::ValuesIn(requestLineCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(RefusedVersion, EngineTable, testing::ValuesIn(versionCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(RefusedHost, EngineTable, testing::ValuesIn(hostCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(RefusedHeaderBytes, EngineTable, testing::ValuesIn(headerByteCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(RefusedHeaderSize, EngineTable, testing::ValuesIn(headerSizeCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(RefusedLength, EngineTable, testing::ValuesIn(lengthCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(RefusedCoding, EngineTable, testing::ValuesIn(codingCases()), CaseName());

}  // namespace
}  // namespace enginetable

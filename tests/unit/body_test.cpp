// SPDX-License-Identifier: MIT
// Request bodies: read and dropped before the answer when short, never read when
// large or when the connection ends anyway, and never taken for a request.
#include <string>
#include <vector>

#include "engine_table.hpp"

namespace enginetable {
namespace {

// Feeds POST bodies, whole, unfinished or malformed, to the EngineTable tests and states for each
// the exact answer bytes and how the connection is left. withLength and chunked write the request
// text, the case functions pair it with the expected answer and end, and the instantiations at the
// bottom hand these rows to the suite. Where a body is read to its end, a request placed behind it
// must get its own answer. Where it is not, such a request must get none, which shows that
// leftover bytes are not parsed.
const std::string lookalike = "GET /inner HTTP/1.1\r\nHost: x\r\n\r\n";
// Put behind a body, this shows where the body was taken to end: a second greeting appears only if
// parsing resumes on exactly its first byte.
const std::string nextRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// `declared` goes into Content-Length as given and is not checked against `body`, so a row can
// promise more than it sends: 10 declared with "hello" leaves five bytes owed. `extra` replaces
// the default Host line rather than adding to it, so a 1.1 row that wants another field must
// repeat Host, and each line in it must bring its own CRLF.
std::string withLength(std::size_t declared, std::string_view body, std::string_view proto = "HTTP/1.1",
                       std::string_view extra = "Host: x\r\n") {
    std::string out = "POST / ";
    out.append(proto).append("\r\n").append(extra);
    out.append("Content-Length: ").append(std::to_string(declared)).append("\r\n\r\n");
    return out.append(body);
}
// The honest form: the declared length is the body's own size, so "hello" is sent with
// Content-Length: 5.
std::string withLength(std::string_view body) { return withLength(body.size(), body); }

// `body` is the raw coding, with size lines, CRLFs and the last chunk written out by the caller.
// Nothing is added or corrected here, which is what lets the malformed rows reach the parser
// unchanged.
std::string chunked(std::string_view body, std::string_view coding = "chunked") {
    std::string out = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ";
    return out.append(coding).append("\r\n\r\n").append(body);
}

// The limit is tested from both sides: 262143 bytes are read and the connection kept, while 262144
// get the closing answer, even when only declared. The largest declared length,
// 9223372036854775807, is the top of a signed 64-bit integer and must land on the large side
// without overflowing. Rows that owe bytes on a connection that would be kept expect no answer
// yet, but with a close requested, or plain HTTP/1.0, the answer comes without the five owed
// bytes.
std::vector<Case> lengthBodyCases() {
    // Among the rows that keep the connection, answerLast is set where one answer is expected and
    // left off where two are. BinaryBody passes its length of 6 to std::string because the leading
    // NUL would otherwise end the text at once, leaving an empty body.
    return {
        {"Short", withLength("hello"), hello11, End::keep, answerLast},
        {"LooksLikeARequest", withLength(lookalike), hello11, End::keep, answerLast},
        {"LooksLikeARequestThenOne", withLength(lookalike) + nextRequest, hello11 + hello11, End::keep},
        {"TwoWithBodies", withLength("first") + withLength("second!"), hello11 + hello11, End::keep},
        {"BinaryBody", withLength(std::string("\0\r\n\r\n\xff", 6)), hello11, End::keep, answerLast},
        {"Version10KeepAlive", withLength(5, "hello", "HTTP/1.0", "Connection: keep-alive\r\n"), hello10KeepAlive,
         End::keep, answerLast},
        {"LargestRead", Bytes::lazy([] { return withLength(std::string(262143, 'b')); }), hello11, End::keep,
         answerLast},
        {"LargestReadThenOne", Bytes::lazy([] { return withLength(std::string(262143, 'b')) + nextRequest; }),
         hello11 + hello11, End::keep},
        {"StillComing", withLength(10, "hello"), "", End::waiting},
        {"NotSentYet", withLength(10, ""), "", End::waiting},
        // 262144 bytes or more: answered at once with "Connection: close", not read.
        {"LargeDeclared", withLength(262144, ""), hello11Close, End::linger},
        {"LargeDeclaredAndSent", Bytes::lazy([] { return withLength(std::string(262144, 'b')); }), hello11Close,
         End::linger},
        {"LargestDeclared", withLength(9223372036854775807, ""), hello11Close, End::linger},
        {"LargeVersion10KeepAlive", withLength(300000, "", "HTTP/1.0", "Connection: keep-alive\r\n"), hello10Close,
         End::linger},
        // The connection ends anyway: the body isn't read.
        {"CloseRequested", withLength(5, "", "HTTP/1.1", "Host: x\r\nConnection: close\r\n"), hello11Close,
         End::linger},
        {"CloseRequestedLarge", withLength(300000, "", "HTTP/1.1", "Host: x\r\nConnection: close\r\n"), hello11Close,
         End::linger},
        {"Version10", withLength(5, "", "HTTP/1.0", ""), hello10, End::linger},
    };
}

// Sizes are hexadecimal, so "A" covers ten bytes, and "20" covers the 32 bytes of `lookalike`:
// changing that string means changing this size too. In DataLooksLikeTheEnd the five data bytes
// are themselves "0\r\n\r\n", and only counting them, not searching for an end marker, finds the
// real last chunk. LargeOneChunkUnfinished announces 40000, which is 262144, and never sends its
// last chunk, so its answer can't depend on reaching the end.
std::vector<Case> chunkedBodyCases() {
    // A Content-Length beside the chunked coding ends the connection whichever field comes first.
    // In OverridesLengthThenRequest a reader trusting the length of 3 would take "0\r\n" as the
    // body and go on from there, while a chunked reader would go on two bytes later. The valid
    // rows accept blanks after a size but the malformed ones refuse them before it, and
    // DataLongerThanSize fails at the X, which stands where the CR has to be.
    return {
        {"Simple", chunked("5\r\nhello\r\n0\r\n\r\n"), hello11, End::keep, answerLast},
        {"Empty", chunked("0\r\n\r\n"), hello11, End::keep, answerLast},
        {"SeveralChunks", chunked("1\r\na\r\n2\r\nbc\r\n3\r\ndef\r\n0\r\n\r\n"), hello11, End::keep, answerLast},
        {"UpperCaseHex", chunked("A\r\n0123456789\r\n0\r\n\r\n"), hello11, End::keep, answerLast},
        {"LeadingZeros", chunked("0005\r\nhello\r\n000\r\n\r\n"), hello11, End::keep, answerLast},
        {"Extensions", chunked("5;a=b;c=\"d;e\"\r\nhello\r\n0;last\r\n\r\n"), hello11, End::keep, answerLast},
        {"BlankBeforeExtension", chunked("5 ;a=b\r\nhello\r\n0\r\n\r\n"), hello11, End::keep, answerLast},
        {"Trailers", chunked("5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-Other: a b\r\n\r\n"), hello11, End::keep, answerLast},
        {"CodingAnyCase", chunked("5\r\nhello\r\n0\r\n\r\n", "Chunked"), hello11, End::keep, answerLast},
        // Framing a proxy could read differently is answered at once, and the
        // connection ends: what follows can't be trusted to be a request.
        {"IdentityAndChunked", chunked("5\r\nhello\r\n0\r\n\r\n", "identity, chunked"), hello11Close, End::linger},
        {"ChunkedAndIdentity", chunked("5\r\nhello\r\n0\r\n\r\n", "chunked, identity") + nextRequest, hello11Close,
         End::linger},
        {"DataLooksLikeARequest", chunked("20\r\n" + lookalike + "\r\n0\r\n\r\n"), hello11, End::keep, answerLast},
        {"DataLooksLikeTheEnd", chunked("5\r\n0\r\n\r\n\r\n0\r\n\r\n"), hello11, End::keep, answerLast},
        {"ThenARequest", chunked("5\r\nhello\r\n0\r\n\r\n") + nextRequest, hello11 + hello11, End::keep},
        {"OverridesLength",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         hello11Close, End::linger},
        {"OverridesLengthThenRequest",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n" + nextRequest,
         hello11Close, End::linger},
        {"LargestRead", Bytes::lazy([] { return chunked(chunkedBody(262143, 65536)); }), hello11, End::keep,
         answerLast},
        {"StillComing", chunked("5\r\nhello\r\n"), "", End::waiting},
        {"TrailerStillComing", chunked("0\r\nX-Sum: 1\r\n"), "", End::waiting},
        // Found to be 262144 bytes or more while it is read: not read further.
        {"Large", Bytes::lazy([] { return chunked(chunkedBody(262144, 65536)); }), hello11Close, End::linger},
        {"LargeOneChunkUnfinished", Bytes::lazy([] { return chunked("40000\r\n" + std::string(262144, 'x')); }),
         hello11Close, End::linger},
        {"LargeVersion11Pipelined", Bytes::lazy([] { return chunked(chunkedBody(300000, 4096)) + nextRequest; }),
         hello11Close, End::linger},
        // Malformed chunking: answered, nothing after it read, and half-closed: input
        // is left unread, and a reset could destroy the answer.
        {"SizeNotHex", chunked("zz\r\nhello\r\n0\r\n\r\n"), hello11Close, End::linger},
        {"SizeMissing", chunked("\r\nhello\r\n0\r\n\r\n"), hello11Close, End::linger},
        {"SizeNegative", chunked("-5\r\nhello\r\n0\r\n\r\n"), hello11Close, End::linger},
        {"SizeLeadingBlank", chunked(" 5\r\nhello\r\n0\r\n\r\n"), hello11Close, End::linger},
        {"SizeTooLong", chunked("00000000000000005\r\nhello\r\n0\r\n\r\n"), hello11Close, End::linger},
        {"SizeLineTooLong", chunked("5;" + std::string(5000, 'e') + "\r\nhello\r\n0\r\n\r\n"), hello11Close,
         End::linger},
        {"ExtensionControlByte", chunked("5;\x01\r\nhello\r\n0\r\n\r\n"), hello11Close, End::linger},
        {"DataLongerThanSize", chunked("5\r\nhelloX\r\n0\r\n\r\n"), hello11Close, End::linger},
        {"DataWithoutCarriageReturn", chunked("5\r\nhello\n0\r\n\r\n"), hello11Close, End::linger},
        {"TrailerWithoutColon", chunked("0\r\nbad\r\n\r\n"), hello11Close, End::linger},
        {"TrailerFolded", chunked("0\r\nX: a\r\n b\r\n\r\n"), hello11Close, End::linger},
        {"TrailerBadName", chunked("0\r\nX(Y: a\r\n\r\n"), hello11Close, End::linger},
        {"MalformedThenRequest", chunked("zz\r\n") + nextRequest, hello11Close, End::linger},
        // Every line of the coding ends in CRLF. A front end that reads a bare
        // LF, or a lone CR, as part of the line would take what follows for
        // body: nothing after it is parsed here as a request.
        {"SizeLineBareLf", chunked("5\nhello\r\n0\r\n\r\n") + nextRequest, hello11Close, End::linger},
        {"SizeLineLoneCr", chunked("5\rhello\r\n0\r\n\r\n") + nextRequest, hello11Close, End::linger},
        {"ExtensionBareLf", chunked("5;a\nhello\r\n0\r\n\r\n") + nextRequest, hello11Close, End::linger},
        {"LastChunkBareLf", chunked("0\n\r\n") + nextRequest, hello11Close, End::linger},
        {"LastChunkBareLfs", chunked("0\n\n") + nextRequest, hello11Close, End::linger},
        {"TrailerBareLf", chunked("0\r\nX: a\n\r\n") + nextRequest, hello11Close, End::linger},
        {"EndBareLf", chunked("0\r\n\n") + nextRequest, hello11Close, End::linger},
        {"SmuggledAfterBareLf", chunked("2;\nxx\r\n0\r\n\r\n" + nextRequest) + nextRequest, hello11Close, End::linger},
    };
}

// What was complete when the input ended decides the answer. A header block cut anywhere, even one
// byte before its final LF, gets none. A whole request gets the ordinary greeting, and an
// unfinished second one adds nothing to it. Once the headers are complete, a body that stops at 3
// of 10 bytes still gets an answer, in its closing form, and the connection is closed rather than
// left lingering.
std::vector<Case> endOfInputCases() {
    return {
        {"NothingSent", "", "", End::close, peerEnds},
        {"InRequestLine", "GET / HT", "", End::close, peerEnds},
        {"InHeaders", "GET / HTTP/1.1\r\nHost: x\r\n", "", End::close, peerEnds},
        {"BeforeBlankLine", "GET / HTTP/1.1\r\nHost: x\r\n\r", "", End::close, peerEnds},
        {"AfterARequest", nextRequest, hello11, End::close, peerEnds},
        {"InSecondRequest", nextRequest + "GET / HTTP/1.1\r\nHo", hello11, End::close, peerEnds},
        // A body cut short is answered anyway, and the answer says the connection ends.
        {"InLengthBody", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhel", hello11Close, End::close,
         peerEnds},
        {"InLengthBodyVersion10KeepAlive", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 10\r\n\r\nhel",
         hello10Close, End::close, peerEnds},
        {"InChunkedBody", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", hello11Close,
         End::close, peerEnds},
        {"InOptionsBody", "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhel",
         testkit::optionsStar("1.1", "close"), End::close, peerEnds},
        {"InDrainAfterA417", "POST / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\nContent-Length: 10\r\n\r\nhel",
         testkit::closingEmpty("417 Expectation Failed"), End::close, peerEnds},
    };
}

// googletest calls these functions when it registers the parameterized tests, not while globals
// are being initialised, so the rows can use namespace-scope strings such as `nextRequest`. The
// prefixes keep rows with the same name, such as StillComing, apart between the tables.
INSTANTIATE_TEST_SUITE_P(LengthBody, EngineTable, testing::ValuesIn(lengthBodyCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(ChunkedBody, EngineTable, testing::ValuesIn(chunkedBodyCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(EndOfInput, EngineTable, testing::ValuesIn(endOfInputCases()), CaseName());

}  // namespace
}  // namespace enginetable

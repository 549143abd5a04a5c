// SPDX-License-Identifier: MIT
// Expect: any expectation but 100-continue is answered with 417; 100-continue
// never gets "100 Continue" and ends the connection when a body was offered.
#include <string>
#include <vector>

#include "engine_table.hpp"

namespace enginetable {
namespace {

// Both strings are complete expected outputs, since sameBytes compares every byte once the dates
// are masked. The second argument picks the variant expected for requests made with HTTP/1.0.
const std::string failed11 = testkit::closingEmpty("417 Expectation Failed");
const std::string failed10 = testkit::closingEmpty("417 Expectation Failed", "1.0");

// The declared length and the bytes actually sent are independent, so a row can stop partway
// through a body: post("100-continue", 5, 3) announces five bytes and supplies "bbb", leaving two
// outstanding. The extra text lands directly before Content-Length, so it must consist of whole
// header lines, each ending in CRLF.
std::string post(std::string_view expect, std::size_t declared, std::size_t sent, std::string_view extra = "") {
    std::string out = "POST / HTTP/1.1\r\nHost: x\r\nExpect: ";
    out.append(expect).append("\r\n").append(extra);
    out.append("Content-Length: ").append(std::to_string(declared)).append("\r\n\r\n");
    return out.append(sent, 'b');
}

// For End::close and End::linger rows, runCase also sends a probe request afterwards and requires
// silence. AfterAGreeting expects two answers joined in request order. It can't carry answerLast,
// because when fed byte by byte the greeting leaves before the second request is complete.
std::vector<Case> expectationFailedCases() {
    // WithBodyAndClose declares only five bytes yet lingers like the 300000-byte row, because its
    // Connection: close header rules out reading the body.
    return {
        {"Get", "GET / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n", failed11, End::close, answerLast},
        {"Head", "HEAD / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n",
         "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n\r\n", End::close},
        {"Version10", "GET / HTTP/1.0\r\nExpect: foo\r\n\r\n", failed10, End::close},
        {"Version10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: foo\r\n\r\n", failed10, End::close},
        {"AlmostContinue", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continuex\r\n\r\n", failed11, End::close},
        {"OtherStatus", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\n\r\n", failed11, End::close},
        {"UncleanPathNotRedirected", "GET //a HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n", failed11, End::close},
        {"PipelinedNotAnswered", "GET / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
         failed11, End::close},
        {"AfterAGreeting", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n",
         hello11 + failed11, End::close},
        // A short body is read and dropped before the close; a large one is not.
        {"WithBody", post("foo", 5, 5), failed11, End::close},
        {"WithBodyAndMore", post("foo", 5, 5) + "GET / HTTP/1.1\r\nHost: x\r\n\r\n", failed11, End::close},
        {"WithChunkedBody",
         "POST / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         failed11, End::close},
        {"WithLargeBody", post("foo", 300000, 0), failed11, End::linger},
        {"WithBodyAndClose", post("foo", 5, 0, "Connection: close\r\n"), failed11, End::linger},
    };
}

// End::waiting marks rows whose answer is already out while body bytes are still owed; runCase
// ignores the probe's result there, as the engine is still reading that body. The limit sits at
// 262144 bytes: a body of exactly that size is read and ends in close, while declaring one byte
// more lingers with no body sent.
std::vector<Case> continueCases() {
    // ChunkedBodyOverLimit sends four chunks of 65536 bytes, which only reach 262144, then a fifth
    // of 37856 (size line "93e0") that crosses the limit. BodyOfLimitRead is lazy so that its
    // large request is built only when a test first calls str(). In Version10KeepAlive, answerLast
    // checks that the answer waits for the whole body, unlike BodyNotSentYet, which is answered on
    // the headers alone.
    return {
        // Without a body there is nothing to wait for: an ordinary request.
        {"NoBody", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", hello11, End::keep, answerLast},
        {"ZeroLength", post("100-continue", 0, 0), hello11, End::keep},
        // With a body: no "100 Continue", the answer closes, the body is read
        // after it, within bounds.
        {"BodySent", post("100-continue", 5, 5), hello11Close, End::close},
        {"BodyNotSentYet", post("100-continue", 5, 0), hello11Close, End::waiting},
        {"BodyPartlySent", post("100-continue", 5, 3), hello11Close, End::waiting},
        {"BodyThenPipelined", post("100-continue", 5, 5) + "GET / HTTP/1.1\r\nHost: x\r\n\r\n", hello11Close,
         End::close},
        {"AnyCase", post("100-Continue", 5, 5), hello11Close, End::close},
        {"BodyOfLimitRead", Bytes::lazy([] { return post("100-continue", 262144, 262144); }), hello11Close, End::close},
        {"BodyOverLimitNotRead", post("100-continue", 262145, 0), hello11Close, End::linger},
        {"ChunkedBody",
         "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         hello11Close, End::close},
        {"ChunkedBodyOverLimit",
         "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunkedBody(300000, 65536),
         hello11Close, End::linger},
        {"CloseRequestedBodyNotRead", post("100-continue", 5, 0, "Connection: close\r\n"), hello11Close, End::linger},
        {"RedirectBodySent", "POST //a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /a\r\nDate: <date>\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n",
         End::close},
        // Version 1.0 has no 100-continue: the body rules alone apply.
        {"Version10KeepAlive",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
         hello10KeepAlive, End::keep, answerLast},
    };
}

// Row names become part of the test names, so they must be unique within one table and use only
// letters, digits and underscores. Version10KeepAlive may appear in both tables because the two
// instantiation prefixes differ.
INSTANTIATE_TEST_SUITE_P(ExpectationFailed, EngineTable, testing::ValuesIn(expectationFailedCases()), CaseName());
// Each row here, as in the suite above, runs through all four EngineTable tests, so its expected
// bytes and ending must hold however the request is cut.
INSTANTIATE_TEST_SUITE_P(ExpectContinue, EngineTable, testing::ValuesIn(continueCases()), CaseName());

}  // namespace
}  // namespace enginetable

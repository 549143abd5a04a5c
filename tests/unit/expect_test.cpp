// Expect: any expectation but 100-continue is answered with 417; 100-continue
// never gets "100 Continue" and ends the connection when a body was offered.
#include <string>
#include <vector>

#include "engine_table.hpp"

namespace enginetable {
namespace {

const std::string failed11 =
    "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
const std::string failed10 =
    "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";

std::string post(std::string_view expect, std::size_t declared, std::size_t sent, std::string_view extra = "") {
    std::string out = "POST / HTTP/1.1\r\nHost: x\r\nExpect: ";
    out.append(expect).append("\r\n").append(extra);
    out.append("Content-Length: ").append(std::to_string(declared)).append("\r\n\r\n");
    return out.append(sent, 'b');
}

std::vector<Case> expectationFailedCases() {
    return {
        {"Get", "GET / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n", failed11, End::closed, answerLast},
        {"Head", "HEAD / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n",
         "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n\r\n", End::closed},
        {"Version10", "GET / HTTP/1.0\r\nExpect: foo\r\n\r\n", failed10, End::closed},
        {"Version10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: foo\r\n\r\n", failed10,
         End::closed},
        {"AlmostContinue", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continuex\r\n\r\n", failed11, End::closed},
        {"OtherStatus", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\n\r\n", failed11, End::closed},
        {"UncleanPathNotRedirected", "GET //a HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n", failed11, End::closed},
        {"PipelinedNotAnswered", "GET / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
         failed11, End::closed},
        {"AfterAGreeting", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n",
         hello11 + failed11, End::closed},
        // A short body is read and dropped before the close; a large one is not.
        {"WithBody", post("foo", 5, 5), failed11, End::closed},
        {"WithBodyAndMore", post("foo", 5, 5) + "GET / HTTP/1.1\r\nHost: x\r\n\r\n", failed11, End::closed},
        {"WithChunkedBody",
         "POST / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         failed11, End::closed},
        {"WithLargeBody", post("foo", 300000, 0), failed11, End::halfClosed},
        {"WithBodyAndClose", post("foo", 5, 0, "Connection: close\r\n"), failed11, End::halfClosed},
    };
}

std::vector<Case> continueCases() {
    return {
        // Without a body there is nothing to wait for: an ordinary request.
        {"NoBody", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", hello11, End::open, answerLast},
        {"ZeroLength", post("100-continue", 0, 0), hello11, End::open},
        // With a body: no "100 Continue", the answer closes, the body is read
        // after it, within bounds.
        {"BodySent", post("100-continue", 5, 5), hello11Close, End::closed},
        {"BodyNotSentYet", post("100-continue", 5, 0), hello11Close, End::waiting},
        {"BodyPartlySent", post("100-continue", 5, 3), hello11Close, End::waiting},
        {"BodyThenPipelined", post("100-continue", 5, 5) + "GET / HTTP/1.1\r\nHost: x\r\n\r\n", hello11Close,
         End::closed},
        {"AnyCase", post("100-Continue", 5, 5), hello11Close, End::closed},
        {"BodyOfLimitRead", Bytes::lazy([] { return post("100-continue", 262144, 262144); }), hello11Close, End::closed},
        {"BodyOverLimitNotRead", post("100-continue", 262145, 0), hello11Close, End::halfClosed},
        {"ChunkedBody",
         "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         hello11Close, End::closed},
        {"ChunkedBodyOverLimit",
         "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunkedBody(300000, 65536),
         hello11Close, End::halfClosed},
        {"CloseRequestedBodyNotRead", post("100-continue", 5, 0, "Connection: close\r\n"), hello11Close,
         End::halfClosed},
        {"RedirectBodySent", "POST //a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /a\r\nDate: <date>\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n",
         End::closed},
        // Version 1.0 has no 100-continue: the body rules alone apply.
        {"Version10KeepAlive",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
         hello10KeepAlive, End::open, answerLast},
    };
}

INSTANTIATE_TEST_SUITE_P(ExpectationFailed, EngineTable, testing::ValuesIn(expectationFailedCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(ExpectContinue, EngineTable, testing::ValuesIn(continueCases()), CaseName());

}  // namespace
}  // namespace enginetable

// SPDX-License-Identifier: MIT
// The target "*" (400 for every method but OPTIONS), "OPTIONS *" answered by the
// server itself, and CONNECT, which is never cleaned.
#include <string>
#include <vector>

#include "engine_table.hpp"

namespace enginetable {
namespace {

// Builds three tables of raw requests and hands each to the EngineTable suite. A row pairs the
// bytes sent with the complete answer expected, header order included, and with the state the
// connection must be left in. Answers that several rows share are strings up here, with "<date>"
// standing in for the Date value. Rows whose version or Connection header changes the answer spell
// it out or build it with other arguments.
const std::string star400 = testkit::closingEmpty("400 Bad Request");
// The answer sets Content-Length itself, so it comes before Date.
const std::string options200 = testkit::optionsStar();
// A body too long to read adds the connection's own "Connection: close", after
// Date like every header the connection rules add.
const std::string optionsTooLarge = testkit::optionsStar("1.1", "close");
// Fits only HTTP/1.1 requests whose connection stays open, so the Version10 and Close rows of the
// CONNECT table write out their own 404. The length 19 is the 18 visible characters and spaces of
// the text plus its final newline; a change of text must change it in all three places.
const std::string notFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
    "Date: <date>\r\nContent-Length: 19\r\n\r\n404 page not found\n";

// The header and the body come from the same n, so the message is always framed correctly.
// BodyThenPipelined relies on that: after exactly 20 body bytes the next byte has to be the "G" of
// the following GET.
std::string optionsWithLength(std::size_t n) {
    return "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'b');
}
// Chunked framing declares no total up front, so the size of the body shows only as its chunks are
// read. With n = 4096 and chunk = 1000 the limit isn't a multiple of the chunk size, and the total
// has to be summed across chunks.
std::string optionsChunked(std::size_t n, std::size_t chunk) {
    return "OPTIONS * HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody(n, chunk);
}

// A 400 for "*" doesn't end the connection by itself: the 1.0 request with keep-alive ends in
// End::keep, while the 1.1 rows close. HEAD expects no Content-Length, unlike the 1.0 rows, which
// carry a zero. AfterAGreeting sends three requests but expects two answers, so a server that read
// on past the 400 would fail it with extra bytes.
std::vector<Case> starCases() {
    return {
        {"Get", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", star400, End::close, answerLast},
        {"Post", "POST * HTTP/1.1\r\nHost: x\r\n\r\n", star400, End::close},
        {"Head", "HEAD * HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\n\r\n", End::close},
        {"Version12", "DELETE * HTTP/1.2\r\nHost: x\r\n\r\n", star400, End::close},
        // Version 1.0 gets no "Connection: close" of the router's; the connection
        // rules alone decide.
        {"Version10", "GET * HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
         End::close},
        {"Version10KeepAlive", "GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n", End::keep},
        {"AfterAGreeting", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET * HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         hello11 + star400, End::close},
    };
}

// The limit is tested from both sides: 4096 bytes give a plain 200 and End::keep, 4097 give the
// closing answer and End::linger, for either framing.
std::vector<Case> optionsCases() {
    // The declared length alone can settle the matter: 1000000 with no body byte sent is answered
    // at once, but 5 bytes of a declared 10 get no output and End::waiting, since that body is
    // within the limit. ChunkedOverLimit uses chunks that are each below the limit,
    // ChunkedOverLimitInOneChunk a single one above it. In ChunkedWithTrailer the chunk extension
    // and the trailer must be consumed with the body for the connection to stay usable.
    return {
        {"NoBody", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", options200, End::keep, answerLast},
        {"Version10", "OPTIONS * HTTP/1.0\r\n\r\n", testkit::optionsStar("1.0"), End::close},
        {"Version10KeepAlive", "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         testkit::optionsStar("1.0", "keep-alive"), End::keep},
        {"Close", "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", testkit::optionsStar("1.1", "close"),
         End::close},
        {"PathTargetIsRouted", "OPTIONS /a HTTP/1.1\r\nHost: x\r\n\r\n", hello11, End::keep},

        // Up to 4096 body bytes are read before the answer.
        {"ShortBody", optionsWithLength(10), options200, End::keep, answerLast},
        {"BodyOfLimit", optionsWithLength(4096), options200, End::keep, answerLast},
        {"ChunkedBodyOfLimit", optionsChunked(4096, 1000), options200, End::keep, answerLast},
        {"ChunkedWithTrailer",
         "OPTIONS * HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n",
         options200, End::keep, answerLast},
        {"BodyThenPipelined", optionsWithLength(20) + "GET / HTTP/1.1\r\nHost: x\r\n\r\n", options200 + hello11,
         End::keep},
        // A longer one adds "Connection: close", and the connection is half-closed.
        {"BodyOverLimit", optionsWithLength(4097), optionsTooLarge, End::linger},
        {"BodyFarOverLimit", optionsWithLength(10000), optionsTooLarge, End::linger},
        {"DeclaredOverLimitNotSent", "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n",
         optionsTooLarge, End::linger},
        {"ChunkedOverLimit", optionsChunked(4097, 1000), optionsTooLarge, End::linger},
        {"ChunkedOverLimitInOneChunk", optionsChunked(5000, 5000), optionsTooLarge, End::linger},
        {"ChunkedFarOverLimit", optionsChunked(10000, 1000), optionsTooLarge, End::linger},
        {"Version10KeepAliveOverLimit", "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5000\r\n\r\n",
         testkit::optionsStar("1.0", "close"), End::linger},
        {"BodyStillComing", "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345", "", End::waiting},
    };
}

// The status decides what happens to the connection. Authority targets get a 404, which opens no
// tunnel, so PipelinedWithGreeting still expects the GET behind it to be answered. Path targets
// get the greeting and End::linger, and the GET in PathTargetThenRequest must leave no trace in
// the output. HeadIsNoTunnel sends the same pair with HEAD in place of CONNECT and expects both
// answers, which ties the rule to the method.
std::vector<Case> connectCases() {
    return {
        {"AuthorityForm", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", notFound, End::keep,
         answerLast},
        {"AuthorityFormWithoutHost", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", notFound, End::keep},
        {"HostOnly", "CONNECT example.com HTTP/1.1\r\nHost: x\r\n\r\n", notFound, End::keep},
        {"Ipv6Authority", "CONNECT [::1]:443 HTTP/1.1\r\nHost: x\r\n\r\n", notFound, End::keep},
        {"AuthorityWithBody", "CONNECT example.com:443 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd", notFound,
         End::keep, answerLast},
        {"Version10", "CONNECT example.com:443 HTTP/1.0\r\n\r\n",
         "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Date: <date>\r\nContent-Length: 19\r\n\r\n404 page not found\n",
         End::close},
        {"Close", "CONNECT example.com:443 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Date: <date>\r\nContent-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n",
         End::close},
        // A path target reaches the handler, and is not cleaned first. Its 2xx
        // would make a proxy in front a tunnel: the connection ends after it,
        // and what follows is never read as a request.
        {"PathTarget", "CONNECT /a HTTP/1.1\r\nHost: x\r\n\r\n", hello11Close, End::linger},
        {"PathTargetWithoutHost", "CONNECT /a HTTP/1.1\r\n\r\n", hello11Close, End::linger},
        {"UncleanPathNotRedirected", "CONNECT /a/../b HTTP/1.1\r\nHost: x\r\n\r\n", hello11Close, End::linger},
        {"DoubleSlashNotRedirected", "CONNECT //x HTTP/1.1\r\nHost: x\r\n\r\n", hello11Close, End::linger},
        {"PathTargetThenRequest", "CONNECT /a HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
         hello11Close, End::linger},
        {"PathTargetVersion10", "CONNECT /a HTTP/1.0\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", hello10, End::linger},
        {"PathTargetVersion10KeepAlive", "CONNECT /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", hello10Close,
         End::linger},
        {"HeadIsNoTunnel", "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", head11 + hello11,
         End::keep},
        {"PipelinedWithGreeting",
         "CONNECT example.com:443 HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", notFound + hello11,
         End::keep},
    };
}

// GoogleTest evaluates the table expression when it registers the tests from main, so the strings
// above are already built by then. Row names must be unique within one instantiation; the separate
// prefixes let "Version10" appear in all three tables.
INSTANTIATE_TEST_SUITE_P(Star, EngineTable, testing::ValuesIn(starCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(OptionsStar, EngineTable, testing::ValuesIn(optionsCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(Connect, EngineTable, testing::ValuesIn(connectCases()), CaseName());

}  // namespace
}  // namespace enginetable

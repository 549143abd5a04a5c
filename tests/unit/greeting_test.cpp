// SPDX-License-Identifier: MIT
// The greeting as the handler's answers are completed: status line by version,
// header order, keep-alive and close, pipelining.
#include <ctime>
#include <string>
#include <vector>

#include "engine_table.hpp"

namespace enginetable {
namespace {

// Joins the copies end to end; a count of zero or less gives an empty string. The row of 3000
// pipelined requests repeats a 27-byte request, so it sends 81000 bytes.
std::string repeat(const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
}

// A row holds its name, the bytes sent, the exact bytes expected back and whether the connection
// is then kept or closed; some add answerLast. For pipelined rows the expected bytes are the
// single answers joined in request order. In PipelinedUntilClose the second request asks to close,
// so the third adds nothing to the expected output. The lazy rows capture nothing, so they don't
// depend on this function's locals.
std::vector<Case> greetingCases() {
    const std::string head10KeepAlive = testkit::greetingHead("1.0", "keep-alive");
    return {
        {"Get11", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", hello11, End::keep, answerLast},
        {"GetWithClientHeaders",
         "GET /anything HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: curl/8.5.0\r\nAccept: */*\r\n"
         "Accept-Encoding: gzip, deflate\r\nX-Empty:\r\n\r\n",
         hello11, End::keep, answerLast},
        {"Head11", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", head11, End::keep, answerLast},
        {"HeadWithZeroLength", "HEAD /h HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", head11, End::keep},
        {"PostShortBody", "POST /any/path?x=1&y=2 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", hello11,
         End::keep, answerLast},
        {"GetZeroLength", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", hello11, End::keep},
        {"MadeUpMethod", "FROBNICATE /a HTTP/1.1\r\nHost: x\r\n\r\n", hello11, End::keep},
        {"LowerCaseMethod", "get /a HTTP/1.1\r\nHost: x\r\n\r\n", hello11, End::keep},
        {"TrailingSlashIsClean", "GET /a/ HTTP/1.1\r\nHost: x\r\n\r\n", hello11, End::keep},
        {"H2cUpgradeGetsGreeting",
         "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
         "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n",
         hello11, End::keep},

        // Version 1.0 closes unless it asks for keep-alive.
        {"Get10", "GET / HTTP/1.0\r\n\r\n", hello10, End::close, answerLast},
        {"Get10WithHost", "GET / HTTP/1.0\r\nHost: x\r\n\r\n", hello10, End::close},
        {"Get10Close", "GET / HTTP/1.0\r\nConnection: close\r\n\r\n", hello10, End::close},
        {"Get10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", hello10KeepAlive, End::keep},
        {"Get10KeepAliveAnyCase", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", hello10KeepAlive, End::keep},
        {"Get10KeepAliveInList", "GET / HTTP/1.0\r\nConnection: foo, KEEP-ALIVE\r\n\r\n", hello10KeepAlive, End::keep},
        {"Head10KeepAlive", "HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", head10KeepAlive, End::keep},
        {"Head10", "HEAD / HTTP/1.0\r\n\r\n", testkit::greetingHead("1.0"), End::close},

        // Version 1.1 stays open unless it asks to close.
        {"Get11Close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", hello11Close, End::close},
        {"Get11CloseAnyCase", "GET / HTTP/1.1\r\nHost: x\r\nConnection: CLOSE\r\n\r\n", hello11Close, End::close},
        {"Get11CloseInList", "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Close\r\n\r\n", hello11Close,
         End::close},
        {"Get11CloseOnSecondLine", "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
         hello11Close, End::close},
        {"Get11KeepAliveChangesNothing", "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", hello11,
         End::keep},
        {"Head11Close", "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         testkit::greetingHead("1.1", "close"), End::close},
        {"Version12CountsAs11", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", hello11, End::keep},
        {"Version12Close", "GET / HTTP/1.2\r\nHost: x\r\nConnection: close\r\n\r\n", hello11Close, End::close},
        {"BareLineFeeds", "GET / HTTP/1.1\nHost: x\n\n", hello11, End::keep},

        // Pipelined requests are answered one at a time, in order.
        {"PipelinedMixed",
         "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
         "HEAD /2 HTTP/1.1\r\nHost: x\r\n\r\n"
         "POST /3 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
         "GET /4 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
         "HEAD /5 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         hello11 + head11 + hello11 + hello10KeepAlive + head10KeepAlive, End::keep},
        {"PipelinedUntilClose",
         "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
         "GET /2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
         "GET /3 HTTP/1.1\r\nHost: x\r\n\r\n",
         hello11 + hello11Close, End::close},
        {"Pipelined10EndsTheConnection", "GET / HTTP/1.0\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", hello10,
         End::close},
        // More answers than one batch of output holds.
        {"ThreeThousandPipelined", Bytes::lazy([] { return repeat("GET / HTTP/1.1\r\nHost: x\r\n\r\n", 3000); }),
         Bytes::lazy([] { return repeat(hello11, 3000); }), End::keep},
    };
}

// GoogleTest calls greetingCases() when it registers the parameterized tests, not during static
// initialization, so namespace-scope objects the rows read are already set up. ValuesIn copies the
// rows out of the temporary vector.
INSTANTIATE_TEST_SUITE_P(Greeting, EngineTable, testing::ValuesIn(greetingCases()), CaseName());

// The Date value is the current time in UTC, not a cached or local one.
TEST(GreetingDate, IsTheCurrentTimeInUtc) {
    http::detail::MemoryDriver engine(greetingRouter());
    http::detail::Connection* c = engine.open();
    std::string out;
    // The clock is read on both sides of feed, so a slow run widens the accepted range instead of
    // failing the test.
    const std::time_t before = std::time(nullptr);
    engine.feed(c, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", out);
    const std::time_t after = std::time(nullptr);
    engine.close(c);

    // The leading line break ties the match to the start of a header line, so "Date: " inside
    // another name or value isn't found.
    const std::size_t at = out.find("\r\nDate: ");
    ASSERT_NE(std::string::npos, at) << out;
    // The 8 skips the line break and "Date: "; 29 is the length of a date such as "Sun, 06 Nov
    // 1994 08:49:37 GMT". The assertion above must come first: npos + 8 would wrap round to 7.
    const std::string value = out.substr(at + 8, 29);
    std::tm tm{};
    const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    ASSERT_NE(nullptr, end) << value;
    // strptime also takes a one-digit day. "Sun, 6 Nov 1994 08:49:37 GMT" has only 28 characters,
    // so the slice would end in a carriage return and fail here.
    EXPECT_EQ('\0', *end) << value;
    // timegm reads the fields as UTC, where mktime would shift them by the local zone. It also
    // recomputes tm_wday from the date, replacing what strptime took from the text.
    const std::time_t sent = timegm(&tm);
    // The engine may read a coarse clock: allow a second either way.
    EXPECT_GE(sent, before - 1) << value;
    // With before at 1000 and after at 1002, values from 999 to 1003 pass.
    EXPECT_LE(sent, after + 1) << value;

    // Room for a three-letter weekday and its terminating NUL.
    char expectedDay[4] = {};
    // This must follow timegm: until then tm_wday is just the weekday that was sent, and the
    // comparison would prove nothing. For "Mon, 06 Nov 1994" it now yields "Sun", and the test
    // fails.
    std::strftime(expectedDay, sizeof expectedDay, "%a", &tm);
    EXPECT_EQ(std::string(expectedDay), value.substr(0, 3)) << "the weekday must match the date";
}

}  // namespace
}  // namespace enginetable

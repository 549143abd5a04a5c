// SPDX-License-Identifier: MIT
// Framing faults once answered wrongly, and an answer that once went out on the
// wrong connection.
#include "engine_table.hpp"

namespace enginetable {
namespace {
const std::string bad = refusal("400 Bad Request");
std::vector<Case> faultCases() {
    return {
        {"ChunkedWithConflictingLengths",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\nContent-Length: "
         "6\r\n\r\n0\r\n\r\n",
         bad, End::close},
        {"ChunkedWithBadLength",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: abc\r\n\r\n0\r\n\r\n", bad,
         End::close},
        {"HeadChunkedWithLength",
         "HEAD / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", bad,
         End::close},
        {"LengthTwentyDigitsLeadingZeros",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 00000000000000000001\r\n\r\nh", hello11, End::keep},
    };
}
INSTANTIATE_TEST_SUITE_P(FramingRegression, EngineTable, testing::ValuesIn(faultCases()), CaseName());

// The peer ends its input inside a body: whatever the cut connection gets, the
// next connection on the same engine must get exactly its own answer.
TEST(CutShortBody, AnswerStaysOnItsOwnConnection) {
    for (const char* cut : {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhel",
                            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
                            "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhel"}) {
        SCOPED_TRACE(cut);
        http::detail::MemoryDriver e(greetingRouter());
        auto* a = e.open();
        std::string out;
        e.feed(a, cut, out);
        EXPECT_EQ(e.end(a, out), http::detail::Outcome::close);
        // The body ended early: the answer still goes out, and says the connection ends.
        EXPECT_NE(maskDates(out).find("Connection: close\r\n\r\n"), std::string::npos) << out;
        e.close(a);
        auto* b = e.open();
        std::string next;
        e.feed(b, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", next);
        EXPECT_TRUE(sameBytes(hello11, maskDates(next)));
        e.close(b);
    }
}
}  // namespace
}  // namespace enginetable

// SPDX-License-Identifier: MIT
// Formatted printing into the response writer takes a format and no arguments:
// "%%" is one percent sign, and every other byte, a lone '%' included, is
// written as it stands. Each row's format is printed by a handler, and the
// body on the wire is what the row expects.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine_table.hpp"
#include "http/detail/memory_driver.hpp"

namespace enginetable {
namespace {

struct FormatCase {
    std::string name;
    std::string format;
    std::string body;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

std::string_view currentFormat;
http::WriteResult lastResult;

void printFormat(http::ResponseWriter& w, const http::Request&) { lastResult = http::fprintf(w, currentFormat); }

class Format : public testing::TestWithParam<FormatCase> {};

TEST_P(Format, WritesTheFormatAsItStands) {
    const FormatCase& c = GetParam();
    http::Router routes;
    routes.handle("/", printFormat);
    http::detail::MemoryDriver engine(routes);
    http::detail::Connection* conn = engine.open();
    currentFormat = c.format;
    std::string out;
    engine.feed(conn, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", out);
    engine.close(conn);

    EXPECT_FALSE(lastResult.err) << lastResult.err.text();
    EXPECT_EQ(c.body.size(), lastResult.n);
    const std::size_t at = out.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, at) << printable(out);
    EXPECT_TRUE(sameBytes(c.body, std::string_view(out).substr(at + 4)));
    EXPECT_NE(std::string::npos, out.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"))
        << printable(out);
}

INSTANTIATE_TEST_SUITE_P(
    Printing, Format,
    testing::Values(FormatCase{"Plain", "Hello World!", "Hello World!"}, FormatCase{"DoublePercent", "100%%", "100%"},
                    FormatCase{"DoublePercentFirst", "%%off", "%off"}, FormatCase{"FourPercents", "%%%%", "%%"},
                    FormatCase{"ThreePercents", "%%%", "%%"}, FormatCase{"LonePercentAtEnd", "50%", "50%"},
                    FormatCase{"LonePercentAlone", "%", "%"}, FormatCase{"VerbWithoutArgument", "a %v b", "a %v b"},
                    FormatCase{"VerbsOfEveryKind", "%d%s%x%q", "%d%s%x%q"},
                    FormatCase{"VerbThenDoublePercent", "%s%%", "%s%"}),
    [](const testing::TestParamInfo<FormatCase>& p) { return p.param.name; });

}  // namespace
}  // namespace enginetable

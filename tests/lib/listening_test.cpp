// The wildcard address serves both families of loopback.
#include <gtest/gtest.h>

#include <string>

#include "date_mask.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using socktest::maskDate;

bool hostHasIpv6Loopback() {
    auto probe = socktest::RawClient::connectTo(socktest::loopback6, 9);
    // Refused means ::1 exists; anything else (no route, no family) means it doesn't.
    return probe.connected() || probe.error().find("refused") != std::string::npos;
}

TEST(Wildcard, ServesIpv4AndIpv6Loopback) {
    const int port = libtest::wildcardPort();
    for (const char* host : {socktest::loopback4, socktest::loopback6}) {
        SCOPED_TRACE(host);
        if (std::string(host) == socktest::loopback6 && !hostHasIpv6Loopback()) {
            GTEST_SKIP() << "this host has no IPv6 loopback";
        }
        auto c = socktest::RawClient::connectTo(host, port);
        ASSERT_TRUE(c.connected()) << c.error();
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(c.send("GET /anything HTTP/1.1\r\nHost: localhost\r\n\r\n"));
            socktest::ReadResult r = c.readAtLeast(socktest::wireSize(libtest::greeting()));
            EXPECT_EQ(maskDate(r.bytes), libtest::greeting());
            EXPECT_EQ(r.end, socktest::End::open);
        }
    }
}

}  // namespace

// SPDX-License-Identifier: MIT
// The wildcard address serves both families of loopback.
#include <gtest/gtest.h>

#include <string>

#include "answers.hpp"
#include "in_process_server.hpp"
#include "raw_client.hpp"

namespace {

using testkit::maskDate;

// The probe goes to port 9 rather than the server's own port, so a server that fails to listen on
// IPv6 fails the test instead of skipping it.
bool hostHasIpv6Loopback() {
    auto probe = testkit::RawClient::connectTo(testkit::loopback6, 9);
    // Refused means ::1 exists; anything else (no route, no family) means it doesn't.
    return probe.connected() || probe.error().find("refused") != std::string::npos;
}

TEST(Wildcard, ServesIpv4AndIpv6Loopback) {
    const int port = testkit::wildcardPort();
    for (const char* host : {testkit::loopback4, testkit::loopback6}) {
        SCOPED_TRACE(host);
        // Wrapping host in std::string compares text, not pointers. The skip leaves the whole
        // test, so IPv4 comes first in the list and is already checked by then.
        if (std::string(host) == testkit::loopback6 && !hostHasIpv6Loopback()) {
            GTEST_SKIP() << "this host has no IPv6 loopback";
        }
        auto c = testkit::RawClient::connectTo(host, port);
        ASSERT_TRUE(c.connected()) << c.error();
        // The second round reuses the connection, so it passes only if the first answer left it
        // open.
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(c.send("GET /anything HTTP/1.1\r\nHost: localhost\r\n\r\n"));
            testkit::ReadResult r = c.readAtLeast(testkit::wireSize(testkit::greeting()));
            EXPECT_EQ(maskDate(r.bytes), testkit::greeting());
            EXPECT_EQ(r.end, testkit::End::open);
        }
    }
}

}  // namespace

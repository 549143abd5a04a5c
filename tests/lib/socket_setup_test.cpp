// SPDX-License-Identifier: MIT
// How the listening socket and each accepted connection are set up. The
// server runs in this process, so its descriptors can be looked at directly.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "answers.hpp"
#include "in_process_server.hpp"
#include "raw_client.hpp"

namespace {

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    if (getsockopt(fd, level, name, &value, &len) != 0) return -1;
    return value;
}

int portOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    return -1;
}

int ownPort(int fd) {
    sockaddr_storage own{};
    socklen_t len = sizeof own;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0) return -1;
    return portOf(own);
}

// The first socket of this process, `skip` aside, for which `match` holds.
template <typename Match>
int findSocket(int skip, Match match) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    while (dirent* e = readdir(dir)) {
        int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == skip || fd == dirfd(dir)) continue;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        if (match(fd)) {
            found = fd;
            break;
        }
    }
    closedir(dir);
    return found;
}

// The server's end of `client`: the socket in this process on the server's
// port whose peer port is the client's own (an IPv4 client shows up there
// with a mapped IPv6 address, so ports are what is compared).
int serverEndOf(const testkit::RawClient& client, int serverPort) {
    const int clientPort = ownPort(client.fd());
    if (clientPort < 0) return -1;
    return findSocket(client.fd(), [&](int fd) {
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) return false;
        return portOf(peer) == clientPort && ownPort(fd) == serverPort;
    });
}

// The listening socket of this process bound to `port`.
int listenerOn(int port) {
    return findSocket(-1, [&](int fd) { return intOption(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1 && ownPort(fd) == port; });
}

TEST(SocketSetup, WildcardListener) {
    const int fd = listenerOn(testkit::wildcardPort());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    if (bound.ss_family == AF_INET6) {
        // One socket for both families: IPv4 comes in mapped.
        EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&bound);
        EXPECT_EQ(std::memcmp(&sin6->sin6_addr, &in6addr_any, sizeof in6addr_any), 0);
    } else {
        ASSERT_EQ(bound.ss_family, AF_INET);
        EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&bound)->sin_addr.s_addr, htonl(INADDR_ANY));
    }
}

TEST(SocketSetup, AcceptedConnection) {
    for (const char* host : {testkit::loopback4, testkit::loopback6}) {
        SCOPED_TRACE(host);
        auto c = testkit::RawClient::connectTo(host, testkit::wildcardPort());
        if (!c.connected() && std::string(host) == testkit::loopback6) GTEST_SKIP() << c.error();
        ASSERT_TRUE(c.connected()) << c.error();
        // After an answer the connection has surely been accepted and set up.
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        ASSERT_EQ(testkit::maskDate(c.readAtLeast(testkit::wireSize(testkit::greeting())).bytes), testkit::greeting());
        const int fd = serverEndOf(c, testkit::wildcardPort());
        ASSERT_GE(fd, 0) << "the server's end of the connection wasn't found";
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    }
}

}  // namespace

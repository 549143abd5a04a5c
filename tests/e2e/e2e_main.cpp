// SPDX-License-Identifier: MIT
// The server under test takes port 8080. These tests run only in a network
// namespace of their own (see in_private_network.sh), never beside whatever
// else uses that port on the machine.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Set by in_private_network.sh once the namespace is made.
bool inPrivateNetwork() {
    const char* mark = std::getenv("GREETING_E2E_PRIVATE_NETWORK");
    return mark != nullptr && std::strcmp(mark, "1") == 0;
}

// A new namespace has its loopback down; up, it has 127.0.0.1 and ::1.
bool bringUpLoopback() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (up && !(ifr.ifr_flags & IFF_UP)) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(fd);
    return up;
}

bool listingOnly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const bool listing = listingOnly(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    if (!listing && !inPrivateNetwork()) {
        std::fprintf(stderr,
                     "refusing to run in the machine's own network namespace: port 8080 may be taken.\n"
                     "Run it through tests/e2e/in_private_network.sh.\n");
        return 2;
    }
    if (!listing && !bringUpLoopback()) {
        std::perror("bringing up loopback");
        return 2;
    }
    return RUN_ALL_TESTS();
}

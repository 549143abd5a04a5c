// The server under test takes port 8080. These tests run only in a network
// namespace of their own (see in_private_network.sh), never beside whatever
// else uses that port on the machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Set by in_private_network.sh once the namespace is made.
bool inPrivateNetwork() {
    const char* mark = std::getenv("GREETING_E2E_PRIVATE_NETWORK");
    return mark != nullptr && std::strcmp(mark, "1") == 0;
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
    return RUN_ALL_TESTS();
}

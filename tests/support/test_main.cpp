// Shared main of every test executable: a fixed random seed, the logger routed
// to a capture the tests can read, and an exit that never waits on threads a
// test left running (as the program's own exit).
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>

int main(int argc, char** argv) {
    cv::setRNGSeed(12345);
    std::srand(12345);
    testing::InitGoogleTest(&argc, argv);
    kw::test::init_test_environment(argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}

// Shared main of every test executable: fixed random seeds, and an exit that
// never waits on threads a test left running (as the program's own exit).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>

int main(int argc, char** argv) {
    cv::setRNGSeed(12345);
    std::srand(12345);
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}

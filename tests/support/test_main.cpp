// Shared main of every test executable: fixed random seeds, and an exit that
// never waits on threads a test left running (as the program's own exit).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#ifdef KW_TEST_SEED_OPENCV
#include <opencv2/core.hpp>
#endif

#include "tests/support/sanitizers.h"

#ifdef KW_TEST_UNDER_ASAN
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
#ifdef KW_TEST_SEED_OPENCV
    cv::setRNGSeed(12345);
#endif
    std::srand(12345);
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
#ifdef KW_TEST_UNDER_ASAN
    // _Exit skips the leak check the address sanitizer makes at exit.
    if (__lsan_do_recoverable_leak_check() != 0 && rc == 0) rc = 1;
#endif
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}

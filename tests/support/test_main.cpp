// Shared main of every test executable: fixed random seeds, and an exit that
// never waits on threads a test left running (as the program's own exit).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KW_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KW_LEAK_CHECK)
#define KW_LEAK_CHECK 1
#endif
#ifdef KW_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    cv::setRNGSeed(12345);
    std::srand(12345);
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
#ifdef KW_LEAK_CHECK
    // _Exit skips the leak check the address sanitizer makes at exit.
    if (__lsan_do_recoverable_leak_check() != 0 && rc == 0) rc = 1;
#endif
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}

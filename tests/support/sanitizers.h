// Whether this test executable is built with the address sanitizer (clang and
// GCC spell it differently): KW_TEST_UNDER_ASAN is then defined.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KW_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KW_TEST_UNDER_ASAN)
#define KW_TEST_UNDER_ASAN 1
#endif

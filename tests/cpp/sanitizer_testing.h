#pragma once
// Which sanitizer the test binary is built with, for the few tests one cannot run under:
// fork tests (a sanitizer's locks and threads do not survive a fork of a busy process) and
// tests that race on their input on purpose.
#include <gtest/gtest.h>

namespace tervane::sanitizers {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace tervane::sanitizers

// Skips the current test in a build with ThreadSanitizer, giving the reason.
#define TERVANE_SKIP_UNDER_TSAN(why) \
  do {                                                           \
    if (::tervane::sanitizers::kThreadSanitizer) GTEST_SKIP() << (why); \
  } while (false)

// Skips the current test in a build with AddressSanitizer, giving the reason.
#define TERVANE_SKIP_UNDER_ASAN(why)                                      \
  do {                                                                    \
    if (::tervane::sanitizers::kAddressSanitizer) GTEST_SKIP() << (why); \
  } while (false)

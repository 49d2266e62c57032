#pragma once

// Whether this build runs under ASan or TSan, which make every instruction and allocation several
// times slower and hold freed memory back.

namespace ostrel::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)  // g++
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)  // clang
inline constexpr bool kSanitizedBuild =
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace ostrel::test

// Whether this build runs under AddressSanitizer or ThreadSanitizer (GCC says so with
// __SANITIZE_*__, clang with __has_feature): their runtimes own SIGSEGV and the signal
// machinery, so what relies on a fault handler of its own steps aside under them; and
// under ThreadSanitizer alone, whose runtime wraps more of the calls.
#pragma once

namespace boardsim {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif
#else
constexpr bool kUnderSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

}  // namespace boardsim

#pragma once

// Whether the tests run under ThreadSanitizer, which refuses a thread started in a child forked from
// a process that has threads of its own: a test whose child builds a machine (and so its device
// thread) is skipped there, the plain and AddressSanitizer runs covering it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool under_thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool under_thread_sanitizer = true;
#else
inline constexpr bool under_thread_sanitizer = false;
#endif
#else
inline constexpr bool under_thread_sanitizer = false;
#endif

inline constexpr const char* forked_machine_skip =
    "the child builds a machine, whose device thread ThreadSanitizer refuses after fork; the plain and "
    "AddressSanitizer runs cover the case";

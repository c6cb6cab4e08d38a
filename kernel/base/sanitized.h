// Which sanitizer a build runs under, for the few places that must know:
// sanitizers reserve address space and keep freed memory, so limits and
// sizes measured in such a build mean something else.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define NORVEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORVEL_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define NORVEL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NORVEL_TSAN 1
#endif
#endif

#if defined(NORVEL_ASAN) || defined(NORVEL_TSAN)
#define NORVEL_SANITIZED 1
#endif

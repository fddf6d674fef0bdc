// Whether this test program (and the processes built beside it) runs under
// the thread sanitizer, whose checks cost time and whose shadow memory
// grows with every byte a process touches.
#ifndef KO_TESTS_SUPPORT_SANITIZER_BUILD_H
#define KO_TESTS_SUPPORT_SANITIZER_BUILD_H

#if defined(__SANITIZE_THREAD__)
#define KO_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KO_TEST_UNDER_TSAN 1
#endif
#endif
#ifndef KO_TEST_UNDER_TSAN
#define KO_TEST_UNDER_TSAN 0
#endif

#endif  // KO_TESTS_SUPPORT_SANITIZER_BUILD_H

/* A library for the dispatcher tests to open by name. */
#include <stdatomic.h>

#if defined(_WIN32)
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

static atomic_int version_calls;

EXPORT int kotest_alpha(void) {
  return 42;
}
EXPORT int kotest_beta(int x) {
  return x * 2;
}
EXPORT int kotest_get_version(unsigned int *version) {
  atomic_fetch_add(&version_calls, 1);
  *version = 0x0102u;
  return 0;
}
EXPORT int kotest_version_calls(void) {
  return atomic_load(&version_calls);
}

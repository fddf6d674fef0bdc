// Text helpers of the agent's utility library.
#include "ko_utils_string.h"

namespace {

unsigned char lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

}  // namespace

extern "C" int ko_stricmp(const char *a, const char *b, size_t count) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  for (size_t i = 0; i < count; ++i) {
    unsigned char x = lower(static_cast<unsigned char>(a[i]));
    unsigned char y = lower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

/*
 * Copies and compares text with ASCII letters folded to lower case. Both functions fold byte by
 * byte through one helper, independent of the locale.
 */
#include "ko_utils_string.h"

#include <cstdlib>
#include <cstring>
#include "utils/common/ko_alloc.h"

namespace {

// Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay intact.
unsigned char lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

}  // namespace

extern "C" char *ko_str_lower(const char *text) {
  if (text == nullptr) return nullptr;
  const std::size_t len = std::strlen(text);
  char *copy = static_cast<char *>(ko::mem_malloc(len + 1));
  if (copy == nullptr) return nullptr;
  // Runs to len inclusive, which copies the terminating NUL as well.
  for (std::size_t i = 0; i <= len; ++i) {
    copy[i] = static_cast<char>(lower(static_cast<unsigned char>(text[i])));
  }
  return copy;
}

// "ABC" and "abd" are equal for a count of 2 and give -1 for 3. Two null texts are equal.
extern "C" int ko_stricmp(const char *a, const char *b, std::size_t count) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char ca = lower(static_cast<unsigned char>(a[i]));
    const unsigned char cb = lower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
    // Both texts end here together; reading on would pass their ends.
    if (ca == '\0') return 0;
  }
  return 0;
}

/*
 * Measures both strings, grows the caller's buffer once to the full size, then copies the pieces
 * in, so a failed growth is noticed before any byte is written.
 */
#include "ko_utils_path.h"

#include <cstring>

#include "ko/ko_result.h"

namespace {

#if defined(_WIN32)
constexpr char kPlatformSeparator = '\\';
#else
constexpr char kPlatformSeparator = '/';
#endif

// Both slashes count on every platform, so a base ending in '\' gets no second separator on Linux
// either.
bool is_separator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

extern "C" int form_path(ko_temp_buffer_t *out, const char *base, const char *name,
                         int datastore_separator) {
  if (out == nullptr || base == nullptr || name == nullptr) return KO_ERROR_BAD_ARGUMENT;
  const char separator = datastore_separator != 0 ? '\\' : kPlatformSeparator;
  const size_t base_len = std::strlen(base);
  const size_t name_len = std::strlen(name);
  const bool add_separator = name_len > 0 && base_len > 0 && !is_separator(base[base_len - 1]);
  const size_t total = base_len + (add_separator ? 1 : 0) + name_len;

  // "/etc/ko.d" and "X" give total 9 + 1 + 1 = 11, so 12 bytes with the terminator.
  ko_temp_buffer_reserve(out, total + 1);
  if (ko_temp_buffer_capacity(out) < total + 1) return KO_ERROR_NO_MEMORY;
  char *dst = static_cast<char *>(ko_temp_buffer_get(out));
  std::memmove(dst, base, base_len);
  size_t at = base_len;
  if (add_separator) dst[at++] = separator;
  std::memmove(dst + at, name, name_len);
  dst[total] = '\0';
  return KO_OK;
}

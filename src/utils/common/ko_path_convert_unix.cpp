// Path text on Linux is already UTF-8: the conversions are bounded copies.
#include <cstring>

#include "ko/ko_text_conversion.h"

namespace {

// Copies src into dst (len bytes, the rest zero-filled). A source that does not
// fit with its terminator is refused and leaves dst the empty text.
int copy_path(char *dst, std::size_t len, const char *src) {
  if (dst == nullptr || src == nullptr || len == 0) return KO_ERROR_BAD_ARGUMENT;
  const std::size_t n = strnlen(src, len);
  if (n == len) {
    dst[0] = '\0';
    return KO_ERROR_BAD_ARGUMENT;
  }
  std::memmove(dst, src, n);
  std::memset(dst + n, 0, len - n);
  return KO_OK;
}

}  // namespace

extern "C" {

KO_API int ko_path_convert_ansi_char_to_utf8(char *dst, size_t len, const char *src) {
  return copy_path(dst, len, src);
}

KO_API int ko_path_convert_utf8_to_ansi_char(char *dst, size_t len, const char *src) {
  return copy_path(dst, len, src);
}

}  // extern "C"

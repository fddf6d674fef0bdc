// Path text on Windows: the callers hold UTF-8, the ANSI file functions take
// the process's ANSI code page. Both directions go through UTF-16 in buffers
// of the platform's path limit.
#include <windows.h>

#include <cstring>

#include "ko/ko_text_conversion.h"

namespace {

constexpr int kPathLimit = MAX_PATH;  // 260, the terminator included

// Converts src from code page `from` to code page `to` into dst like strncpy,
// but never leaves dst without a terminator: a result that does not fit in len
// bytes with its zero is refused and dst becomes the empty text.
int convert_path(char *dst, std::size_t len, const char *src, UINT from, UINT to) {
  if (dst == nullptr || src == nullptr || len == 0) return -1;
  wchar_t wide[kPathLimit];
  const int chars = MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, src, -1, wide, kPathLimit);
  // chars counts the terminator: 1 is the empty text.
  if (chars <= 1) {
    dst[0] = '\0';
    return -1;
  }
  char narrow[kPathLimit];
  // No best fit: a character the code page lacks must not turn into a
  // look-alike that names another file.
  const DWORD flags = to == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL lossy = FALSE;
  const int bytes = WideCharToMultiByte(to, flags, wide, -1, narrow, kPathLimit, nullptr,
                                        to == CP_UTF8 ? nullptr : &lossy);
  // A character the ANSI code page cannot hold would name another file.
  if (bytes <= 1 || lossy || static_cast<std::size_t>(bytes) > len) {
    dst[0] = '\0';
    return -1;
  }
  std::memcpy(dst, narrow, static_cast<std::size_t>(bytes));
  std::memset(dst + bytes, 0, len - static_cast<std::size_t>(bytes));
  return 0;
}

}  // namespace

extern "C" {

KO_API int ko_path_convert_utf8_to_ansi_char(char *dst, size_t len, const char *src) {
  return convert_path(dst, len, src, CP_UTF8, CP_ACP);
}

KO_API int ko_path_convert_ansi_char_to_utf8(char *dst, size_t len, const char *src) {
  return convert_path(dst, len, src, CP_ACP, CP_UTF8);
}

}  // extern "C"

// UTF-8 <-> UTF-16 through the platform's converters. The counting forms
// measure exactly and write no terminator; the temp-buffer forms write one.
// Input that is not valid text fails the whole conversion: the converters run
// with their strict flags, so a caller never receives replacement characters.
#include <windows.h>

#include <climits>
#include <cstring>
#include <cwchar>

#include "ko/ko_text_conversion.h"

namespace {

// The converters take int counts. A larger size is cut to INT_MAX, since a plain cast could turn
// it negative.
int clamp_count(std::size_t n) {
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// Count 0 asks the converters to go up to and including the terminator.
int source_count(std::size_t n) {
  return n == 0 ? -1 : static_cast<int>(n);
}

// Without a destination the converter only counts: it answers the bytes needed, or 0 when src
// holds an unpaired surrogate.
int measure_utf8(const wchar_t *src, int count) {
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, src, count, nullptr, 0, nullptr,
                             nullptr);
}

// Answers UTF-16 units, not bytes or code points: the four bytes of U+1F600 measure as 2.
int measure_wide(const char *src, int count) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, src, count, nullptr, 0);
}

}  // namespace

extern "C" {

KO_API ptrdiff_t ko_wide_char_to_utf8(char *dst, size_t dst_size, const wchar_t *src,
                                      size_t src_count) {
  // The upper bound keeps the cast in source_count within int, where a negative count would mean
  // "up to the terminator".
  if (src == nullptr || src_count >= INT_MAX) return -1;
  const int size = measure_utf8(src, source_count(src_count));
  if (size <= 0) return -1;
  // A sizing call leaves room for a terminator: L"hello" with count 5 measures 5 and answers 6,
  // while with count 0 the measured 6 has the terminator in it already.
  if (dst == nullptr) return size + (src_count != 0 ? 1 : 0);
  // Only the measured bytes must fit, so a text of 5 bytes goes into a buffer of exactly 5 and
  // ends without a terminator.
  if (dst_size < static_cast<std::size_t>(size)) return -1;
  if (src_count == 0) return 0;
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, src, source_count(src_count),
                                    dst, clamp_count(dst_size), nullptr, nullptr);
  return n > 0 ? n : -1;
}

KO_API ptrdiff_t ko_utf8_to_wide_char(wchar_t *dst, size_t dst_count, const char *src,
                                      size_t src_len) {
  if (src == nullptr || src_len >= INT_MAX) return -1;
  const int count = measure_wide(src, source_count(src_len));
  if (count <= 0) return -1;
  if (dst == nullptr) return count + (src_len != 0 ? 1 : 0);
  if (dst_count < static_cast<std::size_t>(count)) return -1;
  if (src_len == 0) return 0;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, src, source_count(src_len), dst,
                                    clamp_count(dst_count));
  return n > 0 ? n : -1;
}

// Measures first, grows out only when it is too small, then converts. src must not lie in out:
// growing out frees its old block before src is converted.
KO_API int ko_convert_wide_char_to_utf8(const wchar_t *src, ko_temp_buffer_t *out) {
  if (src == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (std::wcslen(src) >= INT_MAX) return KO_ERROR_CONVERSION_FAILED;
  const int size = measure_utf8(src, -1);  // the terminator included
  if (size <= 0) return KO_ERROR_CONVERSION_FAILED;
  const auto bytes = static_cast<std::size_t>(size);
  if (ko_temp_buffer_capacity(out) < bytes) {
    ko_temp_buffer_reserve(out, bytes);
    if (ko_temp_buffer_capacity(out) < bytes) return KO_ERROR_CONVERSION_FAILED;
  }
  auto *dst = static_cast<char *>(ko_temp_buffer_get(out));
  // The measured size is the limit, and a different answer counts as failure. The size is at least
  // 1 here, so there is room for the empty text left in place of a partial one.
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, src, -1, dst, size, nullptr, nullptr) !=
      size) {
    dst[0] = '\0';
    return KO_ERROR_CONVERSION_FAILED;
  }
  return KO_OK;
}

KO_API int ko_convert_utf8_to_wide_char(const char *src, ko_temp_buffer_t *out) {
  if (src == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (std::strlen(src) >= INT_MAX) return KO_ERROR_CONVERSION_FAILED;
  const int count = measure_wide(src, -1);  // the terminator included
  if (count <= 0) return KO_ERROR_CONVERSION_FAILED;
  // The buffer's capacity is in bytes but the converter counts units: "hello" measures 6 with its
  // terminator and needs 12 bytes.
  const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(wchar_t);
  if (ko_temp_buffer_capacity(out) < bytes) {
    ko_temp_buffer_reserve(out, bytes);
    if (ko_temp_buffer_capacity(out) < bytes) return KO_ERROR_CONVERSION_FAILED;
  }
  auto *dst = static_cast<wchar_t *>(ko_temp_buffer_get(out));
  // The limit passed is count, in units; passing bytes would claim twice the room that was asked
  // for.
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, src, -1, dst, count) != count) {
    dst[0] = L'\0';
    return KO_ERROR_CONVERSION_FAILED;
  }
  return KO_OK;
}

}  // extern "C"

// UTF-8 <-> wide text. Wide text is UCS-4 where wchar_t has 4 bytes and UTF-16
// where it has 2. Input that is not valid text fails the whole conversion: a
// caller never receives a silently shortened string.
#include "ko/ko_text_conversion.h"

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "utils/common/ko_utf8_codec.h"

namespace {

constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;
constexpr std::size_t kMaxAnswer = static_cast<std::size_t>(PTRDIFF_MAX);

// Writes the code point as wide characters at dst[*at], keeping one place free
// for the terminator. False when it does not fit.
bool put_wide(char32_t cp, wchar_t *dst, std::size_t dst_count, std::size_t *at) {
  if constexpr (kWideIsUtf16) {
    if (cp >= 0x10000) {
      if (dst_count - *at < 3) return false;
      cp -= 0x10000;
      dst[(*at)++] = static_cast<wchar_t>(0xD800 + (cp >> 10));
      dst[(*at)++] = static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
      return true;
    }
  }
  if (dst_count - *at < 2) return false;
  dst[(*at)++] = static_cast<wchar_t>(cp);
  return true;
}

// Reads one character of wide text at src[*at]; false when it is not a
// Unicode scalar value (an unpaired surrogate, a negative or too large value).
bool get_wide(const wchar_t *src, std::size_t count, std::size_t *at, char32_t *cp) {
  char32_t c;
  if constexpr (kWideIsUtf16) {
    c = static_cast<char16_t>(src[*at]);
    ++*at;
    if (c >= 0xD800 && c <= 0xDBFF && *at < count) {
      const char32_t low = static_cast<char16_t>(src[*at]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        ++*at;
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      }
    }
  } else {
    c = static_cast<char32_t>(static_cast<std::uint32_t>(src[*at]));
    ++*at;
  }
  if (!ko::utf8::is_scalar(c)) return false;
  *cp = c;
  return true;
}

}  // namespace

extern "C" {

KO_API ptrdiff_t ko_utf8_to_wide_char(wchar_t *dst, size_t dst_count, const char *src,
                                      size_t src_len) {
  if (src_len >= kMaxAnswer) return -1;
  if (dst == nullptr) return static_cast<ptrdiff_t>(src_len + 1);
  if (dst_count == 0) return -1;
  dst[0] = L'\0';
  if (src == nullptr && src_len != 0) return -1;
  const auto *in = reinterpret_cast<const unsigned char *>(src);
  std::size_t pos = 0, at = 0;
  while (pos < src_len) {
    char32_t cp;
    const std::size_t used = ko::utf8::decode(in + pos, src_len - pos, &cp);
    if (used == 0 || !put_wide(cp, dst, dst_count, &at)) {
      dst[0] = L'\0';
      return -1;
    }
    pos += used;
  }
  dst[at] = L'\0';
  return static_cast<ptrdiff_t>(at);
}

KO_API ptrdiff_t ko_wide_char_to_utf8(char *dst, size_t dst_size, const wchar_t *src,
                                      size_t src_count) {
  if (src_count >= (kMaxAnswer - 1) / 4) return -1;
  if (dst == nullptr) return static_cast<ptrdiff_t>(4 * src_count + 1);
  if (dst_size == 0) return -1;
  dst[0] = '\0';
  if (src == nullptr && src_count != 0) return -1;
  std::size_t pos = 0, at = 0;
  while (pos < src_count) {
    char32_t cp;
    unsigned char bytes[4];
    if (!get_wide(src, src_count, &pos, &cp)) {
      dst[0] = '\0';
      return -1;
    }
    const std::size_t n = ko::utf8::encode(cp, bytes);
    if (dst_size - at <= n) {  // no room for the bytes and the terminator
      dst[0] = '\0';
      return -1;
    }
    std::memcpy(dst + at, bytes, n);
    at += n;
  }
  dst[at] = '\0';
  return static_cast<ptrdiff_t>(at);
}

KO_API int ko_convert_utf8_to_wide_char(const char *src, ko_temp_buffer_t *out) {
  if (src == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  const std::size_t len = std::strlen(src);
  const ptrdiff_t count = ko_utf8_to_wide_char(nullptr, 0, src, len);
  if (count < 0 || static_cast<std::size_t>(count) > SIZE_MAX / sizeof(wchar_t)) {
    return KO_ERROR_CONVERSION_FAILED;
  }
  ko_temp_buffer_reserve(out, static_cast<std::size_t>(count) * sizeof(wchar_t));
  // The real capacity bounds the conversion, so a reserve that could not grow
  // the buffer ends in a failure, never in a write past it.
  auto *dst = static_cast<wchar_t *>(ko_temp_buffer_get(out));
  if (ko_utf8_to_wide_char(dst, ko_temp_buffer_capacity(out) / sizeof(wchar_t), src, len) < 0) {
    return KO_ERROR_CONVERSION_FAILED;
  }
  return KO_OK;
}

KO_API int ko_convert_wide_char_to_utf8(const wchar_t *src, ko_temp_buffer_t *out) {
  if (src == nullptr || out == nullptr) return KO_ERROR_BAD_ARGUMENT;
  const std::size_t count = std::wcslen(src);
  const ptrdiff_t size = ko_wide_char_to_utf8(nullptr, 0, src, count);
  if (size < 0) return KO_ERROR_CONVERSION_FAILED;
  ko_temp_buffer_reserve(out, static_cast<std::size_t>(size));
  auto *dst = static_cast<char *>(ko_temp_buffer_get(out));
  if (ko_wide_char_to_utf8(dst, ko_temp_buffer_capacity(out), src, count) < 0) {
    return KO_ERROR_CONVERSION_FAILED;
  }
  return KO_OK;
}

}  // extern "C"

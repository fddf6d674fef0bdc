/*
 * Turns one UTF-8 sequence into a code point and back, keeping no state between calls. A caller
 * walks a text by adding each answered length to its position. An answer of 0 stores nothing and
 * does not move the position, so the walk has to end there.
 */
#include "utils/common/ko_utf8_codec.h"

namespace ko::utf8 {

namespace {

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

}  // namespace

std::size_t decode(const unsigned char *s, std::size_t n, char32_t *cp) {
  if (n == 0) return 0;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  // The second byte's range carries the rules against overlong forms,
  // surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (in_range(b0, 0xC2, 0xDF)) {
    len = 2;
  } else if (in_range(b0, 0xE0, 0xEF)) {
    len = 3;
    // The limits sit at the edges: E0 A0 80 is U+0800, the first value that needs three bytes, and
    // ED 9F BF is U+D7FF, the last before the surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in_range(b0, 0xF0, 0xF4)) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
  }
  // The length is compared first, so no byte past the n available is read.
  if (n < len || !in_range(s[1], lo, hi)) return 0;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2 82 AC
  // starts with 2, becomes 0x82, then 0x20AC.
  char32_t value = b0 & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) {
    if (!in_range(s[i], 0x80, 0xBF)) return 0;
    value = (value << 6) | (s[i] & 0x3F);
  }
  *cp = value;
  return len;
}

std::size_t encode(char32_t cp, unsigned char *out) {
  if (!is_scalar(cp)) return 0;
  if (cp < 0x80) {
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  // U+20AC splits into 2, 2 and 0x2C, giving E2 82 AC.
  if (cp < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace ko::utf8

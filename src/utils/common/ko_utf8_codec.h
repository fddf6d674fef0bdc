// Strict UTF-8 codec shared by the text conversions. It accepts only the
// well-formed sequences: no overlong forms, no surrogate code points, nothing
// above U+10FFFF and no sequence cut short by the end of the input.
#ifndef KO_UTILS_COMMON_UTF8_CODEC_H
#define KO_UTILS_COMMON_UTF8_CODEC_H

#include <cstddef>
#include <cstdint>

namespace ko::utf8 {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

inline bool is_surrogate(char32_t cp) {
  return cp >= 0xD800 && cp <= 0xDFFF;
}
inline bool is_scalar(char32_t cp) {
  return cp <= kMaxCodePoint && !is_surrogate(cp);
}

// Decodes the sequence at s (n bytes available). Answers the bytes it takes
// (1 to 4) and stores the code point, or 0 when the bytes are not valid UTF-8.
std::size_t decode(const unsigned char *s, std::size_t n, char32_t *cp);

// Encodes a scalar value into out (room for 4 bytes) and answers the bytes
// written, or 0 when cp is not a Unicode scalar value.
std::size_t encode(char32_t cp, unsigned char *out);

}  // namespace ko::utf8

#endif  // KO_UTILS_COMMON_UTF8_CODEC_H

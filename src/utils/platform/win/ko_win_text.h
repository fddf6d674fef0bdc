// Bounded UTF-8 copies of wide texts for the Windows probes' fixed fields.
#ifndef KO_UTILS_PLATFORM_WIN_TEXT_H
#define KO_UTILS_PLATFORM_WIN_TEXT_H

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "ko/ko_text_conversion.h"

namespace ko::wintext {

// The UTF-8 form of a wide text; nothing when it is not valid text.
inline std::optional<std::string> utf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  const ptrdiff_t need = ko_wide_char_to_utf8(nullptr, 0, text.data(), text.size());
  if (need <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(need), '\0');
  const ptrdiff_t n = ko_wide_char_to_utf8(out.data(), out.size(), text.data(), text.size());
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// text into out (size bytes with the terminator), cut at a character
// boundary when it is longer.
inline void put(char *out, std::size_t size, std::string_view text) {
  if (size == 0) return;
  std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  text.copy(out, n);
  out[n] = '\0';
}

// The UTF-8 form of a wide text into out; "N/A" and false when the text
// cannot be converted.
inline bool put_utf8(char *out, std::size_t size, std::wstring_view text) {
  const std::optional<std::string> converted = utf8(text);
  put(out, size, converted ? std::string_view(*converted) : std::string_view("N/A"));
  return converted.has_value();
}

}  // namespace ko::wintext

#endif  // KO_UTILS_PLATFORM_WIN_TEXT_H

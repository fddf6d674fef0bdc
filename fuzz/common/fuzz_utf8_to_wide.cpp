// UTF-8 to wide text and back: a successful conversion must round-trip to the
// same bytes; a failed one must leave the empty text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko/ko_text_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *src = reinterpret_cast<const char *>(data);
  const ptrdiff_t count = ko_utf8_to_wide_char(nullptr, 0, src, size);
  if (count != static_cast<ptrdiff_t>(size + 1)) std::abort();
  std::vector<wchar_t> wide(static_cast<size_t>(count));
  const ptrdiff_t n = ko_utf8_to_wide_char(wide.data(), wide.size(), src, size);
  if (n < 0) {
    if (wide[0] != L'\0') std::abort();
    return 0;
  }
  if (wide[static_cast<size_t>(n)] != L'\0') std::abort();
  const ptrdiff_t budget = ko_wide_char_to_utf8(nullptr, 0, wide.data(), static_cast<size_t>(n));
  std::vector<char> back(static_cast<size_t>(budget));
  const ptrdiff_t m =
      ko_wide_char_to_utf8(back.data(), back.size(), wide.data(), static_cast<size_t>(n));
  if (m != static_cast<ptrdiff_t>(size) || std::memcmp(back.data(), data, size) != 0) {
    std::abort();
  }
  return 0;
}

// The input goes into a heap block of exactly its size with no zero byte after
// it, so the sanitizer catches any read past the length the parser is given.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ko/ko_ini_parser.h"

namespace {

struct Span {
  const char *begin, *end;
  // A value may come from a copy only when it runs to the last byte of a
  // text without a zero byte: no byte is left for its terminator.
  bool value_may_be_copy;
};

// In the text, with its terminator in the text too.
bool in_text(const Span &span, const char *p) {
  return p >= span.begin && p < span.end &&
         std::memchr(p, '\0', static_cast<std::size_t>(span.end - p)) != nullptr;
}

int check_entry(const char *section, const char *key, const char *value, void *user) {
  // Touch every byte of the three strings: each must be terminated.
  volatile std::size_t total = std::strlen(section) + std::strlen(key) + std::strlen(value);
  (void)total;
  const auto &span = *static_cast<const Span *>(user);
  if (!in_text(span, section) || !in_text(span, key)) std::abort();
  if (!in_text(span, value) && !span.value_may_be_copy) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  char *text = static_cast<char *>(std::malloc(size));
  if (text == nullptr) return 0;
  std::memcpy(text, data, size);
  const bool no_zero = std::memchr(data, 0, size) == nullptr;
  const bool ends_in_space = std::isspace(data[size - 1]) != 0;
  Span span{text, text + size, no_zero && !ends_in_space};
  ko_ini_parser_start(text, size, check_entry, &span);
  std::free(text);
  return 0;
}

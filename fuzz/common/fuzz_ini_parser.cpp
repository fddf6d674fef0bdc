// The input goes into a heap block of exactly its size with no zero byte after
// it, so the sanitizer catches any read past the length the parser is given.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ko/ko_ini_parser.h"

namespace {

struct Span {
  const char *begin, *end;
};

int check_entry(const char *section, const char *key, const char *value, void *user) {
  // Touch every byte of the three strings: each must be terminated.
  volatile std::size_t total = std::strlen(section) + std::strlen(key) + std::strlen(value);
  (void)total;
  const auto *span = static_cast<const Span *>(user);
  if (section < span->begin || section >= span->end || key < span->begin || key >= span->end) {
    std::abort();  // section and key always point into the text
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  char *text = static_cast<char *>(std::malloc(size));
  if (text == nullptr) return 0;
  std::memcpy(text, data, size);
  Span span{text, text + size};
  ko_ini_parser_start(text, size, check_entry, &span);
  std::free(text);
  return 0;
}

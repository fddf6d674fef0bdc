// Typed reading, with and without an expander, on arbitrary chunked bytes.
#include "fuzz_stream.h"

namespace {

// Expands every str starting with '$' to a copy of itself twice over.
ko_bool_t expand(const char *text, unsigned int len, char **expanded) {
  if (len == 0 || text[0] != '$') {
    return 0;
  }
  char *out = static_cast<char *>(std::malloc(2 * static_cast<size_t>(len) + 1));
  if (out == nullptr) {
    return 0;
  }
  std::memcpy(out, text, len);
  std::memcpy(out + len, text, len);
  out[2 * static_cast<size_t>(len)] = '\0';
  *expanded = out;
  return 1;
}

int get_expanded(ko_deserializer_t *d, ko_variant_t **v) {
  return ko_deserializer_get_next_macro_expanded(d, v, expand);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0 && (data[0] & 0x80) != 0) {
    kofuzz::run(data, size, get_expanded, true);
  } else {
    kofuzz::run(data, size, ko_deserializer_get_next, true);
  }
  return 0;
}

// Helpers of the fuzz targets that compare variants by their MessagePack
// bytes: a failed check aborts, which libFuzzer reports with the input.
#ifndef KO_FUZZ_SUPPORT_VARIANT_BYTES_H
#define KO_FUZZ_SUPPORT_VARIANT_BYTES_H

#include <cstdlib>
#include <string>

#include "ko/ko_serializer.h"
#include "ko/ko_variant.h"

namespace kofuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// The MessagePack bytes of v; empty when v cannot be written.
inline std::string bytes_of(const ko_variant_t *v) {
  ko_serializer_t *writer = nullptr;
  if (ko_serializer_create(&writer) != KO_OK) return {};
  std::string out;
  if (ko_serializer_add_variant(writer, v) == KO_OK) {
    const char *data = nullptr;
    size_t size = 0;
    ko_serializer_get(writer, &data, &size);
    if (data != nullptr) out.assign(data, size);
  }
  ko_serializer_destroy(writer);
  return out;
}

}  // namespace kofuzz

#endif

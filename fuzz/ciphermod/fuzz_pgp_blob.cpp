// Reads arbitrary bytes as a DSA number blob, public and private, and builds
// a key from whatever the reader accepts. The located numbers must lie
// inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cr_internal.h"
#include "cr_pgp_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 20000) return 0;
  // Own copy so the sanitizer sees reads past the exact length.
  auto *blob = static_cast<unsigned char *>(malloc(size ? size : 1));
  if (size) memcpy(blob, data, size);
  for (uint32_t type : {CR_KEY_PUBLIC, CR_KEY_PRIVATE}) {
    const unsigned char *p, *q, *g, *y, *x = nullptr;
    uint32_t pl, ql, gl, yl, xl = 0;
    if (get_PQGYX_from_PGP_format(&p, &pl, &q, &ql, &g, &gl, &y, &yl, &x, &xl, type, blob,
                                  static_cast<uint32_t>(size)) != CR_OK) {
      continue;
    }
    const unsigned char *parts[5] = {p, q, g, y, x};
    const uint32_t lens[5] = {pl, ql, gl, yl, xl};
    for (int i = 0; i < (type == CR_KEY_PRIVATE ? 5 : 4); ++i) {
      if (parts[i] < blob || parts[i] + lens[i] > blob + size) abort();
    }
    cr_item_t item = {static_cast<uint32_t>(size), blob};
    cr_rkey_t *key = nullptr;
    if (import_asym_key(nullptr, &item, CR_ASYM_DSA, type, 1024, CR_KEY_FORMAT_PGP, &key) ==
        CR_OK) {
      release_run_time_key(key);
    }
  }
  free(blob);
  return 0;
}

// Parses arbitrary bytes as a decrypted keystore record. Whatever parses
// with a key value must format to a record that parses to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cr_keystore_record.h"

namespace {

bool same(const keystore_key_t *a, const keystore_key_t *b) {
  return a->cipher == b->cipher && a->type == b->type && a->length == b->length &&
         a->asymtype == b->asymtype && a->algorithm == b->algorithm && a->mode == b->mode &&
         a->keyformat == b->keyformat && a->key->len == b->key->len &&
         memcmp(a->key->data, b->key->data, a->key->len) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kKeyRecordMax) return 0;
  // Own copy so the sanitizer sees reads past the exact length.
  auto *text = static_cast<char *>(malloc(size ? size : 1));
  if (size) memcpy(text, data, size);
  keystore_key_t *h = nullptr;
  if (keystore_key_new("/nonexistent", "fuzz", &h) != CR_OK) abort();
  if (parse_key_record(text, size, h) == CR_OK && h->key != nullptr) {
    std::string again;
    uint32_t rc = format_key_record(h, &again);
    if (rc == CR_OK) {
      keystore_key_t *h2 = nullptr;
      keystore_key_new("/nonexistent", "fuzz", &h2);
      if (parse_key_record(again.data(), again.size(), h2) != CR_OK || !same(h, h2)) abort();
      keystore_key_free(h2);
    } else if (rc != CR_FAILURE) {
      abort();  // only a value too large for a record may fail
    }
  }
  keystore_key_free(h);
  free(text);
  return 0;
}

// Reads arbitrary bytes as a variant and then as a message in its pipe and
// network forms; a message that reads back must write and read again to the
// same header and names.
#include <cstdint>
#include <string>

#include "ko/ko_deserializer.h"
#include "ko/ko_message.h"

namespace {

// The header and name bytes of a message's pipe form.
bool block_of(ko_message_t *m, std::string *out) {
  ko_variant_t *form = nullptr;
  if (ko_message_as_variant(m, &form) != KO_OK) return false;
  ko_array_t *items = nullptr;
  ko_variant_t *first = nullptr;
  const unsigned char *bytes = nullptr;
  size_t size = 0;
  bool ok = ko_variant_get_array(form, &items) == KO_OK &&
            ko_array_get_element_at(items, 1, &first) == KO_OK &&
            ko_variant_get_raw(first, &bytes, &size) == KO_OK;
  if (ok) out->assign(reinterpret_cast<const char *>(bytes), size);
  if (first != nullptr) ko_variant_release(first);
  if (items != nullptr) ko_array_release(items);
  ko_variant_release(form);
  return ok;
}

// A message that was read writes, reads again and writes the same bytes.
void check_round_trip(ko_message_t *m) {
  std::string once, twice;
  if (!block_of(m, &once)) __builtin_trap();
  ko_variant_t *form = nullptr;
  if (ko_message_as_variant(m, &form) != KO_OK) __builtin_trap();
  ko_message_t *again = nullptr;
  if (ko_message_from_variant(form, &again) != KO_OK) __builtin_trap();
  if (!block_of(again, &twice) || once != twice) __builtin_trap();
  ko_message_release(again);
  ko_variant_release(form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ko_deserializer_t *reader = nullptr;
  if (ko_deserializer_create(&reader) != KO_OK) return 0;
  ko_deserializer_put(reader, data, size);
  ko_variant_t *v = nullptr;
  while (ko_deserializer_get_next(reader, &v) == KO_OK) {
    ko_message_t *m = nullptr;
    if (ko_message_from_variant(v, &m) == KO_OK) {
      check_round_trip(m);
      ko_message_release(m);
    }
    if (ko_message_from_network_variant(v, &m) == KO_OK) {
      ko_variant_t *form = nullptr;
      if (ko_message_as_network_variant(m, &form) != KO_OK) __builtin_trap();
      ko_variant_release(form);
      ko_message_release(m);
    }
    ko_variant_release(v);
  }
  ko_deserializer_destroy(reader);
  return 0;
}

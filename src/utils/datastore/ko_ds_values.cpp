// Value forms shared by the file backends: decimal text of integers and
// MessagePack bytes of the values that have no text form.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include "utils/common/ko_vartype_traits.h"

#include "ko/ko_deserializer.h"
#include "ko/ko_serializer.h"
#include "ko_ds_internal.h"

namespace ko::ds {

// The caller's pointer is written only after the bytes are in, so on failure *out keeps its old
// value and the half-made buffer is released here. On success the caller has to release it.
int new_buffer(const void *bytes, std::size_t len, ko_buffer_t **out) {
  ko_buffer_t *buffer = nullptr;
  int rc = ko_buffer_create(&buffer, len);
  if (rc != KO_OK) return rc;
  rc = ko_buffer_set(buffer, static_cast<const unsigned char *>(bytes), len);
  if (rc != KO_OK) {
    ko_buffer_release(buffer);
    return rc;
  }
  *out = buffer;
  return KO_OK;
}

bool is_integer_or_bool(ko_vartype_t type) {
  return type == KO_VARTYPE_BOOL || ko::vartype_is_integer(type);
}

int integer_text(const ko_variant_t *value, ko_vartype_t type, std::string &out) {
  int64_t number = 0;
  int rc;
  switch (type) {
    case KO_VARTYPE_UINT64:
    case KO_VARTYPE_UINT32:
    case KO_VARTYPE_UINT16:
    case KO_VARTYPE_UINT8: {
      uint64_t u = 0;
      rc = ko_variant_get_uint64(value, &u);
      // The bits are kept, not the sign: a UINT64 of 18446744073709551615 is written as "-1", and
      // integer_from_text turns that back into the same 64 bits.
      number = static_cast<int64_t>(u);
      break;
    }
    case KO_VARTYPE_BOOL: {
      ko_bool_t b = 0;
      rc = ko_variant_get_bool(value, &b);
      number = b ? 1 : 0;
      break;
    }
    default:
      rc = ko_variant_get_int64(value, &number);
      break;
  }
  if (rc != KO_OK) return rc;
  // The longest text, "-9223372036854775808", takes 20 characters and a terminator.
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64, number);
  out = text;
  return KO_OK;
}

int integer_from_text(const char *text, ko_vartype_t wanted, ko_variant_t **out) {
  // Base 0 lets the prefix choose the base: "0x10" reads as 16 and "010" as 8. Text that does not
  // start with a number gives 0, not an error.
  const long long number = std::strtoll(text, nullptr, 0);
  switch (wanted) {
    case KO_VARTYPE_UINT64:
    case KO_VARTYPE_INT64:
      return ko_variant_create_from_int64(number, out);
    case KO_VARTYPE_UINT32:
    case KO_VARTYPE_INT32:
      // Unsigned types also come back as signed variants of their width; 4294967295 becomes -1
      // with the same 32 bits.
      return ko_variant_create_from_int32(static_cast<int32_t>(number), out);
    case KO_VARTYPE_UINT16:
    case KO_VARTYPE_INT16:
      return ko_variant_create_from_int16(static_cast<int16_t>(number), out);
    // Booleans land here with the 8-bit types, so a stored "1" returns as an int8 of 1.
    default:
      return ko_variant_create_from_int8(static_cast<int8_t>(number), out);
  }
}

int serialize(const ko_variant_t *value, std::string &out) {
  ko_serializer_t *serializer = nullptr;
  int rc = ko_serializer_create(&serializer);
  if (rc != KO_OK) return rc;
  rc = ko_serializer_add_variant(serializer, value);
  const char *bytes = nullptr;
  std::size_t size = 0;
  if (rc == KO_OK) rc = ko_serializer_get(serializer, &bytes, &size);
  // Copied before the serializer is destroyed, and by size, so zero bytes inside the data survive.
  if (rc == KO_OK) out.assign(bytes ? bytes : "", size);
  ko_serializer_destroy(serializer);
  return rc;
}

int deserialize(const void *bytes, std::size_t len, ko_variant_t **out) {
  ko_deserializer_t *reader = nullptr;
  int rc = ko_deserializer_create(&reader);
  if (rc != KO_OK) return rc;
  rc = ko_deserializer_put(reader, bytes, len);
  // One call, so only the first value in the bytes is returned.
  if (rc == KO_OK) rc = ko_deserializer_get_next(reader, out);
  ko_deserializer_destroy(reader);
  return rc;
}

}  // namespace ko::ds

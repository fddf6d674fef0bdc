// Byte buffers: size bytes followed by two zero bytes, so the data can always
// be read as a NUL-terminated text.
#include "utils/variant/ko_variant_internal.h"

namespace {
using ops = ko::variant_detail::block_ops<ko_buffer_t, unsigned char>;
}  // namespace

extern "C" {

KO_API int ko_buffer_create(ko_buffer_t **buffer, size_t size) {
  return ops::create(buffer, size);
}

KO_API int ko_buffer_add_ref(ko_buffer_t *buffer) {
  return ko::variant_detail::object_add_ref(buffer);
}

KO_API int ko_buffer_release(ko_buffer_t *buffer) {
  return ops::release(buffer);
}

KO_API int ko_buffer_set(ko_buffer_t *buffer, const unsigned char *data, size_t len) {
  return ops::set(buffer, data, len);
}

// The bytes are fetched through a local pointer because the shared operation deals in unsigned
// char; the caller's *str is written only on success, and no reference is taken for it.
KO_API int ko_buffer_get_string(const ko_buffer_t *buffer, const char **str, size_t *len) {
  if (str == nullptr) return KO_ERROR_BAD_ARGUMENT;
  const unsigned char *data = nullptr;
  const int rc = ops::get_string(buffer, &data, len);
  if (rc == KO_OK) *str = reinterpret_cast<const char *>(data);
  return rc;
}

// Unlike ko_buffer_get_string, this form insists on a place for the size, since raw bytes may
// contain zeros and have no other end. The pointer is borrowed: it is good only while the caller
// keeps the buffer alive.
KO_API int ko_buffer_get_raw(const ko_buffer_t *buffer, const unsigned char **data, size_t *size) {
  if (buffer == nullptr || data == nullptr || size == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *data = buffer->data();
  *size = buffer->size;
  return KO_OK;
}

KO_API int ko_buffer_size(const ko_buffer_t *buffer, size_t *size) {
  return ops::size(buffer, size);
}

// Content decides, not identity.
KO_API int ko_buffer_is_equal(const ko_buffer_t *a, const ko_buffer_t *b, ko_bool_t *equal) {
  return ops::is_equal(a, b, equal);
}

}  // extern "C"

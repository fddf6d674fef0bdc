// Wide buffers: count wide characters followed by two zero characters; the
// recorded size is in bytes, count * sizeof(wchar_t).
#include "utils/variant/ko_variant_internal.h"

namespace {
using ops = ko::variant_detail::block_ops<ko_wbuffer_t, wchar_t>;
}  // namespace

extern "C" {

KO_API int ko_wbuffer_create(ko_wbuffer_t **wbuffer, size_t count) {
  return ops::create(wbuffer, count);
}

KO_API int ko_wbuffer_add_ref(ko_wbuffer_t *wbuffer) {
  return ko::variant_detail::object_add_ref(wbuffer);
}

KO_API int ko_wbuffer_release(ko_wbuffer_t *wbuffer) {
  return ops::release(wbuffer);
}

KO_API int ko_wbuffer_set(ko_wbuffer_t *wbuffer, const wchar_t *wstr, size_t count) {
  return ops::set(wbuffer, wstr, count);
}

KO_API int ko_wbuffer_get_string(const ko_wbuffer_t *wbuffer, const wchar_t **wstr, size_t *count) {
  return ops::get_string(wbuffer, wstr, count);
}

KO_API int ko_wbuffer_size(const ko_wbuffer_t *wbuffer, size_t *size) {
  return ops::size(wbuffer, size);
}

KO_API int ko_wbuffer_is_equal(const ko_wbuffer_t *a, const ko_wbuffer_t *b, ko_bool_t *equal) {
  return ops::is_equal(a, b, equal);
}

}  // extern "C"

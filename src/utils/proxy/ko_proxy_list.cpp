// The proxy list: an array of proxy tables, shared with the variants made
// from it, and the index of the proxy that last worked.
#include <limits>

#include "utils/proxy/ko_proxy_internal.h"
#include "utils/proxy/ko_proxy_variant.h"

namespace {

using namespace ko::proxy_detail;

// A new list over array, taking over the caller's reference on it.
int list_over(ko_array_t *array, ko_proxy_list_t **list) {
  // The nothrow form turns a failed allocation into a null pointer, so no exception leaves the
  // extern "C" callers.
  auto *made = new (std::nothrow) ko_proxy_list_t();
  if (made == nullptr) {
    // The array reference is used up on failure too, so a caller must not release the array after
    // this call.
    ko_array_release(array);
    return KO_ERROR_BAD_ARGUMENT;
  }
  made->array = array;
  *list = made;
  return KO_OK;
}

}  // namespace

extern "C" {

KO_API int ko_proxy_list_create(ko_proxy_list_t **list) {
  if (list == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_array_t *array = nullptr;
  if (ko_array_create(&array) != KO_OK) return KO_ERROR_BAD_ARGUMENT;
  return list_over(array, list);
}

KO_API int ko_proxy_list_add_ref(ko_proxy_list_t *list) {
  if (list == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ref_take(list->refs);
  return KO_OK;
}

KO_API int ko_proxy_list_release(ko_proxy_list_t *list) {
  if (list == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Just the call that takes the count from 1 to 0 goes on to free; with two holders, the first
  // release ends here and the list stays usable.
  if (!ref_drop(list->refs)) return KO_OK;
  // This gives back the list's own reference; a variant made from the list may still hold the
  // array.
  ko_array_release(list->array);
  delete list;
  return KO_OK;
}

// The list stores a table built from the record, not the record itself, so the caller still owns
// proxy and releases it.
KO_API int ko_proxy_list_add_proxy(ko_proxy_list_t *list, const ko_proxy_t *proxy) {
  if (list == nullptr || proxy == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (!has_address(proxy->address)) return KO_ERROR_BAD_ARGUMENT;
  ko_variant_t *form = nullptr;
  int rc = ko_proxy_as_variant(proxy, &form);
  if (rc != KO_OK) return KO_ERROR_NO_MEMORY;
  rc = ko_array_push(list->array, form);
  // The local reference goes whether or not the push worked, so both outcomes leave nothing
  // behind.
  ko_variant_release(form);
  return rc == KO_OK ? KO_OK : KO_ERROR_NO_MEMORY;
}

KO_API int ko_proxy_list_size(const ko_proxy_list_t *list, size_t *size) {
  if (list == nullptr || size == nullptr) return KO_ERROR_BAD_ARGUMENT;
  return ko_array_size(list->array, size);
}

// Each call builds a new record that the caller releases. Changing it does not change the list,
// which is why decrypt_list fills a second list with the altered records.
KO_API int ko_proxy_list_get_proxy(const ko_proxy_list_t *list, int index, ko_proxy_t **proxy) {
  // A negative index must stop here: cast to size_t, -1 would become the largest value and the
  // added 1 would wrap it to 0.
  if (list == nullptr || proxy == nullptr || index < 0) return KO_ERROR_BAD_ARGUMENT;
  ko_variant_t *element = nullptr;
  // Arrays count from 1, the list from 0.
  if (ko_array_get_element_at(list->array, static_cast<size_t>(index) + 1, &element) != KO_OK)
    return KO_ERROR_BAD_ARGUMENT;
  ko_table_t *table = nullptr;
  int rc = ko_variant_get_table(element, &table);
  ko_variant_release(element);
  if (rc != KO_OK) return KO_ERROR_CONDITION_FAILED;
  rc = ko_proxy_from_table(table, proxy);
  ko_table_release(table);
  return rc;
}

KO_API int ko_proxy_list_set_last_proxy_index(ko_proxy_list_t *list, int index) {
  if (list == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The index is kept as given, without comparing it to the list size.
  list->last_proxy_index = index;
  return KO_OK;
}

KO_API int ko_proxy_list_get_last_proxy_index(const ko_proxy_list_t *list, int *index) {
  if (list == nullptr || index == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *index = list->last_proxy_index;
  return KO_OK;
}

KO_API int ko_proxy_list_to_variant(const ko_proxy_list_t *list, ko_variant_t **variant) {
  if (list == nullptr || variant == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // The variant shares the array instead of copying it, so a proxy added to the list later shows
  // up in the variant too.
  return ko_variant_create_from_array(list->array, variant);
}

KO_API int ko_proxy_list_from_variant(const ko_variant_t *variant, ko_proxy_list_t **list) {
  if (variant == nullptr || list == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_array_t *array = nullptr;
  if (ko_variant_get_array(variant, &array) != KO_OK) return KO_ERROR_CONDITION_FAILED;
  // Elements are not checked here; one that is not a table fails later in ko_proxy_list_get_proxy.
  // The last proxy index starts at 0 again, as the array does not carry it.
  return list_over(array, list);
}

}  // extern "C"

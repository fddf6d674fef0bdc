// Arrays: ordered lists of variants addressed from 1. The array holds one
// reference on each element; storage grows geometrically.
#include <stdexcept>

#include "utils/variant/ko_variant_adopt.h"
#include "utils/variant/ko_variant_internal.h"

namespace {

using ko::variant_detail::variant_holds;

}  // namespace

extern "C" {

KO_API int ko_array_create(ko_array_t **array) {
  return ko::variant_detail::container_create(array);
}

KO_API int ko_array_add_ref(ko_array_t *array) {
  return ko::variant_detail::object_add_ref(array);
}

KO_API int ko_array_release(ko_array_t *array) {
  if (array == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (!ko::variant_detail::ref_drop(array->refs)) return KO_OK;
  for (auto it = array->items.rbegin(); it != array->items.rend(); ++it) ko_variant_release(*it);
  delete array;
  return KO_OK;
}

KO_API int ko_array_size(const ko_array_t *array, size_t *size) {
  if (array == nullptr || size == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *size = array->items.size();
  return KO_OK;
}

KO_API int ko_array_push(ko_array_t *array, ko_variant_t *variant) {
  if (array == nullptr || variant == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (variant_holds(variant, array)) return KO_ERROR_BAD_ARGUMENT;
  try {
    // The vector grows geometrically: growing by exactly one slot would copy
    // the whole array on every push, and decoding a long array from a peer
    // would take quadratic time. A failed growth leaves the array unchanged.
    array->items.push_back(variant);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  } catch (const std::length_error &) {
    return KO_ERROR_NO_MEMORY;
  }
  ko_variant_add_ref(variant);
  return KO_OK;
}

KO_API int ko_array_get_element_at(const ko_array_t *array, size_t index, ko_variant_t **element) {
  if (array == nullptr || element == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (index == 0 || index > array->items.size()) return KO_ERROR_BAD_ARGUMENT;
  ko_variant_t *found = array->items[index - 1];
  ko_variant_add_ref(found);
  *element = found;
  return KO_OK;
}

KO_API int ko_array_set_element_at(ko_array_t *array, size_t index, ko_variant_t *variant) {
  if (array == nullptr || variant == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (index == 0 || index > array->items.size()) return KO_ERROR_BAD_ARGUMENT;
  if (variant_holds(variant, array)) return KO_ERROR_BAD_ARGUMENT;
  // The new element's reference is taken first so that setting the element
  // already in place never frees it.
  ko_variant_add_ref(variant);
  ko_variant_t *old = array->items[index - 1];
  array->items[index - 1] = variant;
  ko_variant_release(old);
  return KO_OK;
}

KO_API int ko_array_foreach(ko_array_t *array, ko_array_foreach_cb visitor, void *cb_data) {
  if (array == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (visitor == nullptr) return KO_ERROR_CONDITION_FAILED;
  // Indexing (not iterators) keeps the walk sound when a visitor appends.
  for (std::size_t i = 0; i < array->items.size(); ++i) {
    ko_bool_t stop = 0;
    visitor(i + 1, array->items[i], cb_data, &stop);
    if (stop != 0) break;
  }
  return KO_OK;
}

KO_API int ko_array_is_equal(const ko_array_t *a, const ko_array_t *b, ko_bool_t *equal) {
  if (a == nullptr || b == nullptr || equal == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *equal = 0;
  if (a->items.size() != b->items.size()) return KO_OK;
  ko_bool_t same = 1;
  for (std::size_t i = 0; i < a->items.size() && same; ++i) {
    const int rc = ko_variant_is_equal(a->items[i], b->items[i], &same);
    if (rc != KO_OK) return rc;
  }
  *equal = same;
  return KO_OK;
}

KO_API int ko_variant_adopt_reserve(ko_array_t *array, size_t count) {
  if (array == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    if (count > array->items.max_size() - array->items.size()) return KO_ERROR_NO_MEMORY;
    array->items.reserve(array->items.size() + count);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  } catch (const std::length_error &) {
    return KO_ERROR_NO_MEMORY;
  }
  return KO_OK;
}

KO_API int ko_variant_adopt_push(ko_array_t *array, ko_variant_t *element) {
  if (element == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (array == nullptr || variant_holds(element, array)) {
    ko_variant_release(element);
    return KO_ERROR_BAD_ARGUMENT;
  }
  try {
    array->items.push_back(element);
  } catch (const std::bad_alloc &) {
    ko_variant_release(element);
    return KO_ERROR_NO_MEMORY;
  } catch (const std::length_error &) {
    ko_variant_release(element);
    return KO_ERROR_NO_MEMORY;
  }
  return KO_OK;
}

}  // extern "C"

// Tables: maps from non-empty UTF-8 keys to variants, kept in ascending order
// of the keys' bytes. The table owns a copy of every key and holds one
// reference on every value.
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#include "utils/variant/ko_variant_adopt.h"
#include "utils/variant/ko_variant_internal.h"

namespace {

using ko::variant_detail::variant_holds;

using table_cursor = ko::variant_detail::table_store::cursor;

// Stores variant under the key, taking a reference to it, or taking over the
// caller's (adopt). Keys that arrive in ascending order (a decoded table, a
// copied one) go after the last entry after one comparison; any other key is
// looked up once. An entry already there keeps its place and gets the value.
int put_entry(ko_table_t *table, std::string_view k, ko_variant_t *variant, bool adopt) {
  std::pair<ko_variant_t **, bool> put;
  try {
    put = table->entries.put(k, variant);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;  // the table is unchanged
  }
  if (!adopt) ko_variant_add_ref(variant);
  if (!put.second) {
    // Replacing: the new value's reference is taken before the old one is
    // dropped, so storing the value already in place never frees it.
    ko_variant_t *old = *put.first;
    *put.first = variant;
    ko_variant_release(old);
  }
  return KO_OK;
}

}  // namespace

extern "C" {

KO_API int ko_table_create(ko_table_t **table) {
  return ko::variant_detail::container_create(table);
}

KO_API int ko_table_add_ref(ko_table_t *table) {
  return ko::variant_detail::object_add_ref(table);
}

KO_API int ko_table_release(ko_table_t *table) {
  if (table == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (!ko::variant_detail::ref_drop(table->refs)) return KO_OK;
  for (table_cursor at(table->entries); !at.done(); at.next()) ko_variant_release(at.value());
  delete table;
  return KO_OK;
}

KO_API int ko_table_size(const ko_table_t *table, size_t *size) {
  if (table == nullptr || size == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *size = table->entries.size();
  return KO_OK;
}

KO_API int ko_table_add_entry(ko_table_t *table, const char *key, ko_variant_t *variant) {
  if (table == nullptr || key == nullptr || variant == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (variant_holds(variant, table)) return KO_ERROR_BAD_ARGUMENT;
  if (*key == '\0') return KO_ERROR_NO_MEMORY;
  return put_entry(table, std::string_view(key), variant, false);
}

KO_API int ko_variant_adopt_entry(ko_table_t *table, const char *key, size_t len,
                                  ko_variant_t *value) {
  if (value == nullptr) return KO_ERROR_BAD_ARGUMENT;
  int rc = KO_OK;
  if (table == nullptr || key == nullptr || variant_holds(value, table))
    rc = KO_ERROR_BAD_ARGUMENT;
  else if ((len = strnlen(key, len)) == 0)
    rc = KO_ERROR_NO_MEMORY;
  else
    rc = put_entry(table, std::string_view(key, len), value, true);
  if (rc != KO_OK) ko_variant_release(value);
  return rc;
}

KO_API int ko_variant_adopt_table_reserve(ko_table_t *table, size_t count) {
  if (table == nullptr) return KO_ERROR_BAD_ARGUMENT;
  try {
    table->entries.reserve(count);
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  } catch (const std::length_error &) {
    return KO_ERROR_NO_MEMORY;
  }
  return KO_OK;
}

KO_API int ko_table_get_value(const ko_table_t *table, const char *key, ko_variant_t **value) {
  if (table == nullptr || key == nullptr || value == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *value = nullptr;
  ko_variant_t *found = table->entries.get(std::string_view(key));
  if (found == nullptr) return KO_ERROR_NOT_FOUND;
  ko_variant_add_ref(found);
  *value = found;
  return KO_OK;
}

KO_API int ko_table_remove_entry(ko_table_t *table, const char *key) {
  if (table == nullptr || key == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // Unlinked first: the release may cascade through other containers.
  ko_variant_t *value = table->entries.take(std::string_view(key));
  if (value == nullptr) return KO_ERROR_NOT_FOUND;
  ko_variant_release(value);
  return KO_OK;
}

KO_API int ko_table_get_keys(const ko_table_t *table, ko_array_t **keys) {
  if (table == nullptr || keys == nullptr) return KO_ERROR_BAD_ARGUMENT;
  ko_array_t *array = nullptr;
  int rc = ko_array_create(&array);
  if (rc != KO_OK) return rc;
  try {
    array->items.reserve(table->entries.size());
  } catch (const std::bad_alloc &) {
    ko_array_release(array);
    return KO_ERROR_NO_MEMORY;
  }
  for (table_cursor at(table->entries); !at.done(); at.next()) {
    ko_variant_t *key = nullptr;
    rc = ko_variant_create_from_string(at.key().data(), at.key().size(), &key);
    if (rc == KO_OK) {
      rc = ko_array_push(array, key);
      ko_variant_release(key);  // the array now holds the only reference
    }
    if (rc != KO_OK) {
      ko_array_release(array);
      return rc;
    }
  }
  *keys = array;
  return KO_OK;
}

KO_API int ko_table_foreach(ko_table_t *table, ko_table_foreach_cb visitor, void *cb_data) {
  if (table == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (visitor == nullptr) return KO_ERROR_CONDITION_FAILED;
  for (table_cursor at(table->entries); !at.done(); at.next()) {
    ko_bool_t stop = 0;
    visitor(at.key().c_str(), at.value(), cb_data, &stop);
    if (stop == 1) break;  // only exactly 1 ends a table walk
  }
  return KO_OK;
}

KO_API int ko_table_is_equal(const ko_table_t *a, const ko_table_t *b, ko_bool_t *equal) {
  if (a == nullptr || b == nullptr || equal == nullptr) return KO_ERROR_BAD_ARGUMENT;
  *equal = 0;
  if (a->entries.size() != b->entries.size()) return KO_OK;
  // Both maps are ordered the same way, so equal tables pair up entry by
  // entry: first the keys, then the values under each key.
  for (table_cursor ia(a->entries), ib(b->entries); !ia.done(); ia.next(), ib.next()) {
    if (ia.key() != ib.key()) return KO_OK;
  }
  for (table_cursor ia(a->entries), ib(b->entries); !ia.done(); ia.next(), ib.next()) {
    ko_bool_t same = 0;
    const int rc = ko_variant_is_equal(ia.value(), ib.value(), &same);
    if (rc != KO_OK || !same) return rc;
  }
  *equal = 1;
  return KO_OK;
}

}  // extern "C"

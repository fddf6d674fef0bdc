// Small helpers of the proxy library for building and reading variant tables,
// and the boundary that turns a failed allocation into a result code.
#ifndef KO_UTILS_PROXY_VARIANT_H
#define KO_UTILS_PROXY_VARIANT_H

#include <cstdint>
#include <new>
#include <string>

#include "utils/proxy/ko_proxy_internal.h"

namespace ko::proxy_detail {

// Runs body; a failed allocation inside it answers no_memory.
template <typename Body>
int guarded(int no_memory, Body &&body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return no_memory;
  } catch (const std::length_error &) {
    return no_memory;
  }
}

// Adds *value under key and drops the creator's reference, whatever the
// outcome. A value that could not be created (rc non-zero) gives rc. The
// value is passed by address so that it is read only after its creation,
// whatever order the arguments are evaluated in.
inline int put(ko_table_t *table, const char *key, int rc, ko_variant_t **value) {
  if (rc != KO_OK) return rc;
  rc = ko_table_add_entry(table, key, *value);
  ko_variant_release(*value);
  return rc;
}

inline int put_string(ko_table_t *table, const char *key, const std::string &text) {
  ko_variant_t *value = nullptr;
  return put(table, key, ko_variant_create_from_string(text.data(), text.size(), &value), &value);
}
inline int put_int32(ko_table_t *table, const char *key, std::int32_t number) {
  ko_variant_t *value = nullptr;
  return put(table, key, ko_variant_create_from_int32(number, &value), &value);
}
inline int put_uint32(ko_table_t *table, const char *key, std::uint32_t number) {
  ko_variant_t *value = nullptr;
  return put(table, key, ko_variant_create_from_uint32(number, &value), &value);
}
inline int put_bool(ko_table_t *table, const char *key, bool flag) {
  ko_variant_t *value = nullptr;
  return put(table, key, ko_variant_create_from_bool(flag ? 1 : 0, &value), &value);
}

// Readers of one key: each leaves its out-parameter unchanged and answers
// false when the key is missing or its value is not readable as the type.
class table_reader {
 public:
  explicit table_reader(const ko_table_t *table) : table_(table) {}

  bool get_int32(const char *key, std::int32_t *out) const {
    return read(key, [out](const ko_variant_t *v) { return ko_variant_get_int32(v, out); });
  }
  bool get_uint32(const char *key, std::uint32_t *out) const {
    return read(key, [out](const ko_variant_t *v) { return ko_variant_get_uint32(v, out); });
  }
  bool get_bool(const char *key, bool *out) const {
    ko_bool_t flag = 0;
    if (!read(key, [&flag](const ko_variant_t *v) { return ko_variant_get_bool(v, &flag); }))
      return false;
    *out = flag != 0;
    return true;
  }
  // The text of a string value, cut at its first NUL as every variant text is.
  bool get_string(const char *key, text_t *out) const {
    const char *text = nullptr;
    ko_variant_t *value = nullptr;
    if (ko_table_get_value(table_, key, &value) != KO_OK) return false;
    ko_vartype_t type = KO_VARTYPE_NULL;
    const bool ok = ko_variant_get_type(value, &type) == KO_OK && type == KO_VARTYPE_STRING &&
                    ko_variant_get_string(value, &text) == KO_OK && text != nullptr;
    if (ok) {
      try {
        out->emplace(text);
      } catch (...) {
        ko_variant_release(value);
        throw;
      }
    }
    ko_variant_release(value);
    return ok;
  }
  // The table under key with one reference for the caller, or null.
  ko_table_t *get_table(const char *key) const {
    ko_table_t *inner = nullptr;
    read(key, [&inner](const ko_variant_t *v) { return ko_variant_get_table(v, &inner); });
    return inner;
  }
  ko_array_t *get_array(const char *key) const {
    ko_array_t *inner = nullptr;
    read(key, [&inner](const ko_variant_t *v) { return ko_variant_get_array(v, &inner); });
    return inner;
  }

 private:
  template <typename Getter>
  bool read(const char *key, Getter getter) const {
    ko_variant_t *value = nullptr;
    if (ko_table_get_value(table_, key, &value) != KO_OK) return false;
    const bool ok = getter(value) == KO_OK;
    ko_variant_release(value);
    return ok;
  }

  const ko_table_t *table_;
};

// A table variant wrapping table; drops the caller's reference on table.
inline int wrap_table(ko_table_t *table, ko_variant_t **variant) {
  const int rc = ko_variant_create_from_table(table, variant);
  ko_table_release(table);
  return rc;
}

}  // namespace ko::proxy_detail

#endif  // KO_UTILS_PROXY_VARIANT_H

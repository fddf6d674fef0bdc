// Pieces shared by the datastore backends.
#ifndef KO_UTILS_DATASTORE_DS_INTERNAL_H
#define KO_UTILS_DATASTORE_DS_INTERNAL_H

#include <cstddef>
#include <new>
#include <string>

#include "ko/ko_datastore.h"

namespace ko::ds {

// A backend record: the datastore's two leading members, then the backend's
// own fields in the derived type. data points back to the object itself.
struct Record : ko_ds_t {
  explicit Record(const ko_ds_methods_t *table) : ko_ds_t{table, nullptr} { data = this; }
};

struct Iterator : ko_ds_iterator_t {
  explicit Iterator(const ko_ds_iterator_methods_t *table) : ko_ds_iterator_t{table, nullptr} {
    data = this;
  }
};

template <class T>
T *record(ko_ds_t *ds) {
  return static_cast<T *>(ds);
}

template <class T>
T *iterator(ko_ds_iterator_t *it) {
  return static_cast<T *>(it);
}

// Runs a backend operation; running out of memory answers 4 instead of
// letting an exception cross the C interface.
template <class F>
int guarded(F &&f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return KO_ERROR_NO_MEMORY;
  }
}

// A new buffer holding len bytes (the name an iterator hands out).
int new_buffer(const void *bytes, std::size_t len, ko_buffer_t **out);

// The decimal text ("%lld") of an integer or bool variant of type `type`:
// unsigned values as the signed decimal of their 64 bits. Answers the
// variant getter's code on failure.
int integer_text(const ko_variant_t *value, ko_vartype_t type, std::string &out);

// True for the integer types and bool.
bool is_integer_or_bool(ko_vartype_t type);

// For a wanted integer type (1, 2, 4, 5, 7 to 11): the text parsed as a
// signed 64-bit number with automatic base (0x hexadecimal, leading 0 octal,
// no digits reading as 0), cut to the width of the wanted type: int64 for 1
// and 2, int32 for 4 and 5, int16 for 7 and 8, int8 for 9 to 11.
int integer_from_text(const char *text, ko_vartype_t wanted, ko_variant_t **out);

// The variant's MessagePack bytes.
int serialize(const ko_variant_t *value, std::string &out);

// The first object of the bytes, read back with the typed reading.
int deserialize(const void *bytes, std::size_t len, ko_variant_t **out);

}  // namespace ko::ds

#endif  // KO_UTILS_DATASTORE_DS_INTERNAL_H

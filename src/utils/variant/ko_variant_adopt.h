/* Filling containers with values made for them alone, for the MessagePack
 * reader: each call takes over the caller's reference instead of adding one,
 * so a decoded value costs no reference updates. Not part of the public
 * interface: the library and the reader are built and shipped together. */
#ifndef KO_UTILS_VARIANT_ADOPT_H
#define KO_UTILS_VARIANT_ADOPT_H

#include <stddef.h>

#include "ko/ko_export.h"
#include "ko/ko_variant.h"

KO_BEGIN_DECLS

/* Room for count more elements, so that the pushes below never grow the
 * array: 0, or 4 (the array unchanged). */
KO_API int ko_variant_adopt_reserve(ko_array_t *array, size_t count);

/* Room for count more entries put in ascending key order: 0, or 4 (the
 * table unchanged). */
KO_API int ko_variant_adopt_table_reserve(ko_table_t *table, size_t count);

/* Appends element with the caller's reference. On failure (1, 4) the
 * reference is released. */
KO_API int ko_variant_adopt_push(ko_array_t *array, ko_variant_t *element);

/* ko_table_add_entry for the key held in the first len bytes of key (up to
 * a NUL among them), with the caller's reference to value; an entry of that
 * key is replaced. The same answers; on failure the reference is released. */
KO_API int ko_variant_adopt_entry(ko_table_t *table, const char *key, size_t len,
                                  ko_variant_t *value);

/* A table or array variant holding the caller's reference to the container
 * (released on failure). */
KO_API int ko_variant_adopt_table(ko_table_t *table, ko_variant_t **variant);
KO_API int ko_variant_adopt_array(ko_array_t *array, ko_variant_t **variant);

KO_END_DECLS

#endif /* KO_UTILS_VARIANT_ADOPT_H */

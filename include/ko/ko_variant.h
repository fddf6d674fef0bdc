/* Variants: reference-counted values of 16 types, byte and wide buffers,
 * 1-based arrays and tables ordered by the bytes of their UTF-8 keys.
 *
 * Ownership: every create function hands the caller a new reference, which
 * the caller drops with the matching release. Getters that hand out a
 * variant, buffer, table or array give a new reference the caller releases;
 * getters that hand out a pointer to text or bytes lend it (borrowed) for as
 * long as the owner lives. Functions that store a variant or container
 * (ko_variant_create_from_table/_array, ko_array_push, ko_array_set_element_at,
 * ko_table_add_entry) take their own reference: the caller keeps its own and
 * still releases it.
 *
 * Errors: every function answers KO_OK (0) or a code of ko_result.h. A null
 * required pointer answers KO_ERROR_BAD_ARGUMENT (1); a creator whose memory
 * runs out answers KO_ERROR_NO_MEMORY (4) and leaves no object behind; a
 * typed getter whose type does not accept the value answers
 * KO_ERROR_CONDITION_FAILED (2) and leaves its out-parameter untouched.
 *
 * Threads: there are no locks and no process-wide state. Reference counts
 * change atomically, so variants, buffers and containers may be shared by
 * threads and released from any of them. A variant never changes after it is
 * made. ko_buffer_set and ko_wbuffer_set change a buffer in place, and
 * adding, replacing or removing entries changes a container in place: none
 * of them may run while another thread reads or walks the same object. */
#ifndef KO_VARIANT_H
#define KO_VARIANT_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

#define KO_VARIANT_VERSION 0x05020100u

typedef unsigned char ko_bool_t;

/* Type codes; a ko_vartype_t is an int across interfaces. */
enum {
  KO_VARTYPE_NULL = 0,
  KO_VARTYPE_UINT64 = 1,
  KO_VARTYPE_INT64 = 2,
  KO_VARTYPE_DOUBLE = 3,
  KO_VARTYPE_UINT32 = 4,
  KO_VARTYPE_INT32 = 5,
  KO_VARTYPE_FLOAT = 6,
  KO_VARTYPE_UINT16 = 7,
  KO_VARTYPE_INT16 = 8,
  KO_VARTYPE_UINT8 = 9,
  KO_VARTYPE_INT8 = 10,
  KO_VARTYPE_BOOL = 11,
  KO_VARTYPE_TABLE = 12,
  KO_VARTYPE_ARRAY = 13,
  KO_VARTYPE_RAW = 14,
  KO_VARTYPE_STRING = 15
};
typedef int ko_vartype_t;

typedef struct ko_variant_s ko_variant_t;
typedef struct ko_buffer_s ko_buffer_t;
typedef struct ko_wbuffer_s ko_wbuffer_t;
typedef struct ko_array_s ko_array_t;
typedef struct ko_table_s ko_table_t;

/* Visitors: elements, values and keys are borrowed for the call; *stop
 * starts at 0. */
typedef int (*ko_array_foreach_cb)(size_t index, ko_variant_t *element, void *cb_data,
                                   ko_bool_t *stop);
typedef int (*ko_table_foreach_cb)(const char *key, ko_variant_t *value, void *cb_data,
                                   ko_bool_t *stop);
typedef int (*ko_table_wforeach_cb)(const wchar_t *key, ko_variant_t *value, void *cb_data,
                                    ko_bool_t *stop);

/* ---- variants ---- */
/* *version: KO_VARIANT_VERSION. */
KO_API int ko_variant_get_version(unsigned int *version);
/* A null variant, new reference. */
KO_API int ko_variant_create(ko_variant_t **variant);
KO_API int ko_variant_add_ref(ko_variant_t *variant);
/* Drops one reference; the last one releases what the variant holds. */
KO_API int ko_variant_release(ko_variant_t *variant);
KO_API int ko_variant_get_type(const ko_variant_t *variant, ko_vartype_t *type);
/* KO_OK (0) when the variant is of the type or accepts reads as it;
 * KO_ERROR_TYPE_MISMATCH (32) otherwise and for codes above 15. */
KO_API int ko_variant_is_type(const ko_variant_t *variant, ko_vartype_t type);
/* Variants whose accepted types share none are unequal; a raw and a string
 * variant with the same bytes, or numbers of the same value, are equal. */
KO_API int ko_variant_is_equal(const ko_variant_t *a, const ko_variant_t *b, ko_bool_t *equal);

/* Creators: *variant is a new reference. The table and array creators take
 * their own reference on the container; a null container answers
 * KO_ERROR_BAD_ARGUMENT (1). Raw and string creators copy the bytes (a
 * string stops at the first NUL within len); the wide creator answers
 * KO_ERROR_INTERNAL (3) for a text that does not convert to UTF-8. */
KO_API int ko_variant_create_from_bool(ko_bool_t value, ko_variant_t **variant);
KO_API int ko_variant_create_from_double(double value, ko_variant_t **variant);
KO_API int ko_variant_create_from_float(float value, ko_variant_t **variant);
KO_API int ko_variant_create_from_uint64(uint64_t value, ko_variant_t **variant);
KO_API int ko_variant_create_from_int64(int64_t value, ko_variant_t **variant);
KO_API int ko_variant_create_from_uint32(uint32_t value, ko_variant_t **variant);
KO_API int ko_variant_create_from_int32(int32_t value, ko_variant_t **variant);
KO_API int ko_variant_create_from_uint16(uint16_t value, ko_variant_t **variant);
KO_API int ko_variant_create_from_int16(int16_t value, ko_variant_t **variant);
KO_API int ko_variant_create_from_uint8(uint8_t value, ko_variant_t **variant);
KO_API int ko_variant_create_from_int8(int8_t value, ko_variant_t **variant);
KO_API int ko_variant_create_from_table(ko_table_t *table, ko_variant_t **variant);
KO_API int ko_variant_create_from_array(ko_array_t *array, ko_variant_t **variant);
KO_API int ko_variant_create_from_raw(const void *data, size_t len, ko_variant_t **variant);
KO_API int ko_variant_create_from_string(const char *str, size_t len, ko_variant_t **variant);
KO_API int ko_variant_create_from_wstring(const wchar_t *wstr, size_t count,
                                          ko_variant_t **variant);

/* Typed getters: any stored number that fits the asked width is read;
 * KO_ERROR_CONDITION_FAILED (2) otherwise. ko_variant_get_table, _get_array,
 * _get_raw_buffer, _get_string_buffer and _get_wstring_buffer give a new
 * reference; ko_variant_get_raw and _get_string lend pointers that stay valid
 * while the variant lives. The byte and text getters accept raw and string
 * variants alike; ko_variant_get_wstring_buffer gives a new wide buffer and
 * answers KO_ERROR_INTERNAL (3) when the bytes are not UTF-8. */
KO_API int ko_variant_get_bool(const ko_variant_t *variant, ko_bool_t *value);
KO_API int ko_variant_get_double(const ko_variant_t *variant, double *value);
KO_API int ko_variant_get_float(const ko_variant_t *variant, float *value);
KO_API int ko_variant_get_uint64(const ko_variant_t *variant, uint64_t *value);
KO_API int ko_variant_get_int64(const ko_variant_t *variant, int64_t *value);
KO_API int ko_variant_get_uint32(const ko_variant_t *variant, uint32_t *value);
KO_API int ko_variant_get_int32(const ko_variant_t *variant, int32_t *value);
KO_API int ko_variant_get_uint16(const ko_variant_t *variant, uint16_t *value);
KO_API int ko_variant_get_int16(const ko_variant_t *variant, int16_t *value);
KO_API int ko_variant_get_uint8(const ko_variant_t *variant, uint8_t *value);
KO_API int ko_variant_get_int8(const ko_variant_t *variant, int8_t *value);
KO_API int ko_variant_get_table(const ko_variant_t *variant, ko_table_t **table);
KO_API int ko_variant_get_array(const ko_variant_t *variant, ko_array_t **array);
KO_API int ko_variant_get_raw_buffer(const ko_variant_t *variant, ko_buffer_t **buffer);
KO_API int ko_variant_get_string_buffer(const ko_variant_t *variant, ko_buffer_t **buffer);
KO_API int ko_variant_get_raw(const ko_variant_t *variant, const unsigned char **data,
                              size_t *size);
KO_API int ko_variant_get_string(const ko_variant_t *variant, const char **str);
KO_API int ko_variant_get_wstring_buffer(const ko_variant_t *variant, ko_wbuffer_t **wbuffer);

/* ---- byte buffers: size bytes followed by two zero bytes ----
 * ko_buffer_create gives a new zero-filled buffer. ko_buffer_set copies len
 * bytes to the start after zero-filling (len 0 changes nothing; len above the
 * size answers KO_ERROR_BAD_ARGUMENT (1) and changes nothing). The getters lend
 * pointers valid while the buffer lives and is not set again. */
KO_API int ko_buffer_create(ko_buffer_t **buffer, size_t size);
KO_API int ko_buffer_add_ref(ko_buffer_t *buffer);
KO_API int ko_buffer_release(ko_buffer_t *buffer);
KO_API int ko_buffer_set(ko_buffer_t *buffer, const unsigned char *data, size_t len);
KO_API int ko_buffer_get_string(const ko_buffer_t *buffer, const char **str, size_t *len);
KO_API int ko_buffer_get_raw(const ko_buffer_t *buffer, const unsigned char **data, size_t *size);
KO_API int ko_buffer_size(const ko_buffer_t *buffer, size_t *size);
KO_API int ko_buffer_is_equal(const ko_buffer_t *a, const ko_buffer_t *b, ko_bool_t *equal);

/* ---- wide buffers: count wchar_t followed by two zero characters; the
 * size is count * sizeof(wchar_t) bytes ----
 * Same contract as the byte buffers; ko_wbuffer_set answers
 * KO_ERROR_BAD_ARGUMENT (1) for more characters than the buffer holds. */
KO_API int ko_wbuffer_create(ko_wbuffer_t **wbuffer, size_t count);
KO_API int ko_wbuffer_add_ref(ko_wbuffer_t *wbuffer);
KO_API int ko_wbuffer_release(ko_wbuffer_t *wbuffer);
KO_API int ko_wbuffer_set(ko_wbuffer_t *wbuffer, const wchar_t *wstr, size_t count);
KO_API int ko_wbuffer_get_string(const ko_wbuffer_t *wbuffer, const wchar_t **wstr, size_t *count);
KO_API int ko_wbuffer_size(const ko_wbuffer_t *wbuffer, size_t *size);
KO_API int ko_wbuffer_is_equal(const ko_wbuffer_t *a, const ko_wbuffer_t *b, ko_bool_t *equal);

/* ---- arrays, addressed from 1 ---- */
KO_API int ko_array_create(ko_array_t **array);
KO_API int ko_array_add_ref(ko_array_t *array);
KO_API int ko_array_release(ko_array_t *array);
KO_API int ko_array_size(const ko_array_t *array, size_t *size);
/* Appends; the array takes its own reference on the variant.
 * KO_ERROR_BAD_ARGUMENT (1) for a variant that holds this very array;
 * KO_ERROR_NO_MEMORY (4) leaves the array unchanged. */
KO_API int ko_array_push(ko_array_t *array, ko_variant_t *variant);
/* *element: a new reference to the element at index 1..size;
 * KO_ERROR_BAD_ARGUMENT (1) for 0 or an index past the end. */
KO_API int ko_array_get_element_at(const ko_array_t *array, size_t index, ko_variant_t **element);
/* Replaces an existing element: the array takes its own reference on the
 * new one and drops its reference on the old one. KO_ERROR_BAD_ARGUMENT (1)
 * for 0, an index past the end, or a variant that holds this very array. */
KO_API int ko_array_set_element_at(ko_array_t *array, size_t index, ko_variant_t *variant);
/* Visits index 1 first; a visitor that sets *stop non-zero ends the walk.
 * KO_ERROR_CONDITION_FAILED (2) for a null visitor. */
KO_API int ko_array_foreach(ko_array_t *array, ko_array_foreach_cb visitor, void *cb_data);
KO_API int ko_array_is_equal(const ko_array_t *a, const ko_array_t *b, ko_bool_t *equal);

/* ---- tables, in ascending byte order of their keys ---- */
KO_API int ko_table_create(ko_table_t **table);
KO_API int ko_table_add_ref(ko_table_t *table);
KO_API int ko_table_release(ko_table_t *table);
KO_API int ko_table_size(const ko_table_t *table, size_t *size);
/* Inserts, or replaces the value of a present key (the old value loses the
 * table's reference); the table copies the key and takes its own reference
 * on the value. KO_ERROR_BAD_ARGUMENT (1) for a table variant holding this
 * very table; KO_ERROR_NO_MEMORY (4) for an empty key or when memory runs
 * out (the table unchanged). */
KO_API int ko_table_add_entry(ko_table_t *table, const char *key, ko_variant_t *variant);
/* *value: a new reference, NULL until found; KO_ERROR_NOT_FOUND (12) for an
 * absent or empty key. */
KO_API int ko_table_get_value(const ko_table_t *table, const char *key, ko_variant_t **value);
/* Drops the table's reference on the value; KO_ERROR_NOT_FOUND (12) when
 * absent. */
KO_API int ko_table_remove_entry(ko_table_t *table, const char *key);
/* *keys: a new array of string variants, one per key in ascending order. */
KO_API int ko_table_get_keys(const ko_table_t *table, ko_array_t **keys);
/* Ascending key order; only *stop set to exactly 1 ends the walk.
 * KO_ERROR_CONDITION_FAILED (2) for a null visitor. */
KO_API int ko_table_foreach(ko_table_t *table, ko_table_foreach_cb visitor, void *cb_data);
KO_API int ko_table_is_equal(const ko_table_t *a, const ko_table_t *b, ko_bool_t *equal);
/* Wide-key forms: the key is converted to UTF-8 first. A key that does not
 * convert answers KO_ERROR_CONVERSION_FAILED (10) when adding and
 * KO_ERROR_NOT_FOUND (12) when looking up or removing; one that converts to
 * an empty text answers KO_ERROR_NO_MEMORY (4) when adding. Ownership as in
 * the UTF-8 forms. */
KO_API int ko_table_add_wentry(ko_table_t *table, const wchar_t *key, ko_variant_t *variant);
KO_API int ko_table_get_wvalue(const ko_table_t *table, const wchar_t *key, ko_variant_t **value);
KO_API int ko_table_remove_wentry(ko_table_t *table, const wchar_t *key);
/* As ko_table_foreach with each key converted to wide text for the call; an
 * entry whose key does not convert is skipped, and the walk answers
 * KO_ERROR_CONVERSION_FAILED (10) when the last entry reached was skipped. */
KO_API int ko_table_wforeach(ko_table_t *table, ko_table_wforeach_cb visitor, void *cb_data);

KO_END_DECLS

#endif /* KO_VARIANT_H */

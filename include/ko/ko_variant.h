/* Variants: reference-counted values of 16 types, byte and wide buffers,
 * 1-based arrays and tables ordered by the bytes of their UTF-8 keys.
 *
 * Ownership: every create function hands the caller one reference, which the
 * caller drops with the matching release. Getters that hand out a buffer,
 * table or array add a reference the caller releases; getters that hand out
 * a pointer to text or bytes lend it for as long as the owner lives. */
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
KO_API int ko_variant_get_version(unsigned int *version);
KO_API int ko_variant_create(ko_variant_t **variant);
KO_API int ko_variant_add_ref(ko_variant_t *variant);
KO_API int ko_variant_release(ko_variant_t *variant);
KO_API int ko_variant_get_type(const ko_variant_t *variant, ko_vartype_t *type);
KO_API int ko_variant_is_type(const ko_variant_t *variant, ko_vartype_t type);
KO_API int ko_variant_is_equal(const ko_variant_t *a, const ko_variant_t *b, ko_bool_t *equal);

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

/* ---- byte buffers: size bytes followed by two zero bytes ---- */
KO_API int ko_buffer_create(ko_buffer_t **buffer, size_t size);
KO_API int ko_buffer_add_ref(ko_buffer_t *buffer);
KO_API int ko_buffer_release(ko_buffer_t *buffer);
KO_API int ko_buffer_set(ko_buffer_t *buffer, const unsigned char *data, size_t len);
KO_API int ko_buffer_get_string(const ko_buffer_t *buffer, const char **str, size_t *len);
KO_API int ko_buffer_get_raw(const ko_buffer_t *buffer, const unsigned char **data,
                             size_t *size);
KO_API int ko_buffer_size(const ko_buffer_t *buffer, size_t *size);
KO_API int ko_buffer_is_equal(const ko_buffer_t *a, const ko_buffer_t *b, ko_bool_t *equal);

/* ---- wide buffers: count wchar_t followed by two zero characters; the
 * size is count * sizeof(wchar_t) bytes ---- */
KO_API int ko_wbuffer_create(ko_wbuffer_t **wbuffer, size_t count);
KO_API int ko_wbuffer_add_ref(ko_wbuffer_t *wbuffer);
KO_API int ko_wbuffer_release(ko_wbuffer_t *wbuffer);
KO_API int ko_wbuffer_set(ko_wbuffer_t *wbuffer, const wchar_t *wstr, size_t count);
KO_API int ko_wbuffer_get_string(const ko_wbuffer_t *wbuffer, const wchar_t **wstr,
                                 size_t *count);
KO_API int ko_wbuffer_size(const ko_wbuffer_t *wbuffer, size_t *size);
KO_API int ko_wbuffer_is_equal(const ko_wbuffer_t *a, const ko_wbuffer_t *b, ko_bool_t *equal);

/* ---- arrays, addressed from 1 ---- */
KO_API int ko_array_create(ko_array_t **array);
KO_API int ko_array_add_ref(ko_array_t *array);
KO_API int ko_array_release(ko_array_t *array);
KO_API int ko_array_size(const ko_array_t *array, size_t *size);
KO_API int ko_array_push(ko_array_t *array, ko_variant_t *variant);
KO_API int ko_array_get_element_at(const ko_array_t *array, size_t index,
                                   ko_variant_t **element);
KO_API int ko_array_set_element_at(ko_array_t *array, size_t index, ko_variant_t *variant);
KO_API int ko_array_foreach(ko_array_t *array, ko_array_foreach_cb visitor, void *cb_data);
KO_API int ko_array_is_equal(const ko_array_t *a, const ko_array_t *b, ko_bool_t *equal);

/* ---- tables, in ascending byte order of their keys ---- */
KO_API int ko_table_create(ko_table_t **table);
KO_API int ko_table_add_ref(ko_table_t *table);
KO_API int ko_table_release(ko_table_t *table);
KO_API int ko_table_size(const ko_table_t *table, size_t *size);
KO_API int ko_table_add_entry(ko_table_t *table, const char *key, ko_variant_t *variant);
KO_API int ko_table_get_value(const ko_table_t *table, const char *key, ko_variant_t **value);
KO_API int ko_table_remove_entry(ko_table_t *table, const char *key);
KO_API int ko_table_get_keys(const ko_table_t *table, ko_array_t **keys);
KO_API int ko_table_foreach(ko_table_t *table, ko_table_foreach_cb visitor, void *cb_data);
KO_API int ko_table_is_equal(const ko_table_t *a, const ko_table_t *b, ko_bool_t *equal);
KO_API int ko_table_add_wentry(ko_table_t *table, const wchar_t *key, ko_variant_t *variant);
KO_API int ko_table_get_wvalue(const ko_table_t *table, const wchar_t *key,
                               ko_variant_t **value);
KO_API int ko_table_remove_wentry(ko_table_t *table, const wchar_t *key);
KO_API int ko_table_wforeach(ko_table_t *table, ko_table_wforeach_cb visitor, void *cb_data);

KO_END_DECLS

#endif /* KO_VARIANT_H */

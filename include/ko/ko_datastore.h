/* Datastore: variants kept under (path, key). A path is UTF-8 text whose
 * components are separated by '\'; a key is a UTF-8 name under a path.
 *
 * One object type, ko_ds_t, gives the same operations over several
 * backends (database, registry, ini file, XML file; see ko_ds_*.h), and the
 * mapper routes calls to registered datastores by a five-byte prefix of the
 * path ("MINI\", "MREG\", "MDBH\").
 *
 * Ownership: whoever opens or creates a datastore releases it once with
 * ko_ds_database_release (or one of its aliases), whatever its kind. A set
 * leaves the caller's variant with the caller; a get hands out a new
 * variant, buffer or wide buffer that the caller releases. Iterators are
 * released before their datastore.
 *
 * Results: KO_ERROR_BAD_ARGUMENT (1) for a required argument that is null
 * (KO_ERROR_CONDITION_FAILED (2) for the iterator functions), KO_ERROR_NOT_SUPPORTED (7) when the
 * backend does not provide the operation, else the backend's code: 802 path not found, 803 key not
 * found, and so on (ko_result.h).
 *
 * Threads: the interface takes no lock. An ini datastore serialises its own
 * operations with one lock each and may be shared by threads; every other
 * backend, an iterator and the mapper are used by one thread at a time (the
 * caller serialises). Different datastores run on any threads at once. */
#ifndef KO_DATASTORE_H
#define KO_DATASTORE_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"
#include "ko/ko_variant.h"

KO_BEGIN_DECLS

typedef struct ko_ds_s ko_ds_t;
typedef struct ko_ds_iterator_s ko_ds_iterator_t;

/* The operation table of a backend; a null slot answers 7. */
typedef struct ko_ds_methods_s {
  int (*set)(ko_ds_t *ds, const char *path, const char *key, ko_variant_t *value);
  int (*get)(ko_ds_t *ds, const char *path, const char *key, ko_vartype_t wanted,
             ko_variant_t **value);
  int (*get_legacy)(ko_ds_t *ds, const char *path, const char *key, ko_vartype_t wanted,
                    ko_variant_t **value);
  /* key NULL: does the path exist; else does the key exist under it. */
  int (*exists)(ko_ds_t *ds, const char *path, const char *key, ko_bool_t *exists);
  /* key NULL: the path and everything below it. */
  int (*rem)(ko_ds_t *ds, const char *path, const char *key);
  int (*release)(ko_ds_t *ds);
  int (*iterator_create)(ko_ds_t *ds, ko_bool_t sub_paths, const char *path,
                         ko_ds_iterator_t **iterator);
} ko_ds_methods_t;

/* Every datastore begins with these two members; data points back to the
 * object itself, whose backend fields follow. */
struct ko_ds_s {
  const ko_ds_methods_t *methods;
  void *data;
};

typedef struct ko_ds_iterator_methods_s {
  /* The next name as a new buffer of its bytes; at the end KO_ERROR_NO_MORE_ITEMS (14) (database
   * and XML datastores) or 805 (registry datastore). */
  int (*get_next)(ko_ds_iterator_t *iterator, ko_buffer_t **name);
  int (*release)(ko_ds_iterator_t *iterator);
} ko_ds_iterator_methods_t;

struct ko_ds_iterator_s {
  const ko_ds_iterator_methods_t *methods;
  void *data;
};

/* ---- typed access ---- */
KO_API int ko_ds_set_int(ko_ds_t *ds, const char *path, const char *key, int64_t value);
/* The bytes of str before the first NUL within len. */
KO_API int ko_ds_set_str(ko_ds_t *ds, const char *path, const char *key, const char *str,
                         size_t len);
/* Converted to UTF-8 up to count characters or the first zero character. */
KO_API int ko_ds_set_wstr(ko_ds_t *ds, const char *path, const char *key, const wchar_t *wstr,
                          size_t count);
KO_API int ko_ds_set_blob(ko_ds_t *ds, const char *path, const char *key, const void *data,
                          size_t len);
KO_API int ko_ds_set_variant(ko_ds_t *ds, const char *path, const char *key, ko_variant_t *value);

/* KO_ERROR_CONDITION_FAILED (2) when the stored value does not fit the asked type. */
KO_API int ko_ds_get_int16(ko_ds_t *ds, const char *path, const char *key, int16_t *value);
KO_API int ko_ds_get_int32(ko_ds_t *ds, const char *path, const char *key, int32_t *value);
KO_API int ko_ds_get_int64(ko_ds_t *ds, const char *path, const char *key, int64_t *value);
KO_API int ko_ds_get_str(ko_ds_t *ds, const char *path, const char *key, ko_buffer_t **value);
KO_API int ko_ds_get_wstr(ko_ds_t *ds, const char *path, const char *key, ko_wbuffer_t **value);
KO_API int ko_ds_get_blob(ko_ds_t *ds, const char *path, const char *key, ko_buffer_t **value);
/* wanted is passed to the backend unchecked. */
KO_API int ko_ds_get_variant(ko_ds_t *ds, const char *path, const char *key, ko_vartype_t wanted,
                             ko_variant_t **value);
KO_API int ko_ds_get_variant_legacy(ko_ds_t *ds, const char *path, const char *key,
                                    ko_vartype_t wanted, ko_variant_t **value);

/* key NULL removes the whole path and is accepted only with whole_path
 * non-zero (else KO_ERROR_BAD_ARGUMENT (1)); a non-null key removes that key only. */
KO_API int ko_ds_rem(ko_ds_t *ds, const char *path, const char *key, int16_t whole_path);
KO_API int ko_ds_is_path_exists(ko_ds_t *ds, const char *path, ko_bool_t *exists);
KO_API int ko_ds_is_key_exists(ko_ds_t *ds, const char *path, const char *key, ko_bool_t *exists);

/* ---- iterators over the names directly below a path ---- */
KO_API int ko_ds_iterator_create(ko_ds_t *ds, ko_bool_t sub_paths, const char *path,
                                 ko_ds_iterator_t **iterator);
KO_API int ko_ds_iterator_get_next(ko_ds_iterator_t *iterator, ko_buffer_t **name);
KO_API int ko_ds_iterator_release(ko_ds_iterator_t *iterator);

/* ---- release of a datastore of any kind (three names, one function) ---- */
KO_API int ko_ds_database_release(ko_ds_t *ds);
KO_API int ko_ds_ini_release(ko_ds_t *ds);
KO_API int ko_ds_registry_release(ko_ds_t *ds);

/* ---- mapper ---- */
typedef struct ko_ds_s ko_ds_mapper_t;

/* Mapper types and the path prefix each one routes. */
#define KO_DS_MAPPER_TYPE_INI 0      /* "MINI\" */
#define KO_DS_MAPPER_TYPE_REGISTRY 1 /* "MREG\" */
#define KO_DS_MAPPER_TYPE_DATABASE 2 /* "MDBH\" */

/* Routes set, get and rem to the oldest registration whose prefix begins
 * the path (case-sensitive), with the prefix stripped; KO_ERROR_DS_NO_MAPPING (801) when none
 * matches. The registered datastores are not owned by the mapper and must
 * outlive their registration. */
KO_API int ko_ds_mapper_create(ko_ds_mapper_t **mapper);
/* ds is borrowed: it must outlive its registration. name may be NULL; it is
 * copied. 1 also when the registration cannot be
 * allocated. */
KO_API int ko_ds_mapper_ds_add(ko_ds_mapper_t *mapper, int32_t type, ko_ds_t *ds, const char *name);
/* Removes the oldest registration of ds; 0 also when there is none. */
KO_API int ko_ds_mapper_ds_remove(ko_ds_mapper_t *mapper, ko_ds_t *ds);
KO_API int ko_ds_mapper_release(ko_ds_mapper_t *mapper);

KO_END_DECLS

#endif /* KO_DATASTORE_H */

/* Registry datastore: a registry key, its sub-keys as paths and its values
 * as keys. Iterators end with KO_ERROR_DS_NO_MORE_ITEMS (805). Only the Windows build provides it;
 * on other platforms ko_ds_registry_open answers KO_ERROR_NOT_SUPPORTED (7).
 *
 * Stored forms: integers and bools as REG_QWORD (8 bytes), strings as REG_SZ
 * without a terminating zero character, raw bytes as REG_BINARY, doubles,
 * floats, tables and arrays as REG_BINARY of their MessagePack bytes; a null
 * variant is refused (KO_ERROR_BAD_ARGUMENT (1)). A get reads a value of any
 * registry type as the wanted type: integers from its first bytes, data
 * shorter than the width read zero-extended.
 *
 * Codes: 802 sub-key missing, 803 value missing (exists answers them too,
 * with the flag 0), 804 sub-key not created, 806 value not written, 807 value
 * not read, 808 value or tree not deleted, 817 the datastore's key not
 * opened, KO_ERROR_CONVERSION_FAILED (10) for a path or key that is not
 * UTF-8. Removing a whole path refuses the empty path and "SOFTWARE" in any
 * spelling (808). Iterator names are UTF-8.
 *
 * Threads: no lock of its own; the registry serialises single calls, and the
 * caller uses one datastore from one thread at a time. */
#ifndef KO_DS_REGISTRY_H
#define KO_DS_REGISTRY_H

#include <stdint.h>

#include "ko/ko_datastore.h"

KO_BEGIN_DECLS

/* root_key: an open registry key handle (NULL answers 1); sub_key NULL
 * binds the datastore to root_key itself, which stays the caller's
 * (borrowed). Otherwise sub_key is opened below root_key, or created when
 * create is set, with the rights in access; the datastore owns that key.
 * default_view clear works in the 64-bit view, set in the process's own:
 * every key the datastore opens asks for that same view. *ds: a new
 * datastore the caller releases with ko_ds_registry_release. */
KO_API int ko_ds_registry_open(void *root_key, const char *sub_key, ko_bool_t default_view,
                               ko_bool_t create, uint32_t access, ko_ds_t **ds);

KO_END_DECLS

#endif /* KO_DS_REGISTRY_H */

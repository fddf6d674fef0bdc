/* Registry datastore: a registry key, its sub-keys as paths and its values
 * as keys. Iterators end with KO_ERROR_DS_NO_MORE_ITEMS (805). Only the Windows build provides it;
 * on other platforms ko_ds_registry_open answers KO_ERROR_NOT_SUPPORTED (7).
 *
 * Threads: no lock of its own; the registry serialises single calls, and the
 * caller uses one datastore from one thread at a time. */
#ifndef KO_DS_REGISTRY_H
#define KO_DS_REGISTRY_H

#include <stdint.h>

#include "ko/ko_datastore.h"

KO_BEGIN_DECLS

/* root_key: an open registry key handle; sub_key NULL binds the datastore
 * to root_key itself, which stays the caller's (borrowed). default_view
 * clear works in the 64-bit view. *ds: a new datastore the caller releases
 * with ko_ds_registry_release. */
KO_API int ko_ds_registry_open(void *root_key, const char *sub_key, ko_bool_t default_view,
                               ko_bool_t create, uint32_t access, ko_ds_t **ds);

KO_END_DECLS

#endif /* KO_DS_REGISTRY_H */

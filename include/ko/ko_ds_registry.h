/* Registry datastore: a registry key, its sub-keys as paths and its values
 * as keys. Iterators end with 805. Only the Windows build provides it; on
 * other platforms ko_ds_registry_open answers 7. */
#ifndef KO_DS_REGISTRY_H
#define KO_DS_REGISTRY_H

#include <stdint.h>

#include "ko/ko_datastore.h"

KO_BEGIN_DECLS

/* root_key: an open registry key handle; sub_key NULL binds the datastore
 * to root_key itself. default_view clear works in the 64-bit view. */
KO_API int ko_ds_registry_open(void *root_key, const char *sub_key, ko_bool_t default_view,
                               ko_bool_t create, uint32_t access, ko_ds_t **ds);

KO_END_DECLS

#endif /* KO_DS_REGISTRY_H */

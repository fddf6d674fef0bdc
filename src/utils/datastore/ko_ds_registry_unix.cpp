// There is no registry outside Windows: opening a registry datastore answers
// what every backend answers for an operation it does not provide.
#include "ko/ko_ds_registry.h"

extern "C" KO_API int ko_ds_registry_open(void *root_key, const char *sub_key,
                                          ko_bool_t default_view, ko_bool_t create, uint32_t access,
                                          ko_ds_t **ds) {
  if (!ds) return KO_ERROR_BAD_ARGUMENT;
  *ds = nullptr;
  return KO_ERROR_NOT_SUPPORTED;
}

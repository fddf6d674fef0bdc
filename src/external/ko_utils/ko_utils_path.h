// Path joining of the agent's utility library.
#ifndef KO_EXTERNAL_KO_UTILS_PATH_H
#define KO_EXTERNAL_KO_UTILS_PATH_H

#include "ko/ko_temp_buffer.h"
#include "ko_utils_export.h"

extern "C" {

// Joins base and name into out: base, one separator, name. No separator is
// added when base is empty or already ends with a separator, so
// form_path(out, "/etc/ko.d/", "X", 0) gives "/etc/ko.d/X". An empty name
// gives base unchanged.
//
// datastore_separator 0 uses the platform separator ('/' on Linux, '\' on
// Windows); any other value uses '\', the separator of datastore paths on
// every platform.
//
// base and name may not point into out. 0 on success; 1 for NULL arguments;
// 4 when out cannot grow to hold the result (out then holds no result).
KO_UTILS_API int form_path(ko_temp_buffer_t *out, const char *base, const char *name,
                           int datastore_separator);

}  // extern "C"

#endif  // KO_EXTERNAL_KO_UTILS_PATH_H

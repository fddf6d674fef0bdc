// UUID texts of the agent's utility library.
#ifndef KO_EXTERNAL_KO_UTILS_UUID_H
#define KO_EXTERNAL_KO_UTILS_UUID_H

#include <stddef.h>
#include "ko_utils_export.h"

extern "C" {

// Length of a UUID text without its terminating NUL.
#define KO_UUID_TEXT_LENGTH 36

// Writes a new random (version 4) UUID as 36 lower-case hexadecimal
// characters with dashes ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx") and a NUL
// into out. 0 on success; 1 for a NULL out or a size below 37; 11 when the
// system's random source cannot be read.
KO_UTILS_API int ko_uuid_generate(char *out, size_t size);

}  // extern "C"

#endif  // KO_EXTERNAL_KO_UTILS_UUID_H

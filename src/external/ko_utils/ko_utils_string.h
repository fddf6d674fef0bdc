// Text helpers of the agent's utility library.
#ifndef KO_EXTERNAL_KO_UTILS_STRING_H
#define KO_EXTERNAL_KO_UTILS_STRING_H

#include <stddef.h>
#include "ko_utils_export.h"

extern "C" {

// A new copy of text with the ASCII letters in lower case; the caller frees
// it with free(). NULL for a NULL text or when memory runs out.
KO_UTILS_API char *ko_str_lower(const char *text);

// Compares at most count characters of a and b ignoring the case of ASCII
// letters: 0 when they are equal, else negative or positive as strncmp.
// A NULL text sorts before any other.
KO_UTILS_API int ko_stricmp(const char *a, const char *b, size_t count);

}  // extern "C"

#endif  // KO_EXTERNAL_KO_UTILS_STRING_H

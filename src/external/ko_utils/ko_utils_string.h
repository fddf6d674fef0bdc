// Text helpers of the agent's utility library.
#ifndef KO_EXTERNAL_KO_UTILS_STRING_H
#define KO_EXTERNAL_KO_UTILS_STRING_H

#include <stddef.h>

extern "C" {

// Compares at most count bytes of a and b without regard to ASCII case:
// below 0, 0 or above 0 as a sorts before, equal to or after b. A NULL text
// sorts before any other text.
int ko_stricmp(const char *a, const char *b, size_t count);

}  // extern "C"

#endif  // KO_EXTERNAL_KO_UTILS_STRING_H

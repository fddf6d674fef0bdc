// Dynamic loading of the agent's utility library: opens a shared object by
// path, resolves symbols by name and closes it again.
#ifndef KO_EXTERNAL_KO_UTILS_DL_H
#define KO_EXTERNAL_KO_UTILS_DL_H

#include <stddef.h>
#include "ko_utils_export.h"

extern "C" {

// Flags of ko_dl_open; they may be or'ed. Their values are this library's
// own, the same on every platform, and mapped onto the platform loader.
#define KO_DL_LAZY 0x1   /* resolve functions on first use (else at open) */
#define KO_DL_GLOBAL 0x8 /* the object's symbols serve later loads too */

// Opens the shared object at path (a path without a slash is searched the way
// the platform loader searches). 0 with *handle set; 1 for NULL arguments;
// when the loader fails (*handle untouched): 11 on Linux (the loader's own
// error text goes nowhere, errno is left as the loader left it), the loader's
// last error code on Windows, where the flags have no effect.
KO_UTILS_API int ko_dl_open(const char *path, int flags, void **handle);

// The address of the symbol, or NULL when the object lacks it or an argument
// is NULL.
KO_UTILS_API void *ko_dl_sym(void *handle, const char *name);

// Closes an object opened by ko_dl_open. NULL is accepted. 0; 11 when the
// loader refuses.
KO_UTILS_API int ko_dl_close(void *handle);

#if defined(_WIN32)
// The system's text for the calling thread's last error. 0; 1 for a NULL
// buffer or a size below 260 bytes.
KO_UTILS_API int ko_dl_error(char *buffer, size_t size);
#endif

}  // extern "C"

#endif  // KO_EXTERNAL_KO_UTILS_DL_H

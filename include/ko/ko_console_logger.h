/* The console logger (one line per message on the standard output, in the
 * default line format) and the debugger-output logger.
 *
 * Ownership: each create function hands the caller a new reference.
 *
 * Threads: any thread may log. The console logger holds one lock around
 * each write, rendering runs outside it; the debugger-output logger needs
 * none. */
#ifndef KO_CONSOLE_LOGGER_H
#define KO_CONSOLE_LOGGER_H

#include "ko/ko_export.h"
#include "ko/ko_logger.h"

KO_BEGIN_DECLS

/* Writes to the standard output, or the standard error when the standard
 * output is not open; KO_ERROR_INTERNAL (3) when neither is, KO_ERROR_BAD_ARGUMENT (1) for a NULL
 * out-parameter, KO_ERROR_NO_MEMORY (4) when memory runs out. */
KO_API int ko_console_logger_create(ko_logger_t **logger);
/* ko_logger_dec_ref under the name of this kind. */
KO_API int ko_console_logger_release(ko_logger_t *logger);

/* Passes "%+t %f.%s : %m" lines to the debugger output of the platform.
 * KO_ERROR_BAD_ARGUMENT (1) for a NULL out-parameter, KO_ERROR_NO_MEMORY (4) when memory runs out;
 * KO_ERROR_NOT_SUPPORTED (7) where the platform has no debugger output. */
KO_API int ko_outputdebugstring_logger_create(ko_logger_t **logger);

KO_END_DECLS

#endif /* KO_CONSOLE_LOGGER_H */

/* The console logger (one line per message on the standard output, in the
 * default line format) and the debugger-output logger. */
#ifndef KO_CONSOLE_LOGGER_H
#define KO_CONSOLE_LOGGER_H

#include "ko/ko_export.h"
#include "ko/ko_logger.h"

KO_BEGIN_DECLS

/* Writes to the standard output, or the standard error when the standard
 * output is not open; 3 when neither is, 1 for a NULL out-parameter, 4 when
 * memory runs out. */
KO_API int ko_console_logger_create(ko_logger_t **logger);
/* ko_logger_dec_ref under the name of this kind. */
KO_API int ko_console_logger_release(ko_logger_t *logger);

/* Passes "%+t %f.%s : %m" lines to the debugger output of the platform.
 * 1 for a NULL out-parameter, 4 when memory runs out; 7 where the platform
 * has no debugger output. */
KO_API int ko_outputdebugstring_logger_create(ko_logger_t **logger);

KO_END_DECLS

#endif /* KO_CONSOLE_LOGGER_H */

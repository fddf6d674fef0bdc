/* Executable path and attributes of a process.
 *
 * Threads: both are reentrant; the temp buffer is the caller's. */
#ifndef KO_PROCESS_PATH_H
#define KO_PROCESS_PATH_H

#include <sys/stat.h>
#include <sys/types.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"
#include "ko/ko_temp_buffer.h"

KO_BEGIN_DECLS

/* The target of the process's executable link into the caller's out.
 * KO_ERROR_BAD_ARGUMENT (1) when pid <= 0 or out is NULL; KO_ERROR_NO_MEMORY
 * (4) when out cannot grow; when the link cannot be read, this program's own
 * name for its own pid, else KO_ERROR_PLATFORM_CALL_FAILED (11). */
KO_API int ko_pid_to_path(pid_t pid, ko_temp_buffer_t *out);
/* The attributes of the executable link itself, not followed (its owner is
 * the process's user). KO_ERROR_BAD_ARGUMENT (1) when pid <= 0 or out is
 * NULL; KO_ERROR_PLATFORM_CALL_FAILED (11) when it cannot be read. */
KO_API int ko_pid_to_stat(pid_t pid, struct stat *out);

KO_END_DECLS

#endif /* KO_PROCESS_PATH_H */

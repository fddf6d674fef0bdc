/* Executable path and attributes of a process. */
#ifndef KO_PROCESS_PATH_H
#define KO_PROCESS_PATH_H

#include <sys/stat.h>
#include <sys/types.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"
#include "ko/ko_temp_buffer.h"

KO_BEGIN_DECLS

KO_API int ko_pid_to_path(pid_t pid, ko_temp_buffer_t *out);
KO_API int ko_pid_to_stat(pid_t pid, struct stat *out);

KO_END_DECLS

#endif /* KO_PROCESS_PATH_H */

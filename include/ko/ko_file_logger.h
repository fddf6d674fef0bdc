/* The file logger: one formatted line per message in a log file that
 * rotates by size into numbered backups, an in-memory stack of the most
 * recent messages chosen by the log-stack filter, and an optional visitor.
 *
 * The log is <directory>/<name><extension>; backup n is
 * <directory>/<name>_<backup name>_<n><extension>.
 *
 * Ownership: the create function hands the caller a new reference; the
 * logger copies the texts it is given.
 *
 * Threads: any thread may log. Writes, policy changes and reads, the log
 * stack and the destruction run under the logger's own lock; rendering and
 * filter checks run outside it, and the visitor is called outside it,
 * possibly from several threads at once. */
#ifndef KO_FILE_LOGGER_H
#define KO_FILE_LOGGER_H

#include <stdint.h>

#include "ko/ko_export.h"
#include "ko/ko_logger.h"

KO_BEGIN_DECLS

typedef struct ko_file_logger_policy_s {
  ko_bool_t enabled;    /* default 1 */
  char *format;         /* default NULL: KO_LOG_DEFAULT_FORMAT */
  uint64_t max_size;    /* megabytes, default 1 */
  ko_bool_t rollover;   /* default 0 */
  char *backup_name;    /* default NULL: "backup" */
  uint16_t max_backups; /* default 0 */
} ko_file_logger_policy_t;

/* Options of a log-stack request. */
#define KO_LOG_STACK_PRINT 0x1  /* write the matching entries into the log */
#define KO_LOG_STACK_REMOVE 0x2 /* take the matching entries off the stack */

/* Argument of the dump_log_stack operation of a file logger. */
struct ko_log_stack_request_s {
  const char *module; /* entries of exactly this module */
  int32_t reserved;   /* not read; set it to 0 */
  uint32_t remaining; /* entries still to print, decremented per entry */
  uint8_t options;    /* KO_LOG_STACK_* */
};

/* A NULL directory means ".", a NULL extension ".log"; the name is required.
 * KO_ERROR_BAD_ARGUMENT (1) for a NULL name or out-parameter or a path longer than 1024;
 * KO_ERROR_INTERNAL (3) when the log cannot be opened; KO_ERROR_NO_MEMORY (4) when memory runs out.
 */
KO_API int ko_file_logger_create(const char *directory, const char *name, const char *extension,
                                 ko_logger_t **logger);

/* Copies enabled, max size and rollover; a non-NULL format replaces the
 * format by a copy; with rollover on, also max backups and a non-NULL backup
 * name. Passing back the record ko_file_logger_get_policy gave is allowed.
 * KO_ERROR_BAD_ARGUMENT (1) for a NULL argument, KO_ERROR_INTERNAL (3) for a logger kind without
 * policy. */
KO_API int ko_file_logger_set_policy(ko_logger_t *logger, ko_file_logger_policy_t *policy);
/* Gives the logger's own policy record (not a copy): it lives as long as the
 * logger, its texts until the next set_policy. KO_ERROR_BAD_ARGUMENT (1) and KO_ERROR_INTERNAL (3)
 * as above. */
KO_API int ko_file_logger_get_policy(ko_logger_t *logger, ko_file_logger_policy_t **policy);
/* ko_logger_dec_ref under the name of this kind. */
KO_API int ko_file_logger_release(ko_logger_t *logger);

KO_END_DECLS

#endif /* KO_FILE_LOGGER_H */

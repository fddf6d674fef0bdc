/* The generic filter: passes or rejects messages by module and severity
 * under a pattern text.
 *
 * Patterns are separated by "|" (empty pieces are skipped). Each is an
 * optional "~" (negation), a module part, ".", and a severity part. The
 * module part matches every module when it is empty or "*", otherwise every
 * module that begins with it (any letter case). The severity part names the
 * highest severity passed by a prefix of "Critical", "Error", "Warning",
 * "Notice", "Info", "Debug", "Trace" (any letter case); any other text passes
 * every severity. A pattern without "." never matches.
 * Patterns are read in order: a negated pattern that matches rejects the
 * message at once; no pattern at all passes every message.
 *
 * Threads: match only reads the filter, so one filter may serve loggers on
 * any threads at once; it is destroyed once no logger holds it. */
#ifndef KO_GENERIC_LOG_FILTER_H
#define KO_GENERIC_LOG_FILTER_H

#include <stdint.h>

#include "ko/ko_export.h"
#include "ko/ko_logger.h"

KO_BEGIN_DECLS

typedef struct ko_generic_log_filter_s {
  ko_log_filter_t base;
  char *text;      /* private copy of the pattern text, split in place */
  char **patterns; /* pointers into text */
  uint16_t count;
} ko_generic_log_filter_t;

/* A new filter (destroy it with filter->methods->destroy). A NULL text gives
 * a filter without patterns. KO_ERROR_BAD_ARGUMENT (1) for a NULL out-parameter, KO_ERROR_NO_MEMORY
 * (4) when memory runs out. */
KO_API int ko_generic_log_filter_create(const char *patterns, ko_log_filter_t **filter);

KO_END_DECLS

#endif /* KO_GENERIC_LOG_FILTER_H */

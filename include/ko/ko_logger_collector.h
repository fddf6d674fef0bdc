/* The collector: a logger that hands every message to each of its member
 * loggers, each under its own filter. It holds one reference on every
 * member.
 *
 * Threads: the collector has no lock. Any number of threads may log through
 * it at once, but members are added and removed only while nothing logs
 * through it. */
#ifndef KO_LOGGER_COLLECTOR_H
#define KO_LOGGER_COLLECTOR_H

#include "ko/ko_export.h"
#include "ko/ko_logger.h"

KO_BEGIN_DECLS

/* *collector: a new, empty collector (one reference). KO_ERROR_BAD_ARGUMENT (1) for a NULL
 * out-parameter, KO_ERROR_NO_MEMORY (4) when memory runs out. Its on_log answers
 * KO_ERROR_LOG_FILTERED (901) only when every member filtered the message. */
KO_API int ko_logger_collector_create(ko_logger_t **collector);
/* Appends the logger and takes a reference on it; a member already present
 * changes nothing. KO_ERROR_BAD_ARGUMENT (1) for a NULL argument, KO_ERROR_NO_MEMORY (4) when
 * memory runs out. */
KO_API int ko_logger_collector_add_logger(ko_logger_t *collector, ko_logger_t *logger);
/* Takes the logger out (the others keep their order) and drops the
 * collector's reference; 0 also when it is not a member. */
KO_API int ko_logger_collector_remove_logger(ko_logger_t *collector, ko_logger_t *logger);
/* The collector itself as a logger, with one more reference. */
KO_API int ko_logger_collector_get_impl(ko_logger_t *collector, ko_logger_t **logger);
/* ko_logger_dec_ref, but KO_ERROR_BAD_ARGUMENT (1) for a NULL collector. */
KO_API int ko_logger_collector_release(ko_logger_t *collector);

KO_END_DECLS

#endif /* KO_LOGGER_COLLECTOR_H */

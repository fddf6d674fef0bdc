/* The mail-slot logger: sends each line to a mail slot, where a collecting
 * process gathers the lines of many processes. Each line, its terminating
 * NUL included, goes out in chunks of at most 400 bytes, each behind a
 * 16-byte header of four little-endian 32-bit words: the line's sequence
 * number (process-wide, the first line is 1), 1, 1, and the chunk length.
 *
 * Ownership: the create function hands the caller a new reference.
 *
 * Threads: any thread may log; one lock of the logger's own surrounds each
 * send, and the sequence number is one process-wide counter changed
 * atomically. */
#ifndef KO_MAIL_SLOT_LOGGER_H
#define KO_MAIL_SLOT_LOGGER_H

#include "ko/ko_export.h"
#include "ko/ko_logger.h"

KO_BEGIN_DECLS

typedef struct ko_mail_slot_logger_policy_s {
  char *format; /* NULL: KO_LOG_DEFAULT_FORMAT */
} ko_mail_slot_logger_policy_t;

/* Keeps a copy of the slot name. KO_ERROR_BAD_ARGUMENT (1) for a NULL argument, KO_ERROR_NO_MEMORY
 * (4) when memory runs out; KO_ERROR_NOT_SUPPORTED (7) where the platform has no mail slots. */
KO_API int ko_mail_slot_logger_create(const char *slot_name, ko_logger_t **logger);
/* A non-NULL format replaces the format by a copy. KO_ERROR_BAD_ARGUMENT (1) for a NULL argument,
 * KO_ERROR_INTERNAL (3) for a logger kind without policy. */
KO_API int ko_mail_slot_logger_set_policy(ko_logger_t *logger,
                                          ko_mail_slot_logger_policy_t *policy);
/* Gives the logger's own policy record (borrowed, not a copy). */
KO_API int ko_mail_slot_logger_get_policy(ko_logger_t *logger,
                                          ko_mail_slot_logger_policy_t **policy);
/* ko_logger_dec_ref, but KO_ERROR_BAD_ARGUMENT (1) for a NULL logger. */
KO_API int ko_mail_slot_logger_release(ko_logger_t *logger);

KO_END_DECLS

#endif /* KO_MAIL_SLOT_LOGGER_H */

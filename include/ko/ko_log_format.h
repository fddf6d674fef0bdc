/* The line formatter: renders a log message under a %-format into one line
 * of text, or tells the exact length the line needs.
 *
 * Specifiers: "%", any number of the flags "+" and "-", then one letter:
 *   %d date YYYY-MM-DD        %t time HH:MM:SS (+: HH:MM:SS.mmm)
 *   %p process name           %P process id (+: lower-case hex)
 *   %T thread id (+: hex)     %S terminal session id (+: hex)
 *   %f module                 %F source file (-: after its last separator)
 *   %U function               %l line number, at least 4 digits
 *   %s severity name (-: its first letter)
 *   %m message text (wide text converted to UTF-8)
 *   %w window station handle  %% one "%"
 * Any other letter renders nothing; flags apply to the next letter only.
 *
 * Threads: both functions are reentrant. The process name is cached without
 * a lock on first use; two first calls at once store the same text. */
#ifndef KO_LOG_FORMAT_H
#define KO_LOG_FORMAT_H

#include <stddef.h>

#include "ko/ko_export.h"
#include "ko/ko_logger.h"

KO_BEGIN_DECLS

#define KO_LOG_DEFAULT_FORMAT "%d %+t %p(%P.%T) %f.%s: %m"

/* With a buffer of size bytes: renders the line, NUL-terminated, and answers
 * its length; -1 when a field does not fit (or size is 0). Plain text that
 * does not fit is cut silently and still counted in the answer.
 * With a NULL buffer: answers the length the line needs, without the
 * terminator, so that a buffer of answer + 1 bytes always holds it. */
KO_API int log_msg_format(char *buffer, size_t size, const char *format, const ko_log_msg_t *msg);

/* The running executable's file name without directory, cut at its first
 * "."; cached for the life of the process (borrowed: never freed). */
KO_API const char *log_process_name(void);

KO_END_DECLS

#endif /* KO_LOG_FORMAT_H */

/* Regular expressions that match a whole text.
 *
 * Threads: a compiled expression keeps no state between matches, so one may
 * be matched from several threads at once; release it when no match runs. */
#ifndef KO_REGEX_H
#define KO_REGEX_H

#include "ko/ko_export.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

typedef struct ko_regex_s ko_regex_t;

/* *out: a new expression the caller releases. KO_ERROR_BAD_ARGUMENT (1) for
 * NULL arguments; KO_ERROR_NO_MEMORY (4) when memory runs out;
 * KO_ERROR_REGEX_COMPILE (201) when the pattern does not compile. */
KO_API int ko_regex_create(const char *pattern, ko_regex_t **out);
/* 1 when the whole text matches, 0 otherwise (also for NULL arguments). */
KO_API int ko_regex_match(const ko_regex_t *regex, const char *text);
/* KO_ERROR_BAD_ARGUMENT (1) for NULL. */
KO_API int ko_regex_release(ko_regex_t *regex);

KO_END_DECLS

#endif /* KO_REGEX_H */

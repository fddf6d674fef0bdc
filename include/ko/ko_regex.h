/* Regular expressions that match a whole text. */
#ifndef KO_REGEX_H
#define KO_REGEX_H

#include "ko/ko_export.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

typedef struct ko_regex_s ko_regex_t;

KO_API int ko_regex_create(const char *pattern, ko_regex_t **out);
/* 1 when the whole text matches, 0 otherwise (also for NULL arguments). */
KO_API int ko_regex_match(const ko_regex_t *regex, const char *text);
KO_API int ko_regex_release(ko_regex_t *regex);

KO_END_DECLS

#endif /* KO_REGEX_H */

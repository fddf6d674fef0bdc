/* In-place parser of INI text. */
#ifndef KO_INI_PARSER_H
#define KO_INI_PARSER_H

#include <stddef.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

/* A non-zero answer stops the parse. The pointers point into the text. */
typedef int (*ko_ini_parser_cb_t)(const char *section, const char *key, const char *value,
                                  void *user);

/* Parses text, which ends at its first zero byte or after length bytes,
 * whichever comes first; nothing past that end is read or written. The text is
 * changed in place (zeros are written into it) and the pointers handed to cb
 * point into it, except for the value of a last line that runs up to length
 * with no zero byte after it: that value is handed as a copy that lives
 * during the call. A key line without '=' inside a section answers 3; a
 * non-zero callback answer stops the parse with 0. 1 for a NULL text or cb or
 * a length of 0, 4 when memory runs out, else 0. */
KO_API int ko_ini_parser_start(char *text, size_t length, ko_ini_parser_cb_t cb, void *user);

KO_END_DECLS

#endif /* KO_INI_PARSER_H */

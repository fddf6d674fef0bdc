/* In-place parser of INI text: sections, keys and values are cut out of the
 * caller's text with zeros and handed to a callback. */
#ifndef KO_INI_PARSER_H
#define KO_INI_PARSER_H

#include <stddef.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

/* A non-zero answer stops the parse. section, key and value are borrowed
 * from the text (see ko_ini_parser_start); the callback copies what it must
 * keep longer than the text lives. */
typedef int (*ko_ini_parser_cb_t)(const char *section, const char *key, const char *value,
                                  void *user);

/* Parses text, which ends at its first zero byte or after length bytes,
 * whichever comes first; nothing past that end is read or written.
 *
 * Ownership: the text stays the caller's. It is changed in place: zeros are
 * written after each section name, key and value, and the section, key and
 * value pointers handed to cb point into the text, so a caller may keep them
 * for as long as the text lives and is not written again. The one exception
 * is a last token that reaches the end of the given length with no byte left
 * for its terminator (the value of a last line, when the text holds no zero
 * byte and does not end in white space): that value is handed over from a
 * copy that lives only during that call of cb. A text with a zero byte
 * inside length, or with one spare byte after its end, gets every pointer
 * in place.
 *
 * Answers KO_OK (0) when the text ends or cb answers non-zero (the parse
 * stops there); KO_ERROR_INTERNAL (3) for a key line without '=' inside a
 * section; KO_ERROR_BAD_ARGUMENT (1) for a NULL text or cb or a length of 0;
 * KO_ERROR_NO_MEMORY (4) when the copy of a last value cannot be made.
 *
 * Threads: the parser keeps no state between calls; calls on different texts
 * may run on any threads at once, while one text is parsed by one call at a
 * time. */
KO_API int ko_ini_parser_start(char *text, size_t length, ko_ini_parser_cb_t cb, void *user);

KO_END_DECLS

#endif /* KO_INI_PARSER_H */

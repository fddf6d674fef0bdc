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

/* Parses at most length bytes of text (which is changed in place: zeros are
 * written into it). 1 for bad arguments, 3 for a malformed line, else 0. */
KO_API int ko_ini_parser_start(char *text, size_t length, ko_ini_parser_cb_t cb, void *user);

KO_END_DECLS

#endif /* KO_INI_PARSER_H */

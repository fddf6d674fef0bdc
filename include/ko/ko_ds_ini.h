/* Ini-file datastore: a path is a section name and a key an entry name, both
 * used as they are. The whole file is read at open and written back at
 * release when the write-back flag is set (by the open, or by any set or
 * rem). Integers are stored as decimal text, strings as their text, raw
 * bytes, doubles, floats, tables and arrays as bytes (MessagePack for the
 * last four); bytes that are not plain text are quoted in the file so that
 * they read back unchanged. Operations: set, get, rem and release; a lock
 * per datastore lets several threads share one. */
#ifndef KO_DS_INI_H
#define KO_DS_INI_H

#include "ko/ko_datastore.h"

KO_BEGIN_DECLS

/* A path of 260 bytes or more answers KO_ERROR_CONVERSION_FAILED (10). A missing folder is created
 * (KO_ERROR_DS_CREATE_FAILED (818) when it cannot be). A missing file starts an empty table; a file
 * that cannot be read whole (unreadable, or holding a zero byte, a section header without ']', text
 * before the first section or a line without '=' that is neither a comment nor blank) answers
 * KO_ERROR_DS_READ_FAILED (807) and is left as it is. The file is written back whole through a
 * temporary file beside it, so a writer that dies leaves the old file; such a writer's leftover
 * temporary file is removed at the next open. */
/* *ds: a new datastore the caller releases with ko_ds_ini_release (which
 * writes the file back when asked to). */
KO_API int ko_ds_ini_open(const char *path, int write_back, ko_ds_t **ds);

KO_END_DECLS

#endif /* KO_DS_INI_H */

/* XML-file datastore: a path names nested elements from the document's root
 * ('\' separated), a key the child element under them whose text holds the
 * value. Integers are stored as decimal text, strings as their text, raw
 * bytes as text up to their first zero byte; doubles, floats, tables,
 * arrays and null answer 8. The file is created at open when missing and
 * saved after every change. Operations: set, get, rem, release and
 * iterator_create (every child element's name, whatever the sub-paths flag;
 * the end is KO_ERROR_NO_MORE_ITEMS (14)). No lock: the caller serialises use.
 *
 * A path and its key name at most KO_DS_XML_MAX_DEPTH levels of elements: a
 * set of a deeper one answers KO_ERROR_BAD_ARGUMENT (1), and open refuses a document nested deeper
 * (KO_ERROR_UNSUPPORTED_VALUE (8)). Every save replaces the file whole through a temporary file
 * beside it, so a writer that dies leaves the old file; such a writer's leftover temporary file is
 * removed at the next open. A save whose text would pass 64 MiB answers KO_ERROR_BUFFER_CAPACITY
 * (9) and leaves the file as it was. */
#ifndef KO_DS_XML_H
#define KO_DS_XML_H

#include "ko/ko_datastore.h"

KO_BEGIN_DECLS

#define KO_DS_XML_MAX_DEPTH 64

/* *ds: a new datastore the caller releases with ko_ds_database_release. */
KO_API int ko_ds_xml_open(const char *path, ko_ds_t **ds);
/* The same for reading only: a missing file gives an empty document and is
 * not created; set and rem answer KO_ERROR_NOT_SUPPORTED (7), so the file is never written. */
KO_API int ko_ds_xml_open_read_only(const char *path, ko_ds_t **ds);

KO_END_DECLS

#endif /* KO_DS_XML_H */

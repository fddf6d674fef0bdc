// Directory iterator of the agent's utility library: lists the names in one
// folder, one per call.
#ifndef KO_EXTERNAL_KO_UTILS_DIR_ITERATOR_H
#define KO_EXTERNAL_KO_UTILS_DIR_ITERATOR_H

#include "ko/ko_temp_buffer.h"
#include "ko_utils_export.h"

extern "C" {

typedef struct ko_filesystem_iterator_s ko_filesystem_iterator_t;

// Which entries the iterator yields.
#define KO_FS_ITERATOR_FOLDERS 0 /* folders only (the default) */
#define KO_FS_ITERATOR_FILES 1   /* regular files only */
#define KO_FS_ITERATOR_ALL 2     /* every entry; any other value means the same */

// Makes an iterator over the folder (a copy of the path is kept) that yields
// folders only. The folder is opened by the first get_next, so a missing
// folder is not an error here. 0; 1 for NULL arguments; 4 on no memory.
KO_UTILS_API int ko_filesystem_iterator_create(const char *folder, ko_filesystem_iterator_t **out);

// Changes what later calls of get_next yield (KO_FS_ITERATOR_*). 1 for NULL.
KO_UTILS_API int ko_filesystem_iterator_set_mode(ko_filesystem_iterator_t *iterator, int mode);

// Puts the name (not the full path) of the next qualifying entry into out,
// zero-terminated. An entry qualifies when its full path can be stat'ed
// (links are followed), it is not "." or "..", and its kind suits the mode.
// Entries come in the order the folder lists them. 0; 1 for NULL arguments;
// 4 on no memory; 14 at the end of the folder and when the folder cannot be
// opened.
KO_UTILS_API int ko_filesystem_iterator_get_next(ko_filesystem_iterator_t *iterator,
                                                 ko_temp_buffer_t *out);

// Closes the folder, if open, and frees the iterator. 1 for NULL.
KO_UTILS_API int ko_filesystem_iterator_release(ko_filesystem_iterator_t *iterator);

}  // extern "C"

#endif  // KO_EXTERNAL_KO_UTILS_DIR_ITERATOR_H

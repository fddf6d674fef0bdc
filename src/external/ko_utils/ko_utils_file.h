// File helpers of the agent's utility library: opening, testing, moving and
// deleting files by UTF-8 path, and cutting an open file.
#ifndef KO_EXTERNAL_KO_UTILS_FILE_H
#define KO_EXTERNAL_KO_UTILS_FILE_H

#include <stdint.h>
#include <stdio.h>
#include "ko_utils_export.h"

extern "C" {

typedef struct ko_stat_s {
  uint64_t size;  // bytes
} ko_stat_t;

// Opens path with a stdio mode. Beside the C library's letters the mode may
// hold 'N' (the stream is not inherited by child processes) and 't' (text
// mode; the same as binary on Linux). The stream or NULL (errno set).
KO_UTILS_API FILE *ko_fopen(const char *path, const char *mode);

// 0 when path names an existing file, and its size is filled in; 12
// (KO_ERROR_NOT_FOUND) when nothing is there; 11 when it cannot be asked; 1
// for NULL arguments. out is left untouched unless the answer is 0.
KO_UTILS_API int ko_fstat(const char *path, ko_stat_t *out);

// Moves old_path to new_path, replacing a file already there. 0 when the
// file moved; 11 when it did not (old_path is then unchanged); 1 for NULL
// arguments.
KO_UTILS_API int ko_rename(const char *old_path, const char *new_path);

// Deletes a file. 0 when it is gone (also when it was not there); 11 when it
// cannot be deleted; 1 for a NULL path.
KO_UTILS_API int ko_unlink(const char *path);

// Writes out what the stream buffers, then cuts its file to size bytes (the
// stream's position stays where it was). 0 when cut; 11 when the file cannot
// be cut (opened for reading only, say); 1 for a NULL file.
KO_UTILS_API int ko_ftruncate(FILE *file, uint64_t size);

}  // extern "C"

#endif  // KO_EXTERNAL_KO_UTILS_FILE_H

// Whole-file replacement of the agent's utility library: a file's new
// content goes to a temporary file in the same folder, is flushed to the
// disk and renamed over the file, so that a reader, a crash or a killed
// writer sees either the old content or the new one, never a part.
//
// A writer's temporary file is named "." + the file's name + ".tmp." + the
// writer's process id + "." + a counter, and the writer holds a write lock
// on it until the rename. A temporary file of that form whose process no
// longer exists and whose lock nobody holds is a leftover of a writer that
// died; ko_remove_dead_writer_files removes those.
#ifndef KO_EXTERNAL_KO_UTILS_REPLACE_H
#define KO_EXTERNAL_KO_UTILS_REPLACE_H

#include <stddef.h>

extern "C" {

// Replaces the content of path with len bytes of data. A symbolic link at
// path is followed: the file it names is replaced. An existing file keeps
// its permission bits; a new one gets 0666 less the process's file-creation
// mask. 0 when the new content is in place; 11 when it could not be
// written (the file is then unchanged and no temporary file stays behind);
// 1 for a NULL or empty path or NULL data with a length; 4 when memory runs
// out.
int ko_replace_file(const char *path, const void *data, size_t len);

// Removes the leftover temporary files of dead writers of path (see above).
// The answer is the number of files removed; nothing that cannot be read or
// removed is an error.
int ko_remove_dead_writer_files(const char *path);

}  // extern "C"

#endif  // KO_EXTERNAL_KO_UTILS_REPLACE_H

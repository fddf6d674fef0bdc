// Folder helpers of the agent's utility library: the folder part of a path
// and creating a folder with its missing parents.
#ifndef KO_EXTERNAL_KO_UTILS_FOLDER_H
#define KO_EXTERNAL_KO_UTILS_FOLDER_H

#include "ko_utils_export.h"

extern "C" {

// The folder part of path, in a block allocated with malloc that the caller
// frees: the text before the last separator (trailing separators ignored),
// the separator itself for a path right below the root, "." for a bare
// name. NULL for a NULL path or when memory runs out.
KO_UTILS_API char *ko_dirname(const char *path);

// Creates the folder and every missing parent. 0 when the folder exists
// afterwards; 11 when a part cannot be created or exists as something other
// than a folder; 1 for a NULL or empty path; 4 when memory runs out.
KO_UTILS_API int ko_mkpath(const char *folder);

}  // extern "C"

#endif  // KO_EXTERNAL_KO_UTILS_FOLDER_H

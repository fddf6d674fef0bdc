// Stream helpers of the agent's utility library beyond the operation table
// of ko_stream.h, for the libraries that take streams from their callers.
#ifndef KO_EXTERNAL_KO_UTILS_STREAM_H
#define KO_EXTERNAL_KO_UTILS_STREAM_H

#include <stdint.h>

#include "ko/ko_stream.h"
#include "ko_utils_export.h"

extern "C" {

// Cuts a stream of the library's own kinds (memory and file streams) to size
// bytes; a position past the new end moves to it, and a size past the end
// changes nothing. 0 when done; 7 (KO_ERROR_NOT_SUPPORTED) for a stream of
// a caller's own kind, whose table has no such operation; 11 when the file
// cannot be cut; 1 for a NULL stream.
KO_UTILS_API int ko_utils_stream_truncate(ko_stream_t *stream, uint64_t size);

}  // extern "C"

#endif  // KO_EXTERNAL_KO_UTILS_STREAM_H

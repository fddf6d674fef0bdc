/* Stream objects of the agent's utility library. A stream carries bytes in
 * or out of a component that should not care where they live: request
 * bodies to send, received bodies, files.
 *
 * A stream is a struct whose first member points to its operation table.
 * The ready-made kinds below are made by their create functions; a caller
 * may supply its own kind by filling a table and putting a pointer to it
 * first in its own struct. Every operation answers 0 on success.
 *
 * Ownership: a create function hands the caller the stream; ko_stream_release
 * frees it (and closes its file). A stream is used by one thread at a time. */
#ifndef KO_STREAM_H
#define KO_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

/* whence values of seek. */
#define KO_STREAM_SEEK_SET 0
#define KO_STREAM_SEEK_CUR 1
#define KO_STREAM_SEEK_END 2

typedef struct ko_stream_s ko_stream_t;

/* read fills up to length bytes and gives the count (0 at the end);
 * write stores length bytes and gives the count written; seek moves the
 * position both read and write use; get_size gives the whole size in bytes;
 * release frees the stream. A kind that cannot do an operation leaves its
 * slot NULL and the call answers 7 (KO_ERROR_NOT_SUPPORTED). */
typedef struct ko_stream_methods_s {
  int (*read)(ko_stream_t *stream, void *buffer, size_t length, size_t *count);
  int (*write)(ko_stream_t *stream, const void *data, size_t length, size_t *count);
  int (*seek)(ko_stream_t *stream, int64_t offset, int whence);
  int (*get_size)(ko_stream_t *stream, uint64_t *size);
  int (*release)(ko_stream_t *stream);
} ko_stream_methods_t;

struct ko_stream_s {
  const ko_stream_methods_t *methods;
};

/* Call through the stream's table: 1 for a NULL stream or NULL required
 * argument, 7 for an operation the kind does not have, else its answer. */
KO_API int ko_stream_read(ko_stream_t *stream, void *buffer, size_t length, size_t *count);
KO_API int ko_stream_write(ko_stream_t *stream, const void *data, size_t length, size_t *count);
KO_API int ko_stream_seek(ko_stream_t *stream, int64_t offset, int whence);
KO_API int ko_stream_get_size(ko_stream_t *stream, uint64_t *size);
KO_API int ko_stream_release(ko_stream_t *stream);

/* A growable memory stream, starting with a copy of length bytes of data (data
 * may be NULL when length is 0) and positioned at 0. Writes past the end grow
 * it; a seek outside 0..size answers 1. 1 for a NULL out, 4 on no memory. */
KO_API int ko_memory_stream_create(const void *data, size_t length, ko_stream_t **out);
/* The stream's bytes (borrowed, valid until the next write or release) and
 * their count. 1 for NULL arguments or a stream of another kind. */
KO_API int ko_memory_stream_get_data(ko_stream_t *stream, const void **data, size_t *length);

/* A stream over a file opened with a stdio mode ("rb", "wb", "r+b", ...).
 * 1 for NULL arguments, 3 when the file cannot be opened, 4 on no memory.
 * Read and write failures answer 11. */
KO_API int ko_file_stream_create(const char *path, const char *mode, ko_stream_t **out);

KO_END_DECLS

#endif /* KO_STREAM_H */

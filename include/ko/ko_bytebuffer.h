/* Bytebuffer: a reference-counted growable byte buffer with a fixed capacity
 * that only reserve changes. Bytes past the size are zero after create and
 * after reserve.
 *
 * Threads: reference counts change atomically, so a bytebuffer may be
 * released from any thread; its other operations are not synchronised and
 * one buffer is changed by one thread at a time. */
#ifndef KO_BYTEBUFFER_H
#define KO_BYTEBUFFER_H

#include <stddef.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

typedef struct ko_bytebuffer_s ko_bytebuffer_t;

/* *out: a new buffer of size 0 (one reference). KO_ERROR_BAD_ARGUMENT (1)
 * when out is NULL or capacity 0; KO_ERROR_NO_MEMORY (4) when memory runs
 * out (nothing leaks). */
KO_API int ko_bytebuffer_create(size_t capacity, ko_bytebuffer_t **out);
/* KO_ERROR_BAD_ARGUMENT (1) for NULL; the release that reaches 0 frees. */
KO_API int ko_bytebuffer_add_ref(ko_bytebuffer_t *bb);
KO_API int ko_bytebuffer_release(ko_bytebuffer_t *bb);
/* Reallocates to exactly capacity (may shrink down to the size) and zeroes
 * the bytes past the size. KO_ERROR_BAD_ARGUMENT (1) for NULL or 0;
 * KO_ERROR_BUFFER_CAPACITY (9) when capacity is below the size;
 * KO_ERROR_NO_MEMORY (4) leaves the buffer unchanged. Earlier pointers from
 * ko_bytebuffer_get_bytes are no longer valid. */
KO_API int ko_bytebuffer_reserve(ko_bytebuffer_t *bb, size_t capacity);
/* Copies len bytes to offset; the size grows to offset + len when that is
 * more. KO_ERROR_BAD_ARGUMENT (1) for NULL bb or src;
 * KO_ERROR_BUFFER_CAPACITY (9) when offset + len passes the capacity. */
KO_API int ko_bytebuffer_set_bytes(ko_bytebuffer_t *bb, size_t offset, const void *src, size_t len);
/* Copies after the size; KO_ERROR_BUFFER_CAPACITY (9) when it does not fit. */
KO_API int ko_bytebuffer_append_bytes(ko_bytebuffer_t *bb, const void *src, size_t len);
/* Sets the size (larger sizes too); KO_ERROR_BUFFER_CAPACITY (9) past the
 * capacity. */
KO_API int ko_bytebuffer_shrink(ko_bytebuffer_t *bb, size_t size);
/* Borrowed pointer to the bytes, valid until the next reserve or the last
 * release; NULL for NULL. The sizes answer (size_t)-1 for NULL. */
KO_API unsigned char *ko_bytebuffer_get_bytes(const ko_bytebuffer_t *bb);
KO_API size_t ko_bytebuffer_get_size(const ko_bytebuffer_t *bb);
KO_API size_t ko_bytebuffer_get_capacity(const ko_bytebuffer_t *bb);

KO_END_DECLS

#endif /* KO_BYTEBUFFER_H */

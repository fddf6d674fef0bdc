/* Bytebuffer: a reference-counted growable byte buffer with a fixed capacity
 * that only reserve changes. */
#ifndef KO_BYTEBUFFER_H
#define KO_BYTEBUFFER_H

#include <stddef.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"

KO_BEGIN_DECLS

typedef struct ko_bytebuffer_s ko_bytebuffer_t;

KO_API int ko_bytebuffer_create(size_t capacity, ko_bytebuffer_t **out);
KO_API int ko_bytebuffer_add_ref(ko_bytebuffer_t *bb);
KO_API int ko_bytebuffer_release(ko_bytebuffer_t *bb);
KO_API int ko_bytebuffer_reserve(ko_bytebuffer_t *bb, size_t capacity);
KO_API int ko_bytebuffer_set_bytes(ko_bytebuffer_t *bb, size_t offset, const void *src,
                                   size_t len);
KO_API int ko_bytebuffer_append_bytes(ko_bytebuffer_t *bb, const void *src, size_t len);
KO_API int ko_bytebuffer_shrink(ko_bytebuffer_t *bb, size_t size);
KO_API unsigned char *ko_bytebuffer_get_bytes(const ko_bytebuffer_t *bb);
KO_API size_t ko_bytebuffer_get_size(const ko_bytebuffer_t *bb);
KO_API size_t ko_bytebuffer_get_capacity(const ko_bytebuffer_t *bb);

KO_END_DECLS

#endif /* KO_BYTEBUFFER_H */

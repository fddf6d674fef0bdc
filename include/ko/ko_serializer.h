/* MessagePack writer for variants.
 *
 * A serializer accumulates the encodings of any number of variants one after
 * another in its own growing output buffer. Integers take the shortest form
 * their variant type allows, strings use the str forms, raw buffers the bin
 * forms, and tables are written with their keys in ascending byte order.
 *
 * Threads: no process-wide state. A serializer is used by one thread at a
 * time; different serializers run on any threads at once, and the variants
 * they read may be shared with other readers. */
#ifndef KO_SERIALIZER_H
#define KO_SERIALIZER_H

#include <stddef.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"
#include "ko/ko_variant.h"

KO_BEGIN_DECLS

typedef struct ko_serializer_s ko_serializer_t;

/* *serializer: a new, empty serializer the caller destroys;
 * KO_ERROR_NO_MEMORY (4) when memory runs out (*serializer is then NULL). */
KO_API int ko_serializer_create(ko_serializer_t **serializer);
/* Frees the output buffer and the serializer. */
KO_API int ko_serializer_destroy(ko_serializer_t *serializer);
/* Appends the encoding of variant (tables and arrays recursively).
 * The variant is only read: the caller keeps its reference.
 * KO_ERROR_BAD_ARGUMENT (1): null argument, or containers nested deeper
 *    than KO_SERIALIZER_MAX_DEPTH levels (also what a reference cycle gives);
 * KO_ERROR_INTERNAL (3): the output buffer could not grow;
 * otherwise the code of a variant getter that failed.
 * On failure the bytes written so far stay in the buffer: reset before
 * reusing the serializer. */
KO_API int ko_serializer_add_variant(ko_serializer_t *serializer, const ko_variant_t *variant);
/* Borrowed pointer to the output bytes and their count; valid until the next
 * add, reset or destroy. NULL and 0 while nothing is written. */
KO_API int ko_serializer_get(const ko_serializer_t *serializer, const char **data, size_t *size);
/* The number of bytes written so far. */
KO_API int ko_serializer_length(const ko_serializer_t *serializer, size_t *size);
/* Frees the output buffer and starts an empty one. */
KO_API int ko_serializer_reset(ko_serializer_t *serializer);

/* Deepest nesting of tables and arrays the serializer writes; the same bound
 * the deserializer reads back. */
#define KO_SERIALIZER_MAX_DEPTH 64

KO_END_DECLS

#endif /* KO_SERIALIZER_H */

/* Streaming MessagePack reader for variants.
 *
 * The caller puts bytes as they arrive and asks for the next complete object
 * as often as one is available; a partial object waits for more bytes. Each
 * complete object becomes a variant by one of three readings:
 *  - typed: the inverse of the serializer (ko_serializer.h); positive
 *    integers become uint64 variants, negative ones int64, floats doubles,
 *    str strings, bin raw buffers, arrays arrays and maps tables;
 *  - network: the typed reading, with every str, bin and map key length
 *    checked against the size of the most recent put, for bytes from another
 *    process;
 *  - legacy: for values of an older writer that sent every scalar as a str
 *    carrying its type in a one- or two-character suffix.
 *
 * The reader is safe on hostile input. It allocates only for bytes that were
 * put, never for a length a header merely declares, and it refuses an object
 * that exceeds KO_DESERIALIZER_MAX_OBJECT_SIZE bytes,
 * KO_DESERIALIZER_MAX_VALUES values or KO_DESERIALIZER_MAX_DEPTH levels of
 * nested arrays and maps, as well as bytes that are not MessagePack at all
 * (0xc1). Such a stream answers KO_ERROR_INTERNAL (3) from every get-next
 * until the deserializer is reset; bytes put meanwhile are dropped.
 *
 * Result codes of every get-next function:
 *  KO_OK (0): *variant is a new reference the caller releases;
 *  KO_ERROR_DESERIALIZE_FAILED (401): a complete object was read but could
 *      not become a variant (an extension type, a map key that is not a
 *      str, a length refused by the network reading, a bad legacy suffix);
 *      the object is consumed and *variant is NULL;
 *  KO_ERROR_DESERIALIZE_NEED_MORE_DATA (402): the buffered bytes hold only
 *      the start of an object: put more;
 *  KO_ERROR_DESERIALIZE_NO_DATA (403): nothing is buffered;
 *  KO_ERROR_INTERNAL (3): the stream is unreadable (see above): reset or
 *      destroy;
 *  KO_ERROR_BAD_ARGUMENT (1): null argument, or the deserializer is unusable
 *      after a failed reset;
 *  KO_ERROR_NO_MEMORY (4): memory ran out building the variant.
 *
 * Threads: no process-wide state. A deserializer is used by one thread at a
 * time; different deserializers run on any threads at once, and the variants
 * they hand out may be passed to and released on any thread. */
#ifndef KO_DESERIALIZER_H
#define KO_DESERIALIZER_H

#include <stddef.h>

#include "ko/ko_export.h"
#include "ko/ko_result.h"
#include "ko/ko_variant.h"

KO_BEGIN_DECLS

/* Bounds on one object. */
#define KO_DESERIALIZER_MAX_OBJECT_SIZE (64u * 1024u * 1024u)
#define KO_DESERIALIZER_MAX_VALUES (1024u * 1024u)
#define KO_DESERIALIZER_MAX_DEPTH 64

typedef struct ko_deserializer_s ko_deserializer_t;

/* Called with the bytes and length of a str (not NUL-terminated). Answering
 * true, it has stored through expanded a NUL-terminated text allocated with
 * malloc, which the deserializer frees with free. */
typedef ko_bool_t (*ko_deserializer_expand_cb)(const char *text, unsigned int len, char **expanded);

/* *deserializer: a new deserializer the caller destroys; KO_ERROR_NO_MEMORY
 * (4) when memory runs out (*deserializer is then NULL). */
KO_API int ko_deserializer_create(ko_deserializer_t **deserializer);
KO_API int ko_deserializer_destroy(ko_deserializer_t *deserializer);
/* Appends a copy of len bytes; the caller keeps data. len 0 changes nothing
 * (the recorded size of the latest put included); KO_ERROR_NO_MEMORY (4)
 * when the buffer cannot grow. */
KO_API int ko_deserializer_put(ko_deserializer_t *deserializer, const void *data, size_t len);
/* Drops every buffered byte and any partial or unreadable object; the size
 * of the latest put stays. KO_ERROR_INTERNAL (3) when a fresh buffer cannot
 * be had, after which every call but destroy answers KO_ERROR_BAD_ARGUMENT
 * (1). */
KO_API int ko_deserializer_reset(ko_deserializer_t *deserializer);

/* Typed reading. */
KO_API int ko_deserializer_get_next(ko_deserializer_t *deserializer, ko_variant_t **variant);
/* Typed reading with every str offered to expander first;
 * KO_ERROR_BAD_ARGUMENT (1) for a null expander. */
KO_API int ko_deserializer_get_next_macro_expanded(ko_deserializer_t *deserializer,
                                                   ko_variant_t **variant,
                                                   ko_deserializer_expand_cb expander);
/* Network reading: a str must be shorter than the latest put, a bin and a
 * map key non-empty and shorter than the latest put. */
KO_API int ko_deserializer_network_get_next(ko_deserializer_t *deserializer,
                                            ko_variant_t **variant);
/* Legacy reading. */
KO_API int ko_deserializer_get_next_legacy(ko_deserializer_t *deserializer, ko_variant_t **variant);
/* Legacy reading; KO_ERROR_BAD_ARGUMENT (1) for a null expander, which is
 * otherwise never called. */
KO_API int ko_deserializer_get_next_macro_expanded_legacy(ko_deserializer_t *deserializer,
                                                          ko_variant_t **variant,
                                                          ko_deserializer_expand_cb expander);

KO_END_DECLS

#endif /* KO_DESERIALIZER_H */

/* Receiving straight into a reader's buffer, for the bus's stream
 * connections: the bytes a socket read brings land where the reader keeps
 * them, with no buffer of their own and no copy. Not part of the public
 * interface: the bus and the reader are built and shipped together. */
#ifndef KO_DESERIALIZER_SPACE_H
#define KO_DESERIALIZER_SPACE_H

#include <stddef.h>

#include "ko/ko_deserializer.h"
#include "ko/ko_export.h"

KO_BEGIN_DECLS

/* Room for at least min_size bytes after those the reader holds: *space and
 * its *size (all of the free room, which may be more). The bytes are not
 * cleared. The next call on the reader must be ko_deserializer_received;
 * any other call first gives the room up. 0, 1 (bad arguments, or a reader
 * that cannot be used), 4 (no memory: nothing changed). */
KO_API int ko_deserializer_receive_space(ko_deserializer_t *deserializer, size_t min_size,
                                         void **space, size_t *size);

/* Counts the first len bytes written into the room as put (len 0: nothing
 * was received), exactly as ko_deserializer_put of those bytes would, and
 * gives the rest of the room up. 0, 1 (bad arguments or no room given). */
KO_API int ko_deserializer_received(ko_deserializer_t *deserializer, size_t len);

KO_END_DECLS

#endif /* KO_DESERIALIZER_SPACE_H */

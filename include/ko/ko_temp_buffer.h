/* Temp buffer: a caller-owned value (normally a local variable) with 256
 * inline bytes, through which functions hand back paths and strings. Growing
 * it gives a zeroed heap block of exactly the asked size and does not copy
 * the old contents.
 *
 * Ownership: the buffer is the caller's; functions that fill it answer a
 * pointer into it that lives until the next reserve, copy or uninit.
 * ko_temp_buffer_get lends the data the same way.
 *
 * Threads: a temp buffer belongs to one thread at a time; the functions keep
 * no state of their own. */
#ifndef KO_TEMP_BUFFER_H
#define KO_TEMP_BUFFER_H

#include <stddef.h>

#include "ko/ko_export.h"

KO_BEGIN_DECLS

#define KO_TEMP_BUFFER_INLINE_SIZE 256

typedef struct ko_temp_buffer_s {
  size_t capacity; /* bytes usable */
  void *heap;      /* NULL while the inline area is in use */
  /* While a heap block is in use, the first pointer-sized word holds the
   * function that frees it. */
  union {
    unsigned char bytes[KO_TEMP_BUFFER_INLINE_SIZE];
    void (*free_fn)(void *);
    void *align_;
  } inline_area;
} ko_temp_buffer_t;

/* The initial state: capacity 256, no heap block, zeroed inline area. */
#define KO_TEMP_BUFFER_INITIALIZER      \
  {                                     \
    KO_TEMP_BUFFER_INLINE_SIZE, NULL, { \
      { 0 }                             \
    }                                   \
  }

KO_API void ko_temp_buffer_init(ko_temp_buffer_t *buf);
KO_API void ko_temp_buffer_uninit(ko_temp_buffer_t *buf);
KO_API size_t ko_temp_buffer_capacity(const ko_temp_buffer_t *buf);
KO_API void *ko_temp_buffer_get(ko_temp_buffer_t *buf);
/* Nothing when capacity >= size; else a zeroed block of exactly size bytes
 * replaces the data (old contents not copied). A failed allocation leaves the
 * buffer as it was: callers check the capacity afterwards. */
KO_API void ko_temp_buffer_reserve(ko_temp_buffer_t *buf, size_t size);
KO_API void ko_temp_buffer_copy(ko_temp_buffer_t *dst, const ko_temp_buffer_t *src);
/* Uninits buf and returns the address of its heap-block member, so that
 * another allocator can deposit a malloc'ed block there; uninit frees it with
 * free(). */
KO_API void **ko_temp_buffer_address_of(ko_temp_buffer_t *buf);

KO_END_DECLS

#endif /* KO_TEMP_BUFFER_H */

// Support services shared by every unit of the boundary: logging, recursive
// locks, the locked FIFO list, the string joiner, resumable Base64 and the
// backend's item twins. Internal helpers answer 1 for success and 0 for
// failure unless they say they answer status codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "cr_item.h"
#include "cr_types.h"

struct cr_item_s {
  uint32_t len;
  unsigned char *data;
};

// Logging through the process-wide callback; nothing is formatted before a
// callback has been registered. The text is cut to 2047 characters.
void log_message(int severity, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Stores callback when no callback is registered yet; the first one stays.
void register_logger(cr_logger_cb_t callback);

// Recursive mutexes behind an opaque handle.
typedef struct cr_lock_s *cr_lock_t;
int lock_create(cr_lock_t *lock);
int lock_destroy(cr_lock_t lock);
int lock_lock(cr_lock_t lock);
int lock_unlock(cr_lock_t lock);

// FIFO list of borrowed values; every call takes the list's own lock.
typedef struct cr_list_s cr_list_t;
int list_new(cr_list_t **list);
int list_insert(cr_list_t *list, void *value);
int list_remove_head(cr_list_t *list, void **value);
int list_size(cr_list_t *list, uint32_t *count);
int list_traverse(cr_list_t *list, void **array, uint32_t size);
int list_free(cr_list_t *list);

// Joins up to three strings (null parts are absent) into buf when it holds
// the needed size; answers the needed size (1 + the lengths), 0 for a null buf.
size_t create_concatenated_string(char *buf, size_t size, const char *a, const char *b,
                                  const char *c);

// Resumable Base64 (standard alphabet, "=" padding, no line breaks). The
// state word carries a partial group between calls.
uint32_t Base64Encode(const unsigned char *in, uint32_t inlen, char *out, uint32_t outsize,
                      uint32_t *state, uint32_t *consumed);
uint32_t Base64Decode(const char *in, uint32_t inlen, unsigned char *out, uint32_t outsize,
                      uint32_t *state, uint32_t *consumed);

// Backend twins of the item functions (same behaviour and status codes).
uint32_t c_ITEM_new(cr_item_t **item);
uint32_t c_ITEM_copy(const cr_item_t *item, cr_item_t **copy);
uint32_t c_ITEM_set_data(cr_item_t *item, const unsigned char *bytes, uint32_t len);
uint32_t c_ITEM_free(cr_item_t *item);
// Hands the heap block data (len bytes, allocated with malloc) to item,
// wiping and freeing its previous bytes. Status code.
uint32_t item_take_data(cr_item_t *item, unsigned char *data, uint32_t len);

// Bounded copy without conversion; dst is not terminated when src is len
// bytes or longer. Always 0.
int utf8_to_ansi(char *dst, size_t len, const char *src);
// 16384 bytes mixed with the clock's microseconds; len is 0 on failure.
void get_random_seed(unsigned char **buf, uint32_t *len);
void free_random_seed(unsigned char *buf);

// Runs f and turns an allocation failure into CR_NO_MEMORY, so no exception
// leaves a boundary function.
template <typename F>
uint32_t guarded(F f) {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    log_message(CR_LOG_ERROR, "Memory allocation failure");
    return CR_NO_MEMORY;
  }
}

// Support services of the boundary: log call, locks, list, joiner, Base64 and
// items.
#include "ciphermod_utils.h"

#include <openssl/crypto.h>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include "utils/common/ko_alloc.h"

namespace {

// Null until a callback is registered, and log_message drops its text as long as that holds. It is
// atomic so that logging needs no lock.
std::atomic<cr_logger_cb_t> glogger{nullptr};

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kBase64Alphabet: 'A' gives 0, 'a' 26, '0' 52. The value -1 covers everything else,
// '=' included, so the decoder must test for padding before it calls this.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void log_message(int severity, const char *format, ...) {
  // The pointer is loaded once, so the null test and the call below use the same callback.
  cr_logger_cb_t cb = glogger.load(std::memory_order_acquire);
  if (cb == nullptr || format == nullptr) return;
  char text[2048] = {0};
  va_list ap;
  va_start(ap, format);
  // Text beyond 2047 characters is cut off, not reported.
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  text[sizeof text - 1] = '\0';
  cb(severity, text);
}

void register_logger(cr_logger_cb_t callback) {
  cr_logger_cb_t expected = nullptr;
  // The exchange succeeds only while the slot is still null, so later callbacks are ignored
  // without notice. Registering null leaves the slot open for a real callback.
  glogger.compare_exchange_strong(expected, callback, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------- locks

struct cr_lock_s {
  // Recursive: a thread that already holds the lock may take it again, and must then unlock it as
  // often as it locked it.
  std::recursive_mutex mutex;
};

int lock_create(cr_lock_t *lock) {
  if (lock == nullptr) return 0;
  *lock = new (std::nothrow) cr_lock_s;
  // After a failed allocation *lock is null, which the other lock functions answer with 0.
  return *lock != nullptr ? 1 : 0;
}

// The lock must not be held by any thread at this point, since destroying an owned mutex is
// undefined.
int lock_destroy(cr_lock_t lock) {
  if (lock == nullptr) return 0;
  delete lock;
  return 1;
}

int lock_lock(cr_lock_t lock) {
  if (lock == nullptr) return 0;
  lock->mutex.lock();
  return 1;
}

int lock_unlock(cr_lock_t lock) {
  if (lock == nullptr) return 0;
  lock->mutex.unlock();
  return 1;
}

// ---------------------------------------------------------------- list

struct cr_list_s {
  cr_lock_t lock = nullptr;
  std::deque<void *> values;
};

namespace {

// Holds a list's lock for one call.
class ListGuard {
 public:
  // The list must not be null here; with_list checks that first. held_ records whether the lock
  // was taken, so the destructor releases only what this guard acquired.
  explicit ListGuard(cr_list_t *list) : list_(list), held_(lock_lock(list->lock) == 1) {}
  ~ListGuard() {
    if (held_) lock_unlock(list_->lock);
  }
  ListGuard(const ListGuard &) = delete;
  ListGuard &operator=(const ListGuard &) = delete;
  bool held() const { return held_; }

 private:
  cr_list_t *list_;
  bool held_;
};

}  // namespace

int list_new(cr_list_t **list) {
  if (list == nullptr) return 0;
  cr_lock_t lock = nullptr;
  // The lock is made before the list, so a failed list allocation has just the lock to undo. *list
  // is written only on success.
  if (lock_create(&lock) != 1) {
    log_message(CR_LOG_ERROR, "Failed to create lock for list\n");
    return 0;
  }
  auto *l = new (std::nothrow) cr_list_s;
  if (l == nullptr) {
    log_message(CR_LOG_ERROR, "Failed to allocate memory for list\n");
    lock_destroy(lock);
    return 0;
  }
  l->lock = lock;
  *list = l;
  return 1;
}

namespace {

// Runs body under the list's lock after the argument check, logging the
// given texts for a bad argument or a lock failure.
template <typename Body>
int with_list(cr_list_t *list, bool args_ok, const char *bad_argument, const char *lock_failed,
              Body body) {
  if (list == nullptr || !args_ok) {
    // Passed as an argument to "%s", so a percent sign in the text is never read as a format.
    log_message(CR_LOG_ERROR, "%s", bad_argument);
    return 0;
  }
  ListGuard guard(list);
  if (!guard.held()) {
    log_message(CR_LOG_ERROR, "%s", lock_failed);
    return 0;
  }
  return body();
}

}  // namespace

// Appends at the tail, which together with list_remove_head gives first-in, first-out order. Null
// values are refused, so a removed value is never null. The list stores only the pointer.
int list_insert(cr_list_t *list, void *value) {
  return with_list(list, value != nullptr, "Invalid argument to list insert\n",
                   "Failed to lock list for insertion\n", [&] {
                     try {
                       list->values.push_back(value);
                     } catch (const std::bad_alloc &) {
                       log_message(CR_LOG_ERROR, "Failed to allocate memory for node\n");
                       return 0;
                     }
                     return 1;
                   });
}

int list_remove_head(cr_list_t *list, void **value) {
  return with_list(list, value != nullptr, "Invalid argument to list removal\n",
                   "Failed to lock list for removal\n", [&] {
                     // An empty list answers 0 without a log entry and leaves *value untouched, so
                     // callers can drain the list until they get 0.
                     if (list->values.empty()) return 0;
                     *value = list->values.front();
                     list->values.pop_front();
                     return 1;
                   });
}

int list_size(cr_list_t *list, uint32_t *count) {
  return with_list(list, count != nullptr, "Invalid argument to list size\n",
                   "Failed to lock list for removal\n", [&] {
                     *count = static_cast<uint32_t>(list->values.size());
                     return 1;
                   });
}

// Copies pointers from head to tail without removing them. A list longer than size is cut off and
// still answers 1; with a shorter one the remaining array entries keep their old content. The lock
// is dropped between calls, so a count from list_size may be out of date by the time this runs.
int list_traverse(cr_list_t *list, void **array, uint32_t size) {
  return with_list(list, array != nullptr && size != 0, "Invalid argument to list traverse\n",
                   "Failed to lock list for removal\n", [&] {
                     uint32_t i = 0;
                     for (void *v : list->values) {
                       if (i == size) break;
                       array[i++] = v;
                     }
                     return 1;
                   });
}

int list_free(cr_list_t *list) {
  if (list == nullptr) {
    log_message(CR_LOG_ERROR, "Invalid argument to list free\n");
    return 0;
  }
  // The lock pointer is read out first because it lives in the list being deleted. The lock is not
  // taken here, so no other thread may still be using the list. The values still stored are not
  // freed; their owner must do that.
  cr_lock_t lock = list->lock;
  delete list;
  lock_destroy(lock);
  return 1;
}

// ---------------------------------------------------------------- joiner

size_t create_concatenated_string(char *buf, size_t size, const char *a, const char *b,
                                  const char *c) {
  if (buf == nullptr) {
    log_message(CR_LOG_ERROR, "Invalid parameter to string joiner");
    return 0;
  }
  const char *parts[3] = {a, b, c};
  size_t needed = 1;
  for (const char *p : parts) {
    if (p != nullptr) needed += strlen(p);
  }
  if (size < needed) {
    log_message(CR_LOG_ERROR, "Insufficient space in buffer");
    return needed;
  }
  // Supplies the terminator, since the copies below leave it out, and clears the rest of the
  // buffer. The parts must not lie inside buf, as they would be erased before being copied.
  memset(buf, 0, size);
  size_t pos = 0;
  for (const char *p : parts) {
    if (p == nullptr) continue;
    size_t n = strlen(p);
    memcpy(buf + pos, p, n);
    pos += n;
  }
  return needed;
}

// ---------------------------------------------------------------- Base64

uint32_t Base64Encode(const unsigned char *in, uint32_t inlen, char *out, uint32_t outsize,
                      uint32_t *state, uint32_t *consumed) {
  uint32_t phase = 0;
  uint32_t pending = 0;
  if (state != nullptr) {
    phase = (*state >> 6) & 3u;
    pending = *state & 63u;
  }
  uint32_t written = 0;
  uint32_t taken = 0;
  if (out == nullptr) outsize = 0;
  if (in != nullptr) {
    while (written < outsize) {
      // The fourth character of a group comes from pending alone and takes no input, so it gets
      // its own pass and its own check for room.
      if (phase == 3) {
        out[written++] = kBase64Alphabet[pending];
        phase = 0;
        pending = 0;
        continue;
      }
      if (taken >= inlen) break;
      unsigned char b = in[taken++];
      switch (phase) {
        case 0:
          out[written++] = kBase64Alphabet[b >> 2];
          pending = (b << 4) & 63u;
          break;
        case 1:
          out[written++] = kBase64Alphabet[(b >> 4) | pending];
          pending = (b << 2) & 63u;
          break;
        default:
          out[written++] = kBase64Alphabet[(b >> 6) | pending];
          pending = b & 63u;
          break;
      }
      ++phase;
    }
  }
  // Closes an open group only if its last character and all its padding fit: 3 characters in phase
  // 1, 2 in phase 2, 1 in phase 3. The single byte "M" leaves pending 16 and ends as "TQ==". A
  // group that does not fit stays in the state, and a later call with no input can finish it. When
  // there is room, each call pads its own end, so input split into pieces should break at
  // multiples of three bytes.
  if (phase != 0 && outsize - written >= 1 + (3 - phase)) {
    out[written++] = kBase64Alphabet[pending];
    for (uint32_t i = phase; i < 3; ++i) out[written++] = '=';
    phase = 0;
    pending = 0;
  }
  if (state != nullptr) *state = phase * 64 + pending;
  if (consumed != nullptr) *consumed = taken;
  return written;
}

uint32_t Base64Decode(const char *in, uint32_t inlen, unsigned char *out, uint32_t outsize,
                      uint32_t *state, uint32_t *consumed) {
  uint32_t phase = 0;
  uint32_t pending = 0;
  if (state != nullptr) {
    phase = *state & 3u;
    // Pending bits sit at the top of a byte and never reach its two lowest bits, which leaves
    // those free to hold the phase.
    pending = *state & 0xfcu;
  }
  if (in == nullptr) inlen = 0;
  // A length this large, such as -1 converted to unsigned, means that the text is NUL-terminated
  // and gets measured. The null test above must come first, because strlen cannot take null.
  if (inlen > 0x7ffffffeu) inlen = static_cast<uint32_t>(strlen(in));
  if (out == nullptr) outsize = 0;
  uint32_t written = 0;
  uint32_t i = 0;
  // Stops as soon as the output is full, even if the next character would yield no byte, so
  // trailing padding may remain outside *consumed.
  while (i < inlen && written < outsize) {
    unsigned char ch = static_cast<unsigned char>(in[i++]);
    if (ch == '=') {
      // Padding ends the group and drops its leftover bits, since phase 0 overwrites pending.
      // Decoding "TQ==" gives 19 << 2 = 76, then 76 | (16 >> 4) = 77, which is "M".
      phase = 0;
      continue;
    }
    int v = base64_value(ch);
    // Line breaks, spaces and other foreign characters are skipped without an error.
    if (v < 0) continue;
    switch (phase) {
      case 0:
        pending = (static_cast<uint32_t>(v) & 63u) << 2;
        phase = 1;
        break;
      case 1:
        out[written++] = static_cast<unsigned char>(pending | (static_cast<uint32_t>(v) >> 4));
        pending = (static_cast<uint32_t>(v) & 15u) << 4;
        phase = 2;
        break;
      case 2:
        out[written++] = static_cast<unsigned char>(pending | (static_cast<uint32_t>(v) >> 2));
        pending = (static_cast<uint32_t>(v) & 3u) << 6;
        phase = 3;
        break;
      default:
        out[written++] = static_cast<unsigned char>(pending | static_cast<uint32_t>(v));
        pending = 0;
        phase = 0;
        break;
    }
  }
  if (state != nullptr) *state = (pending & 0xfcu) | phase;
  if (consumed != nullptr) *consumed = i;
  return written;
}

// ---------------------------------------------------------------- items

namespace {

void item_wipe(cr_item_t *item) {
  if (item->data != nullptr) {
    // OPENSSL_cleanse is used because a plain memset just before free may be optimized away. It
    // needs the old length, so len is reset only afterwards.
    OPENSSL_cleanse(item->data, item->len);
    free(item->data);
  }
  item->data = nullptr;
  item->len = 0;
}

}  // namespace

uint32_t c_ITEM_new(cr_item_t **item) {
  if (item == nullptr) return CR_BAD_PARAMETER;
  auto *it = static_cast<cr_item_t *>(ko::mem_calloc(1, sizeof(cr_item_t)));
  if (it == nullptr) return CR_NO_MEMORY;
  *item = it;
  return CR_OK;
}

uint32_t c_ITEM_set_data(cr_item_t *item, const unsigned char *bytes, uint32_t len) {
  if (item == nullptr || bytes == nullptr || len == 0) return CR_BAD_PARAMETER;
  auto *copy = static_cast<unsigned char *>(ko::mem_malloc(len));
  if (copy == nullptr) return CR_NO_MEMORY;
  // The copy is complete before item_take_data wipes the old content, so bytes may point into the
  // item itself, and a failed allocation leaves the item unchanged.
  memcpy(copy, bytes, len);
  return item_take_data(item, copy, len);
}

// Takes over data without copying it. On success the item owns the buffer and later releases it
// with free, so it must come from a matching allocator and must not be the item's current buffer.
// On CR_BAD_PARAMETER the caller still owns it.
uint32_t item_take_data(cr_item_t *item, unsigned char *data, uint32_t len) {
  if (item == nullptr || data == nullptr || len == 0) return CR_BAD_PARAMETER;
  item_wipe(item);
  item->data = data;
  item->len = len;
  return CR_OK;
}

uint32_t c_ITEM_copy(const cr_item_t *item, cr_item_t **copy) {
  if (item == nullptr || copy == nullptr) return CR_BAD_PARAMETER;
  cr_item_t *c = nullptr;
  uint32_t rc = c_ITEM_new(&c);
  if (rc != CR_OK) return rc;
  // An empty source skips this step, because c_ITEM_set_data refuses length 0; the copy is then
  // simply an empty item.
  if (item->data != nullptr && item->len > 0) {
    rc = c_ITEM_set_data(c, item->data, item->len);
    if (rc != CR_OK) {
      // Plain free is enough, as the failed call has left c without any bytes.
      free(c);
      return rc;
    }
  }
  *copy = c;
  return CR_OK;
}

uint32_t c_ITEM_free(cr_item_t *item) {
  if (item == nullptr) return CR_BAD_PARAMETER;
  item_wipe(item);
  free(item);
  return CR_OK;
}

// The exported functions forward to the c_ITEM ones, so callers inside and outside the boundary
// get the same checks and status codes.
uint32_t cr_ITEM_new(cr_item_t **item) {
  return c_ITEM_new(item);
}
uint32_t cr_ITEM_copy(const cr_item_t *item, cr_item_t **copy) {
  return c_ITEM_copy(item, copy);
}
uint32_t cr_ITEM_set_data(cr_item_t *item, const unsigned char *bytes, uint32_t len) {
  return c_ITEM_set_data(item, bytes, len);
}
uint32_t cr_ITEM_free(cr_item_t *item) {
  return c_ITEM_free(item);
}

uint32_t cr_ITEM_cmp(const cr_item_t *a, const cr_item_t *b) {
  if (a == nullptr || b == nullptr) return CR_BAD_PARAMETER;
  if (a->data == nullptr || b->data == nullptr || a->len != b->len) return CR_ITEMS_DIFFER;
  return memcmp(a->data, b->data, a->len) == 0 ? CR_ITEMS_EQUAL : CR_ITEMS_DIFFER;
}

uint32_t cr_ITEM_get_data(const cr_item_t *item, unsigned char *out) {
  if (item == nullptr || out == nullptr) return CR_BAD_PARAMETER;
  // An empty item answers CR_OK and leaves out untouched.
  if (item->data != nullptr) memcpy(out, item->data, item->len);
  return CR_OK;
}

uint32_t cr_ITEM_get_len(const cr_item_t *item, uint32_t *len) {
  if (item == nullptr || len == nullptr) return CR_BAD_PARAMETER;
  *len = item->len;
  return CR_OK;
}

// ---------------------------------------------------------------- small services

int utf8_to_ansi(char *dst, size_t len, const char *src) {
  if (dst != nullptr && src != nullptr) strncpy(dst, src, len);
  return 0;
}

// The function returns nothing, so failure shows only in the outputs: *buf null and *len 0. A null
// buf ends the call before *len is written. The caller owns the buffer and releases it with
// free_random_seed.
void get_random_seed(unsigned char **buf, uint32_t *len) {
  if (buf == nullptr) return;
  constexpr uint32_t kSize = 16384;
  auto *words = static_cast<uint64_t *>(ko::mem_calloc(kSize / sizeof(uint64_t), sizeof(uint64_t)));
  if (words == nullptr) {
    if (len != nullptr) *len = 0;
    *buf = nullptr;
    return;
  }
  for (uint32_t i = 0; i < kSize / sizeof(uint64_t); ++i) {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
    words[i] ^= static_cast<uint64_t>(usec % 1000000);
  }
  *buf = reinterpret_cast<unsigned char *>(words);
  if (len != nullptr) *len = kSize;
}

void free_random_seed(unsigned char *buf) {
  free(buf);
}

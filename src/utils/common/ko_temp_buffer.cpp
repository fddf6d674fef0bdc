// Temp buffer: 256 inline bytes in the caller's frame, replaced by a heap block
// of exactly the asked size only when a result is longer.
#include "ko/ko_temp_buffer.h"

#include <cstdlib>
#include <cstring>
#include "utils/common/ko_alloc.h"

namespace {

void temp_buffer_free(void *block) {
  std::free(block);
}

void set_initial_state(ko_temp_buffer_t *buf) {
  buf->capacity = KO_TEMP_BUFFER_INLINE_SIZE;
  buf->heap = nullptr;
  std::memset(buf->inline_area.bytes, 0, sizeof(buf->inline_area.bytes));
}

}  // namespace

extern "C" {

KO_API void ko_temp_buffer_init(ko_temp_buffer_t *buf) {
  if (buf != nullptr) set_initial_state(buf);
}

KO_API void ko_temp_buffer_uninit(ko_temp_buffer_t *buf) {
  if (buf == nullptr) return;
  if (buf->heap != nullptr) {
    // A block deposited through ko_temp_buffer_address_of has no free function
    // stored beside it: it came from malloc.
    void (*free_fn)(void *) = buf->inline_area.free_fn;
    if (free_fn == nullptr) free_fn = temp_buffer_free;
    free_fn(buf->heap);
  }
  set_initial_state(buf);
}

KO_API size_t ko_temp_buffer_capacity(const ko_temp_buffer_t *buf) {
  return buf != nullptr ? buf->capacity : 0;
}

KO_API void *ko_temp_buffer_get(ko_temp_buffer_t *buf) {
  if (buf == nullptr) return nullptr;
  return buf->heap != nullptr ? buf->heap : static_cast<void *>(buf->inline_area.bytes);
}

KO_API void ko_temp_buffer_reserve(ko_temp_buffer_t *buf, size_t size) {
  if (buf == nullptr || buf->capacity >= size) return;
  void *block = ko::mem_calloc(size, 1);
  if (block == nullptr) return;  // the buffer stays as it was
  ko_temp_buffer_uninit(buf);
  buf->heap = block;
  buf->capacity = size;
  buf->inline_area.free_fn = temp_buffer_free;
}

KO_API void ko_temp_buffer_copy(ko_temp_buffer_t *dst, const ko_temp_buffer_t *src) {
  if (dst == nullptr || src == nullptr || dst == src) return;
  ko_temp_buffer_uninit(dst);
  ko_temp_buffer_reserve(dst, src->capacity);
  const void *from = src->heap != nullptr ? src->heap : src->inline_area.bytes;
  size_t n = src->capacity < dst->capacity ? src->capacity : dst->capacity;
  std::memcpy(ko_temp_buffer_get(dst), from, n);
}

KO_API void **ko_temp_buffer_address_of(ko_temp_buffer_t *buf) {
  if (buf == nullptr) return nullptr;
  ko_temp_buffer_uninit(buf);
  return &buf->heap;
}

}  // extern "C"

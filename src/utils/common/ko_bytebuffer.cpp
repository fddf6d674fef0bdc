// Reference-counted byte buffer. Its capacity changes only through reserve;
// writes past it are refused, never grown into.
#include "ko/ko_bytebuffer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include "utils/common/ko_alloc.h"

// A heap block with a size in use and a capacity, shared by reference count. size stays at or
// below capacity: the writers and ko_bytebuffer_shrink refuse what would pass it, and
// ko_bytebuffer_reserve refuses a capacity below size. Only ref_count is atomic, so threads that
// share the contents while one changes them need their own lock. A buffer starts with one
// reference, and the last release frees it.
struct ko_bytebuffer_s {
  unsigned char *bytes;
  size_t size;
  size_t capacity;
  std::atomic<int> ref_count;
};

namespace {

// True when [offset, offset + len) lies inside capacity, computed so that
// huge values cannot wrap around.
bool fits(size_t offset, size_t len, size_t capacity) {
  // The subtraction cannot wrap because offset <= capacity is tested first. With offset 8,
  // capacity 16 and len SIZE_MAX, a sum would wrap to 7 and pass; here len is compared with 8 and
  // refused.
  return offset <= capacity && len <= capacity - offset;
}

}  // namespace

extern "C" {

KO_API int ko_bytebuffer_create(size_t capacity, ko_bytebuffer_t **out) {
  if (out == nullptr || capacity == 0) return KO_ERROR_BAD_ARGUMENT;
  auto *bb = new (std::nothrow) ko_bytebuffer_t;
  if (bb == nullptr) return KO_ERROR_NO_MEMORY;
  bb->bytes = static_cast<unsigned char *>(ko::mem_calloc(capacity, 1));
  if (bb->bytes == nullptr) {
    delete bb;
    return KO_ERROR_NO_MEMORY;
  }
  bb->size = 0;
  bb->capacity = capacity;
  bb->ref_count.store(1, std::memory_order_relaxed);
  *out = bb;
  return KO_OK;
}

KO_API int ko_bytebuffer_add_ref(ko_bytebuffer_t *bb) {
  if (bb == nullptr) return KO_ERROR_BAD_ARGUMENT;
  bb->ref_count.fetch_add(1, std::memory_order_relaxed);
  return KO_OK;
}

KO_API int ko_bytebuffer_release(ko_bytebuffer_t *bb) {
  if (bb == nullptr) return KO_ERROR_BAD_ARGUMENT;
  // fetch_sub returns the count before the decrement, so 1 marks the last owner; acquire-release
  // ordering makes the other owners' writes visible before the free.
  if (bb->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::free(bb->bytes);
    delete bb;
  }
  return KO_OK;
}

KO_API int ko_bytebuffer_reserve(ko_bytebuffer_t *bb, size_t capacity) {
  if (bb == nullptr || capacity == 0) return KO_ERROR_BAD_ARGUMENT;
  if (capacity < bb->size) return KO_ERROR_BUFFER_CAPACITY;
  // Kept apart from bb->bytes until checked: on failure the old block stays valid and owned. On
  // success it may have moved, which ends pointers from ko_bytebuffer_get_bytes.
  auto *bytes = static_cast<unsigned char *>(ko::mem_realloc(bb->bytes, capacity));
  if (bytes == nullptr) return KO_ERROR_NO_MEMORY;
  bb->bytes = bytes;
  bb->capacity = capacity;
  std::memset(bytes + bb->size, 0, capacity - bb->size);
  return KO_OK;
}

KO_API int ko_bytebuffer_set_bytes(ko_bytebuffer_t *bb, size_t offset, const void *src,
                                   size_t len) {
  if (bb == nullptr || src == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (!fits(offset, len, bb->capacity)) return KO_ERROR_BUFFER_CAPACITY;
  if (len != 0) std::memmove(bb->bytes + offset, src, len);
  // The size never drops here: with 10 bytes in use, writing 4 at offset 2 leaves 10, and at
  // offset 8 makes it 12.
  if (offset + len > bb->size) bb->size = offset + len;
  return KO_OK;
}

KO_API int ko_bytebuffer_append_bytes(ko_bytebuffer_t *bb, const void *src, size_t len) {
  if (bb == nullptr || src == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (!fits(bb->size, len, bb->capacity)) return KO_ERROR_BUFFER_CAPACITY;
  if (len == 0) return KO_OK;
  std::memmove(bb->bytes + bb->size, src, len);
  bb->size += len;
  return KO_OK;
}

KO_API int ko_bytebuffer_shrink(ko_bytebuffer_t *bb, size_t size) {
  if (bb == nullptr) return KO_ERROR_BAD_ARGUMENT;
  if (size > bb->capacity) return KO_ERROR_BUFFER_CAPACITY;
  bb->size = size;
  return KO_OK;
}

KO_API unsigned char *ko_bytebuffer_get_bytes(const ko_bytebuffer_t *bb) {
  return bb != nullptr ? bb->bytes : nullptr;
}

KO_API size_t ko_bytebuffer_get_size(const ko_bytebuffer_t *bb) {
  return bb != nullptr ? bb->size : static_cast<size_t>(-1);
}

KO_API size_t ko_bytebuffer_get_capacity(const ko_bytebuffer_t *bb) {
  return bb != nullptr ? bb->capacity : static_cast<size_t>(-1);
}

}  // extern "C"

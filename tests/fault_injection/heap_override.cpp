// The program's own heap accounting, for builds without sanitizers (which
// bring their own allocator): glibc's malloc family is wrapped to count live
// blocks, and the global operator new is replaced so that it can be refused by
// the countdown. glibc documents this replacement; the wrapped functions
// forward to its __libc_ entry points.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>

#include "fault_injection/fault_countdown.h"

extern "C" {
// The wrappers below must forward to these entry points, since calling malloc from inside malloc
// would recurse without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
}

namespace {

// Counts blocks, not bytes, so resizing a live block does not change it.
std::atomic<long> g_blocks{0};

// A null result stays uncounted, because no free will balance it.
void *counted(void *block) {
  if (block != nullptr) g_blocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}

// The countdown is asked first, so a refusal touches neither the heap nor the count.
void *new_block(size_t size, size_t align) {
  if (fault::next_allocation_fails()) return nullptr;
  // A zero-byte new must still yield a non-null block; new_or_throw takes null for failure.
  if (size == 0) size = 1;
  // The plain forms pass align 0 and so take malloc; an align of 64 exceeds max_align_t's and
  // takes memalign.
  return align > alignof(std::max_align_t) ? counted(__libc_memalign(align, size))
                                           : counted(__libc_malloc(size));
}

void *new_or_throw(size_t size, size_t align) {
  void *block = new_block(size, align);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

namespace fault {
// Linking this definition makes the weak symbol non-null, which switches live_heap() to block
// counts and operator_new_hooked() to true.
size_t counted_blocks() {
  return static_cast<size_t>(g_blocks.load());
}
}  // namespace fault

extern "C" {

// Counts but never refuses: the library hooks ask the countdown before calling malloc, and asking
// again here would count one allocation twice.
void *malloc(size_t size) {
  return counted(__libc_malloc(size));
}
void *calloc(size_t count, size_t size) {
  return counted(__libc_calloc(count, size));
}
void free(void *block) {
  if (block == nullptr) return;
  g_blocks.fetch_sub(1, std::memory_order_relaxed);
  __libc_free(block);
}
void *realloc(void *block, size_t size) {
  if (block == nullptr) return counted(__libc_realloc(nullptr, size));
  // Goes through free so the count drops once; this null means released, not failed.
  if (size == 0) {
    free(block);
    return nullptr;
  }
  // The count stands either way: success swaps one block for one, failure leaves the old block
  // live.
  return __libc_realloc(block, size);
}
void *memalign(size_t align, size_t size) {
  return counted(__libc_memalign(align, size));
}
void *aligned_alloc(size_t align, size_t size) {
  return memalign(align, size);
}
int posix_memalign(void **out, size_t align, size_t size) {
  void *block = memalign(align, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}
void *valloc(size_t size) {
  return memalign(4096, size);
}
void *pvalloc(size_t size) {
  // Rounds up to whole 4096-byte pages: 5000 becomes 8192, while 4096 stays 4096.
  return memalign(4096, (size + 4095) & ~size_t{4095});
}

}  // extern "C"

void *operator new(size_t size) {
  return new_or_throw(size, 0);
}
void *operator new[](size_t size) {
  return new_or_throw(size, 0);
}
void *operator new(size_t size, std::align_val_t align) {
  return new_or_throw(size, static_cast<size_t>(align));
}
void *operator new[](size_t size, std::align_val_t align) {
  return new_or_throw(size, static_cast<size_t>(align));
}
// Calls new_block directly, because a bad_alloc leaving a noexcept function would terminate the
// program.
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  return new_block(size, 0);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  return new_block(size, 0);
}
void *operator new(size_t size, std::align_val_t align, const std::nothrow_t &) noexcept {
  return new_block(size, static_cast<size_t>(align));
}
void *operator new[](size_t size, std::align_val_t align, const std::nothrow_t &) noexcept {
  return new_block(size, static_cast<size_t>(align));
}
// Every delete form ends in free, which takes memalign blocks too, so size and alignment can be
// ignored.
void operator delete(void *block) noexcept {
  free(block);
}
void operator delete[](void *block) noexcept {
  free(block);
}
void operator delete(void *block, size_t) noexcept {
  free(block);
}
void operator delete[](void *block, size_t) noexcept {
  free(block);
}
void operator delete(void *block, std::align_val_t) noexcept {
  free(block);
}
void operator delete[](void *block, std::align_val_t) noexcept {
  free(block);
}
void operator delete(void *block, size_t, std::align_val_t) noexcept {
  free(block);
}
void operator delete[](void *block, size_t, std::align_val_t) noexcept {
  free(block);
}
void operator delete(void *block, const std::nothrow_t &) noexcept {
  free(block);
}
void operator delete[](void *block, const std::nothrow_t &) noexcept {
  free(block);
}

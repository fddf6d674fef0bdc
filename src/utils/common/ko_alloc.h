// The one door of the runtime's raw heap allocations. The libraries call these
// in place of malloc, calloc, realloc and strdup; blocks are released with
// free() as before.
//
// A test program may define the C function ko_alloc_fault_hook; each call then
// asks it first and answers NULL when it returns true, which lets the program
// fail the n-th allocation of an operation. The libraries refer to the hook
// only weakly: in any other process the symbol is absent and each call costs
// one comparison with a constant. Nothing here is exported, and the calls are
// inline so that any piece of the runtime may use them without linking more.
#ifndef KO_UTILS_COMMON_ALLOC_H
#define KO_UTILS_COMMON_ALLOC_H

#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__GNUC__) && !defined(_WIN32)
extern "C" {
// Answers true when the allocation of size bytes about to be made must fail.
// Called from any thread at once; it must not allocate through this seam.
bool ko_alloc_fault_hook(std::size_t size) __attribute__((weak));
}
#define KO_ALLOC_REFUSED(size) (ko_alloc_fault_hook != nullptr && ko_alloc_fault_hook(size))
#else
// PE images have no late binding of an absent symbol: no hook on Windows.
#define KO_ALLOC_REFUSED(size) false
#endif

namespace ko {

inline void *mem_malloc(std::size_t size) noexcept {
  return KO_ALLOC_REFUSED(size) ? nullptr : std::malloc(size);
}

inline void *mem_calloc(std::size_t count, std::size_t size) noexcept {
  return KO_ALLOC_REFUSED(count * size) ? nullptr : std::calloc(count, size);
}

// As realloc; a refused request leaves the block as it was.
inline void *mem_realloc(void *block, std::size_t size) noexcept {
  return KO_ALLOC_REFUSED(size) ? nullptr : std::realloc(block, size);
}

// At most length bytes of text, and a terminating zero.
inline char *mem_strndup(const char *text, std::size_t length) noexcept {
  length = strnlen(text, length);
  auto *copy = static_cast<char *>(mem_malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

inline char *mem_strdup(const char *text) noexcept {
  return mem_strndup(text, std::strlen(text));
}

}  // namespace ko

#undef KO_ALLOC_REFUSED

#endif  // KO_UTILS_COMMON_ALLOC_H

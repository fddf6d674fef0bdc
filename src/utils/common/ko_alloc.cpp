// Raw allocations with an optional fault hook (see ko_alloc.h).
#include "utils/common/ko_alloc.h"

#include <cstdlib>
#include <cstring>

#if defined(__GNUC__) && !defined(_WIN32)
// Weak and undefined: resolved against the program when it defines the hook,
// null otherwise. PE images have no such late binding, so the Windows build
// carries no hook.
extern "C" bool ko_alloc_fault_hook(size_t size) __attribute__((weak));
#define KO_ALLOC_REFUSED(size) (ko_alloc_fault_hook != nullptr && ko_alloc_fault_hook(size))
#else
#define KO_ALLOC_REFUSED(size) false
#endif

namespace ko {

void *mem_malloc(size_t size) noexcept {
  if (KO_ALLOC_REFUSED(size)) return nullptr;
  return std::malloc(size);
}

void *mem_calloc(size_t count, size_t size) noexcept {
  if (KO_ALLOC_REFUSED(count * size)) return nullptr;
  return std::calloc(count, size);
}

void *mem_realloc(void *block, size_t size) noexcept {
  if (KO_ALLOC_REFUSED(size)) return nullptr;
  return std::realloc(block, size);
}

char *mem_strdup(const char *text) noexcept {
  return mem_strndup(text, std::strlen(text));
}

char *mem_strndup(const char *text, size_t length) noexcept {
  length = strnlen(text, length);
  auto *copy = static_cast<char *>(mem_malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

}  // namespace ko
